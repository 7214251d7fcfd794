/*
 * Removes a narrow frequency band, such as mains hum, from each channel without shifting its
 * phase. The samples lie one channel after another in a single span. notch_into checks the
 * arguments and turns the frequency and widths into band edges. design_bandstop then builds a
 * Butterworth band-stop cascade of four second-order sections, steady_state_zi finds its settled
 * state, and ringing_pad_length measures how long it rings. With these three results filtfilt_into
 * runs every channel forwards and backwards. A Section holds b0, b1, b2, a1, a2 with a0 taken as
 * 1, and a SectionState holds two delay values.
 */
#include "tavrin/mne_notch.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tavrin/util/buffer.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::mne_notch {

namespace {

using util::format_float;

// Principal square root with the branch rules of the reference (sign of zero respected).
Complex principal_sqrt(double a, double b) {
  if (b != 0.0 && a != 0.0) {
    const double rho = std::hypot(a, b), theta = std::atan2(b, a);
    const double r = std::sqrt(rho);
    return {r * std::cos(theta * 0.5), r * std::sin(theta * 0.5)};
  }
  // A real input gives a purely real or purely imaginary root, and the sign of the zero in b picks
  // the side of the cut: a = -4 with b = +0.0 gives 2i, with b = -0.0 it gives -2i.
  if (b == 0.0) {
    if (!std::signbit(a)) return {std::sqrt(a), b};
    const double im = std::sqrt(-a);
    return {0.0, std::signbit(b) ? -im : im};
  }
  // Only a purely imaginary input is left here, whose root has equal real and imaginary sizes: b =
  // 8 gives s = 2, and (2 + 2i) squared is 8i.
  const double s = std::sqrt(std::fabs(b) * 0.5);
  return {s, b > 0.0 ? s : -s};
}

Complex mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// (4 + z) / (4 − z) as (4 + z)·conj(4 − z) / |4 − z|².
Complex bilinear(Complex z) {
  // The constant 4 must match the factor 4 in the pre-warping of design_bandstop. A root with a
  // negative real part lands inside the unit circle, so stable analogue poles stay stable, and a
  // root on the imaginary axis lands on the circle.
  const Complex num{4.0 + z.real(), z.imag()};
  const Complex den{4.0 - z.real(), -z.imag()};
  const Complex p = mul(num, std::conj(den));
  const double d = den.real() * den.real() + den.imag() * den.imag();
  return {p.real() / d, p.imag() / d};
}

// Complex division as textbook (a·conj(b)) / |b|².
Complex div(Complex a, Complex b) {
  const Complex p = mul(a, std::conj(b));
  const double d = b.real() * b.real() + b.imag() * b.imag();
  return {p.real() / d, p.imag() / d};
}

// Returns the index of the root whose magnitude is nearest 1, the first one on a tie. r.size()
// means no root qualified, so a caller may index with the result only when a suitable root is
// present. The same value marks "nothing found yet" inside the loop, which keeps the initial bd of
// 0 out of the comparison.
std::size_t closest_to_unit_circle(const std::vector<Complex>& r, bool real_only) {
  std::size_t best = r.size();
  double bd = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (real_only && r[i].imag() != 0.0) continue;
    const double d = std::fabs(1.0 - std::abs(r[i]));
    if (best == r.size() || d < bd) {
      best = i;
      bd = d;
    }
  }
  return best;
}

// The designed cascade always has four sections: keep its state in registers.
void run_four(std::span<const Section> c, std::vector<SectionState>& zs, double* x, std::size_t n) {
  double z00 = zs[0][0], z01 = zs[0][1], z10 = zs[1][0], z11 = zs[1][1];
  double z20 = zs[2][0], z21 = zs[2][1], z30 = zs[3][0], z31 = zs[3][1];
  const Section s0 = c[0], s1 = c[1], s2 = c[2], s3 = c[3];
  for (std::size_t t = 0; t < n; ++t) {
    double v = x[t], y;
    // One transposed direct form II step per section. The order within the line matters: z00 takes
    // the old z01 before z01 is overwritten, and v = y hands this section's output to the next.
    y = v * s0[0] + z00, z00 = z01 + (v * s0[1] - y * s0[3]), z01 = v * s0[2] - y * s0[4], v = y;
    y = v * s1[0] + z10, z10 = z11 + (v * s1[1] - y * s1[3]), z11 = v * s1[2] - y * s1[4], v = y;
    y = v * s2[0] + z20, z20 = z21 + (v * s2[1] - y * s2[3]), z21 = v * s2[2] - y * s2[4], v = y;
    y = v * s3[0] + z30, z30 = z31 + (v * s3[1] - y * s3[3]), z31 = v * s3[2] - y * s3[4], v = y;
    x[t] = v;
  }
  // The state goes back to the caller so that a later call can carry on where this block ended,
  // which ringing_pad_length needs between its chunks.
  zs[0] = {z00, z01}, zs[1] = {z10, z11}, zs[2] = {z20, z21}, zs[3] = {z30, z31};
}

// Filters x in place and advances z, which must hold one state per section. The general loop does
// the same arithmetic as run_four for other section counts; with no sections x stays as it is.
void run_sections(std::span<const Section> sections, std::vector<SectionState>& z, double* x, std::size_t n) {
  if (sections.size() == 4) return run_four(sections, z, x, n);
  for (std::size_t t = 0; t < n; ++t) {
    double v = x[t];
    for (std::size_t s = 0; s < sections.size(); ++s) {
      const Section& c = sections[s];
      const double y = v * c[0] + z[s][0];
      // This must come before the next line, since it needs the second delay value from the
      // previous sample.
      z[s][0] = z[s][1] + (v * c[1] - y * c[3]);
      z[s][1] = v * c[2] - y * c[4];
      v = y;
    }
    x[t] = v;
  }
}

}  // namespace

// Reduces a root list to one representative per conjugate pair, with positive imaginary part, plus
// the real roots. Pairing goes by position after sorting, so the input should be closed under
// conjugation; a complex root left without a partner is dropped.
std::pair<std::vector<Complex>, std::vector<double>> split_complex_real(std::span<const Complex> roots) {
  std::vector<Complex> r(roots.begin(), roots.end());
  // Insertion sort by real part, then by size of the imaginary part. Both halves of a conjugate
  // pair compare equal, so the positive and negative lists built below come out in matching order.
  for (std::size_t i = 1; i < r.size(); ++i) {
    std::size_t j = i;
    auto less = [](Complex a, Complex b) {
      return a.real() < b.real() || (a.real() == b.real() && std::fabs(a.imag()) < std::fabs(b.imag()));
    };
    while (j > 0 && less(r[j], r[j - 1])) {
      std::swap(r[j], r[j - 1]);
      --j;
    }
  }
  // The tolerance is 100 times the double epsilon of 2^-52 and is relative to the root's
  // magnitude. Using <= lets a root at exactly zero count as real.
  const double tol = 25.0 * std::ldexp(1.0, -50);
  std::vector<double> reals;
  std::vector<Complex> pos, neg;
  for (Complex c : r) {
    if (std::fabs(c.imag()) <= std::hypot(c.real(), c.imag()) * tol)
      reals.push_back(c.real());
    else if (c.imag() > 0.0)
      pos.push_back(c);
    else
      neg.push_back(c);
  }
  // Averaging the two halves evens out rounding differences: 0.5 + 0.3i and 0.5 - 0.3i give (0.5,
  // (0.3 + 0.3) / 2) = 0.5 + 0.3i.
  std::vector<Complex> reps;
  for (std::size_t i = 0; i < std::min(pos.size(), neg.size()); ++i)
    reps.emplace_back((pos[i].real() + neg[i].real()) / 2.0, (pos[i].imag() - neg[i].imag()) / 2.0);
  return {reps, reals};
}

// Walks the roots from nearest to farthest and returns the first of the wanted kind. If none is of
// that kind the nearest root of any kind is returned, and an empty list gives 0, so the caller
// must check for emptiness before indexing. The stable sort makes equal distances resolve to the
// lower index.
std::size_t nearest_root_index(std::span<const Complex> roots, RootKind kind, Complex target) {
  std::vector<std::size_t> idx(roots.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::vector<double> dist(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i)
    dist[i] = std::hypot(roots[i].real() - target.real(), roots[i].imag() - target.imag());
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return dist[a] < dist[b]; });
  for (std::size_t i : idx) {
    if (kind == RootKind::Any) return i;
    if (kind == RootKind::Complex && roots[i].imag() != 0.0) return i;
    if (kind == RootKind::Real && roots[i].imag() == 0.0) return i;
  }
  return idx.empty() ? 0 : idx.front();
}

// Takes band edges as fractions of the Nyquist frequency. The design goes from analogue prototype
// to band-stop poles and zeros, then to digital roots, and finally pairs those roots into
// sections.
Result<std::vector<Section>> design_bandstop(double lo, double hi) {
  // Written as a negated conjunction so that a NaN edge fails as well.
  if (!(0.0 < lo && lo < hi && hi < 1.0))
    return fail(TavrinError::invalid_parameter(
        fmt::format("notch band edges must satisfy 0 < {} < {} < 1 (normalised)", format_float(lo), format_float(hi))));
  const double pi = 3.141592653589793;
  // Pre-warping cancels the frequency compression of the bilinear map, so the digital edges land
  // exactly where asked. For lo = 0.5 this gives 4 * tan(pi / 4) = 4, and bilinear sends 4i to i,
  // a quarter of the way round the circle.
  const double wl = std::tan((lo * pi) * 0.5) * 4.0, wh = std::tan((hi * pi) * 0.5) * 4.0;
  const double wo = std::sqrt(wl * wh);
  const double half = (wh - wl) * 0.5;
  // The unit-circle points are the poles of a fourth-order Butterworth low-pass. Inverting such a
  // point only conjugates it, so the set inverted for the band-stop transform is the same set
  // scaled by half the bandwidth.
  const std::array<Complex, 4> q = {Complex{half * -0.38268343236508984, half * -0.9238795325112867},
                                    Complex{half * -0.9238795325112867, half * -0.3826834323650898},
                                    Complex{half * -0.9238795325112867, half * 0.3826834323650898},
                                    Complex{half * -0.38268343236508984, half * 0.9238795325112867}};
  std::vector<Complex> poles, zeros;
  std::array<Complex, 4> r;
  for (int k = 0; k < 4; ++k) {
    const double re = q[k].real(), im = q[k].imag();
    // Each prototype pole q yields two band-stop poles q + r and q - r, the solutions of s^2 - 2qs
    // + wo^2 = 0, hence r is the root of q^2 - wo^2.
    r[k] = principal_sqrt((re * re - im * im) - wo * wo, 2.0 * re * im);
  }
  for (int k = 0; k < 4; ++k) poles.emplace_back(q[k].real() + r[k].real(), q[k].imag() + r[k].imag());
  for (int k = 0; k < 4; ++k) poles.emplace_back(q[k].real() - r[k].real(), q[k].imag() - r[k].imag());
  // Four zeros at each of +i wo and -i wo put the null at the geometric centre of the warped
  // edges.
  for (int k = 0; k < 4; ++k) zeros.emplace_back(0.0, wo);
  for (int k = 0; k < 4; ++k) zeros.emplace_back(0.0, -wo);

  // The gain compensates for the scaling that the bilinear map introduces. It needs the analogue
  // roots, so it must be worked out before the two loops below overwrite them with digital ones.
  Complex num{1.0, 0.0}, den{1.0, 0.0};
  for (Complex z : zeros) num = mul(num, Complex{4.0 - z.real(), -z.imag()});
  for (Complex p : poles) den = mul(den, Complex{4.0 - p.real(), -p.imag()});
  const double gain = div(num, den).real();
  for (Complex& z : zeros) z = bilinear(z);
  for (Complex& p : poles) p = bilinear(p);

  auto to_list = [](std::span<const Complex> roots) {
    auto [reps, reals] = split_complex_real(roots);
    for (double v : reals) reps.emplace_back(v, 0.0);
    return reps;
  };
  std::vector<Complex> z = to_list(zeros), p = to_list(poles);
  std::vector<Section> sos(4);
  // Sections are filled from last to first, and each round takes the remaining pole nearest the
  // unit circle, so the sharpest resonance ends up at the end of the cascade.
  for (int si = 3; si >= 0; --si) {
    const std::size_t poles_before = p.size(), zeros_before = z.size();
    const std::size_t i1 = closest_to_unit_circle(p, false);
    const Complex p1 = p[i1];
    p.erase(p.begin() + static_cast<std::ptrdiff_t>(i1));
    // Counted after p1 has been removed, so zero real poles here means that a real p1 was the last
    // one.
    const auto real_poles = std::count_if(p.begin(), p.end(), [](Complex c) { return c.imag() == 0.0; });
    const auto real_zeros = std::count_if(z.begin(), z.end(), [](Complex c) { return c.imag() == 0.0; });
    Section& s = sos[static_cast<std::size_t>(si)];
    // Removes and returns the remaining zero that best matches the target. Requires z to be
    // non-empty. Placing a zero near its pole keeps the peak gain of the section low.
    auto take = [&](RootKind kind, Complex target) {
      const std::size_t i = nearest_root_index(z, kind, target);
      const Complex v = z[i];
      z.erase(z.begin() + static_cast<std::ptrdiff_t>(i));
      return v;
    };
    // A lone real pole has no partner, so it makes a first-order section with b2 and a2 at 0.
    if (p1.imag() == 0.0 && real_poles == 0) {
      if (!z.empty()) {
        const Complex z1 = take(RootKind::Real, p1);
        s = {1.0, -z1.real(), 0.0, -p1.real(), 0.0};
      } else {
        s = {0.0, 1.0, 0.0, -p1.real(), 0.0};
      }
      continue;
    }
    // With one real pole and one real zero still to come, this complex pair has to take a complex
    // zero, so that the real zero is left for the real pole.
    if (p1.imag() != 0.0 && zeros_before == poles_before && real_poles == 1 && real_zeros == 1) {
      const Complex z1 = take(RootKind::Complex, p1);
      s = {1.0, -2.0 * z1.real(), z1.real() * z1.real() + z1.imag() * z1.imag(), -2.0 * p1.real(),
           p1.real() * p1.real() + p1.imag() * p1.imag()};
      continue;
    }
    Complex p2;
    if (p1.imag() == 0.0) {
      const std::size_t i2 = closest_to_unit_circle(p, true);
      p2 = p[i2];
      p.erase(p.begin() + static_cast<std::ptrdiff_t>(i2));
    } else {
      p2 = std::conj(p1);
    }
    // The denominator is (1 - p1/z)(1 - p2/z). For p1 = 0.9 + 0.3i and its conjugate, a1 = -1.8
    // and a2 = 0.81 + 0.09 = 0.9.
    s[3] = -(p1.real() + p2.real());
    s[4] = p1.real() * p2.real() - p1.imag() * p2.imag();
    if (z.empty()) {
      s[0] = 0.0, s[1] = 0.0, s[2] = 1.0;
    } else {
      const Complex z1 = take(RootKind::Any, p1);
      // A complex zero stands for its conjugate too and fills the numerator alone. A real one
      // needs a second real zero, or leaves a first-order numerator delayed by one sample when
      // none remains.
      if (z1.imag() != 0.0) {
        s[0] = 1.0, s[1] = -2.0 * z1.real(), s[2] = z1.real() * z1.real() + z1.imag() * z1.imag();
      } else if (z.empty()) {
        s[0] = 0.0, s[1] = 1.0, s[2] = -z1.real();
      } else {
        const Complex z2 = take(RootKind::Real, p1);
        s[0] = 1.0, s[1] = -(z1.real() + z2.real()), s[2] = z1.real() * z2.real();
      }
    }
  }
  // Only the numerator of the first section is scaled, which applies the gain once to the whole
  // cascade and leaves the poles alone.
  for (int i = 0; i < 3; ++i) sos[0][static_cast<std::size_t>(i)] *= gain;
  return sos;
}

// Computes the state each section settles into for a constant input of 1; callers multiply it by
// their first sample. Requires 1 + a1 + a2 to be non-zero, that is, no pole at z = 1.
std::vector<SectionState> steady_state_zi(std::span<const Section> sections) {
  std::vector<SectionState> out;
  double scale = 1.0;
  for (const Section& s : sections) {
    const double b0 = s[0], b1 = s[1], b2 = s[2], a1 = s[3], a2 = s[4];
    const double g = b2 - b0 * a2;
    // h is the settled output minus b0. For b = {1, 0, 0}, a1 = -0.5, a2 = 0 it is 0.5 / 0.5 = 1,
    // so the first output is 1 + 1 = 2, already the steady value.
    const double h = (b1 - b0 * a1 + g) / (a1 + 1.0 + a2);
    out.push_back({scale * h, scale * (g - a2 * h)});
    // A later section sees the constant 1 multiplied by the DC gain of all sections before it.
    scale = scale * (b0 + b1 + b2) / (a1 + 1.0 + a2);
  }
  return out;
}

// One forward pass over a copy of the input. The unit-step state is scaled by x0, so an input that
// starts at x0 begins without a jump, while x0 = 0 starts from rest.
std::vector<double> sosfilt(std::span<const Section> sections, std::span<const SectionState> state, double x0,
                            std::span<const double> input) {
  std::vector<double> out(input.begin(), input.end());
  std::vector<SectionState> z(state.begin(), state.end());
  for (auto& s : z) s = {s[0] * x0, s[1] * x0};
  run_sections(sections, z, out.data(), out.size());
  return out;
}

// Feeds a single impulse through the cascade in chunks of 1000 samples, carrying the state along,
// and returns the index of the last sample above a thousandth of the largest peak so far. The
// search ends at the first chunk with no such sample, or gives 100000 after 100 chunks.
std::size_t ringing_pad_length(std::span<const Section> sections) {
  std::vector<SectionState> z(sections.size(), SectionState{0.0, 0.0});
  std::vector<double> chunk(1000);
  double threshold = 0.0;
  // Returned unchanged only if the very first chunk has nothing above the threshold, as with an
  // all-zero response.
  std::size_t last_good = 1000;
  for (std::size_t i = 0; i < 100; ++i) {
    std::fill(chunk.begin(), chunk.end(), 0.0);
    if (i == 0) chunk[0] = 1.0;
    run_sections(sections, z, chunk.data(), chunk.size());
    double mx = -INFINITY;
    for (double& v : chunk) {
      v = std::fabs(v);
      if (v > mx) mx = v;
    }
    const double cand = 0.001 * mx;
    if (cand > threshold) threshold = cand;
    bool above = false;
    for (std::size_t k = 0; k < chunk.size(); ++k)
      if (chunk[k] > threshold) {
        last_good = k;
        above = true;
      }
    // last_good is an index within the previous chunk. If chunk 1 was last exceeded at 250 and
    // chunk 2 is quiet, i = 2 gives 1 * 1000 + 250 = 1250.
    if (!above) return i == 0 ? last_good : (i - 1) * 1000 + last_good;
  }
  return 100000;
}

namespace {
// Requires a non-empty x, b at most n - 1, one state per section and room for n values in output.
// ext is working storage whose capacity is reused between calls.
void filtfilt_into(std::span<const Section> sections, std::span<const SectionState> states, std::size_t b,
                   std::span<const double> x, std::span<double> output, std::vector<double>& ext) {
  const std::size_t n = x.size();
  ext.clear();
  ext.reserve(n + 2 * b);
  // Odd reflection about the end samples keeps value and slope continuous. With x = {1, 2, 4} and
  // b = 2 the extended row is -2, 0, 1, 2, 4, 6, 7.
  for (std::size_t d = b; d >= 1; --d) ext.push_back(x[0] * 2.0 - x[d]);
  ext.insert(ext.end(), x.begin(), x.end());
  for (std::size_t d = 1; d <= b; ++d) ext.push_back(x[n - 1] * 2.0 - x[n - 1 - d]);
  std::vector<SectionState> z(states.begin(), states.end());
  double x0 = ext.front();
  for (std::size_t s = 0; s < z.size(); ++s) z[s] = {states[s][0] * x0, states[s][1] * x0};
  run_sections(sections, z, ext.data(), ext.size());
  // Filtering the reversed result cancels the phase shift of the first pass and squares the
  // magnitude response. The state restarts from the unscaled states, since z now holds what the
  // forward pass left.
  std::reverse(ext.begin(), ext.end());
  x0 = ext.front();
  for (std::size_t s = 0; s < z.size(); ++s) z[s] = {states[s][0] * x0, states[s][1] * x0};
  run_sections(sections, z, ext.data(), ext.size());
  std::reverse(ext.begin(), ext.end());
  std::copy(ext.begin() + static_cast<std::ptrdiff_t>(b), ext.begin() + static_cast<std::ptrdiff_t>(b + n),
            output.begin());
}
}  // namespace

// Single-channel entry with its own working buffer. It checks nothing, so b must be below
// x.size().
void filtfilt_channel(std::span<const Section> sections, std::span<const SectionState> states, std::size_t b,
                      std::span<const double> x, std::span<double> output) {
  std::vector<double> ext;
  filtfilt_into(sections, states, b, x, output, ext);
}

namespace {

// Out is a std::vector (zero-filled first) or a pooled block (left for the channels to fill).
template <class Out, class Make>
Result<Out> notch_into(std::span<const double> data, std::size_t n_ch, double srate, double freq,
                       std::optional<double> notch_width, double trans_bandwidth, Make make) {
  if (n_ch == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!util::valid_rate(srate)) return fail(TavrinError::invalid_sampling_rate(srate));
  if (data.empty() || data.size() % n_ch != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_ch));
  if (!(std::isfinite(freq) && freq > 0.0))
    return fail(TavrinError::invalid_parameter(fmt::format("notch frequency {} must be positive", format_float(freq))));
  // An infinite width passes this test but is refused below, because it makes the lower edge minus
  // infinity.
  if (notch_width && !(*notch_width >= 0.0))
    return fail(TavrinError::invalid_parameter(fmt::format("notch_width {} must be >= 0", format_float(*notch_width))));
  if (!(std::isfinite(trans_bandwidth) && trans_bandwidth >= 0.0))
    return fail(TavrinError::invalid_parameter(
        fmt::format("trans_bandwidth {} must be finite and >= 0", format_float(trans_bandwidth))));
  // The default width is 1/200 of the frequency. For 50 that is 0.25, and with a transition width
  // of 1 the edges become 49.375 and 50.625.
  const double width = notch_width ? *notch_width : freq / 200.0;
  const double low = (freq - width * 0.5) - trans_bandwidth * 0.5;
  const double high = trans_bandwidth * 0.5 + (freq + width * 0.5);
  const double nyq = srate * 0.5;
  if (low <= 0.0)
    return fail(TavrinError::invalid_parameter(
        fmt::format("notch lower edge {} must be > 0 (freq={}, width={}, trans={})", format_float(low),
                    format_float(freq), format_float(width), format_float(trans_bandwidth))));
  if (high >= nyq)
    return fail(TavrinError::invalid_parameter(
        fmt::format("notch upper edge {} must be < Nyquist ({})", format_float(high), format_float(nyq))));
  auto sos = design_bandstop(low / nyq, high / nyq);
  if (!sos) return fail(sos.error());
  const auto zi = steady_state_zi(*sos);
  const std::size_t n = data.size() / n_ch;
  // The reflection reads up to x[padlen], so the padding may not exceed n - 1. A one-sample
  // channel gets no padding.
  const std::size_t padlen = std::min(n - 1, ringing_pad_length(*sos));
  Out out = make(data.size());
  // One extension buffer per piece of rows, reused row after row.
  auto rows = [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<double> ext;
    for (std::size_t c = r.begin(); c < r.end(); ++c)
      filtfilt_into(*sos, zi, padlen, data.subspan(c * n, n), std::span<double>(out.data() + c * n, n), ext);
  };
  // Each row writes only its own n values of out and the filter data is read-only, so the rows can
  // run in any order or at once.
  if (n_ch >= 4)
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_ch), rows);
  else
    rows(tbb::blocked_range<std::size_t>(0, n_ch));
  return out;
}

}  // namespace

Result<std::vector<double>> notch_filter_iir(std::span<const double> data, std::size_t n_ch, double srate, double freq,
                                             std::optional<double> notch_width, double trans_bandwidth) {
  return notch_into<std::vector<double>>(data, n_ch, srate, freq, notch_width, trans_bandwidth,
                                         [](std::size_t n) { return util::buffer::zeros(n); });
}

Result<util::buffer::Samples> notch_filter_iir_block(std::span<const double> data, std::size_t n_ch, double srate,
                                                     double freq, std::optional<double> notch_width,
                                                     double trans_bandwidth) {
  // The block needs no clearing, because n_ch rows of n values cover it completely.
  return notch_into<util::buffer::Samples>(data, n_ch, srate, freq, notch_width, trans_bandwidth,
                                           [](std::size_t n) { return util::buffer::uninitialised(n); });
}

}  // namespace tavrin::mne_notch
