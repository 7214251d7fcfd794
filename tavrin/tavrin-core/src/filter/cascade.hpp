#pragma once
// The cascade kernels shared by the one-signal and the multi-channel filters.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrin::filter::cascade {

// Runs samples through sections [0, m) of a cascade, section by section over the whole block.
// Each section's output depends only on its input sequence, so this is bit-identical to the
// sample-by-sample order while keeping one section's state in registers.
template <class Coef, class State>
void run(std::size_t m, Coef coef, State state, std::span<double> x) {
    for (std::size_t s = 0; s < m; ++s) {
        const auto c = coef(s);
        auto [z1r, z2r] = state(s);
        double z1 = z1r, z2 = z2r;
        const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
        for (double& v : x) {
            const double in = v;
            const double y = in * b0 + z1;
            z1 = z2 + (in * b1 - y * a1);
            z2 = in * b2 - y * a2;
            v = y;
        }
        z1r = z1;
        z2r = z2;
    }
}

// Steady state of every section under the constant input level c.
template <class Coef, class State>
void set_steady(std::size_t m, Coef coef, State state, double c) {
    for (std::size_t s = 0; s < m; ++s) {
        const auto k = coef(s);
        auto [z1, z2] = state(s);
        const double den = (k.a1 + 1.0) + k.a2;
        const double gain = std::fabs(den) > 1e-15 ? ((k.b0 + k.b1) + k.b2) / den : 0.0;
        z1 = c * (gain - k.b0);
        z2 = c * (k.b2 - k.a2 * gain);
        c = c * gain;
    }
}

template <class State>
void zero(std::size_t m, State state) {
    for (std::size_t s = 0; s < m; ++s) {
        auto [z1, z2] = state(s);
        z1 = 0.0;
        z2 = 0.0;
    }
}

// Zero-phase filtering: odd reflection about both end samples, steady-state start for each pass.
// `n_pad_sections` sizes the padding; `m` sections are run. Leaves the states zero.
template <class Coef, class State>
void filtfilt(std::size_t m, std::size_t n_pad_sections, Coef coef, State state, std::vector<double>& scratch,
              std::span<double> x) {
    const std::size_t n = x.size();
    if (n == 0) return;
    if (n <= 3) {
        zero(m, state);
        run(m, coef, state, x);
        zero(m, state);
        return;
    }
    const std::size_t pad = std::min<std::size_t>(9 * std::max<std::size_t>(n_pad_sections, 1), n - 1);
    scratch.clear();
    scratch.reserve(n + 2 * pad);
    const double x0 = x[0], xn = x[n - 1];
    for (std::size_t k = pad; k >= 1; --k) scratch.push_back(2.0 * x0 - x[k]);
    scratch.insert(scratch.end(), x.begin(), x.end());
    for (std::size_t k = 1; k <= pad; ++k) scratch.push_back(2.0 * xn - x[n - 1 - k]);
    std::span<double> ext(scratch);
    if (m > 0) {
        set_steady(m, coef, state, ext[0]);
        run(m, coef, state, ext);
        std::reverse(ext.begin(), ext.end());
        set_steady(m, coef, state, ext[0]);
        run(m, coef, state, ext);
        std::reverse(ext.begin(), ext.end());
    }
    std::copy(ext.begin() + static_cast<std::ptrdiff_t>(pad), ext.begin() + static_cast<std::ptrdiff_t>(pad + n),
              x.begin());
    zero(m, state);
}

}  // namespace tavrin::filter::cascade
