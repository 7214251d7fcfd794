#pragma once
// The cascade kernels shared by the one-signal and the multi-channel filters.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrin::filter::cascade {

// Sample by sample through a fixed number of sections, coefficients and states in registers:
// the sections' recursions are independent chains, so the CPU overlaps them.
template <std::size_t M, class Coef, class State>
void run_fixed(Coef coef, State state, std::span<double> x) {
  double b0[M], b1[M], b2[M], a1[M], a2[M], z1[M], z2[M];
  for (std::size_t s = 0; s < M; ++s) {
    const auto c = coef(s);
    b0[s] = c.b0, b1[s] = c.b1, b2[s] = c.b2, a1[s] = c.a1, a2[s] = c.a2;
    auto [p, q] = state(s);
    z1[s] = p, z2[s] = q;
  }
  for (double& v : x) {
    double in = v;
    for (std::size_t s = 0; s < M; ++s) {
      const double y = in * b0[s] + z1[s];
      z1[s] = z2[s] + (in * b1[s] - y * a1[s]);
      z2[s] = in * b2[s] - y * a2[s];
      in = y;
    }
    v = in;
  }
  for (std::size_t s = 0; s < M; ++s) {
    auto [p, q] = state(s);
    p = z1[s], q = z2[s];
  }
}

// Runs samples through sections [0, m) of a cascade (the cascade step of every filter). Long
// cascades go section by section over the whole block, which gives the same numbers: each
// section's output depends only on its input sequence.
template <class Coef, class State>
void run(std::size_t m, Coef coef, State state, std::span<double> x) {
  switch (m) {
    case 0: return;
    case 1: return run_fixed<1>(coef, state, x);
    case 2: return run_fixed<2>(coef, state, x);
    case 3: return run_fixed<3>(coef, state, x);
    case 4: return run_fixed<4>(coef, state, x);
    case 5: return run_fixed<5>(coef, state, x);
    case 6: return run_fixed<6>(coef, state, x);
    case 7: return run_fixed<7>(coef, state, x);
    case 8: return run_fixed<8>(coef, state, x);
    default: break;
  }
  for (std::size_t s = 0; s < m; s += 8) {
    const std::size_t k = std::min<std::size_t>(8, m - s);
    auto c = [&](std::size_t i) { return coef(s + i); };
    auto st = [&](std::size_t i) { return state(s + i); };
    switch (k) {
      case 1: run_fixed<1>(c, st, x); break;
      case 2: run_fixed<2>(c, st, x); break;
      case 3: run_fixed<3>(c, st, x); break;
      case 4: run_fixed<4>(c, st, x); break;
      case 5: run_fixed<5>(c, st, x); break;
      case 6: run_fixed<6>(c, st, x); break;
      case 7: run_fixed<7>(c, st, x); break;
      default: run_fixed<8>(c, st, x); break;
    }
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
// The padded signal is never materialised: the two pads live in `scratch` and the passes run
// over pad, row and pad in turn (and in reverse for the backward pass), which is the same
// sequence of operations as filtering one extended copy.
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
  scratch.resize(2 * pad);
  std::span<double> left(scratch.data(), pad), right(scratch.data() + pad, pad);
  const double x0 = x[0], xn = x[n - 1];
  for (std::size_t k = 0; k < pad; ++k) left[k] = 2.0 * x0 - x[pad - k];
  for (std::size_t k = 0; k < pad; ++k) right[k] = 2.0 * xn - x[n - 2 - k];
  if (m > 0) {
    set_steady(m, coef, state, pad > 0 ? left[0] : x[0]);
    run(m, coef, state, left);
    run(m, coef, state, x);
    run(m, coef, state, right);
    std::reverse(right.begin(), right.end());
    std::reverse(x.begin(), x.end());
    std::reverse(left.begin(), left.end());
    set_steady(m, coef, state, pad > 0 ? right[0] : x[0]);
    run(m, coef, state, right);
    run(m, coef, state, x);
    run(m, coef, state, left);
    std::reverse(x.begin(), x.end());
  }
  zero(m, state);
}

}  // namespace tavrin::filter::cascade
