/*
 * Designs Butterworth filters as cascades of biquad sections and runs them over one signal or many
 * channels. A design places analogue prototype poles, moves poles and zeros into the z plane,
 * pairs them into sections, scales the gain to 1 at a reference frequency and refuses a cascade
 * that rounds too badly. An OnlineFilter holds its sections together with their running state,
 * while a MultiChannelFilter shares one set of coefficients among channels that each have their
 * own state. Forward-backward filtering takes channels in groups of four where the rows match, and
 * singly otherwise.
 */
#include "tavrin/filter/filter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "build_rules.hpp"
#include "filter/cascade.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::filter {

using util::format_float;

std::string debug_string(FilterType t) {
  switch (t) {
    case FilterType::LowPass: return "LowPass";
    case FilterType::HighPass: return "HighPass";
    case FilterType::BandPass: return "BandPass";
    case FilterType::BandStop: return "BandStop";
  }
  // Reached only by a value outside the four enumerators, which the switch lets through.
  return "LowPass";
}

// Divides all coefficients by a0, so a section stores no a0 and the filter step needs no division.
// The state starts at zero. For example a0 = 2, b0 = 1, a1 = 0.5 is kept as b0 = 0.5, a1 = 0.25.
Result<Biquad> Biquad::make(double b0, double b1, double b2, double a0, double a1, double a2) {
  for (double v : {b0, b1, b2, a0, a1, a2}) {
    if (!std::isfinite(v)) return fail(TavrinError::invalid_parameter("Biquad coefficients must all be finite"));
  }
  if (std::fabs(a0) <= 1e-15) return fail(TavrinError::invalid_parameter("Biquad denominator a0 is too close to zero"));
  const double r = 1.0 / a0;
  return Biquad{b0 * r, b1 * r, b2 * r, a1 * r, a2 * r, 0.0, 0.0};
}

namespace {

auto biquad_coef(const std::vector<Biquad>& s) {
  return [&s](std::size_t i) -> const Biquad& { return s[i]; };
}
// std::tie hands out references to z1 and z2, so whatever the cascade assigns lands in the
// sections themselves. The lambda refers to the vector and must not outlive it.
auto biquad_state(std::vector<Biquad>& s) {
  return [&s](std::size_t i) { return std::tie(s[i].z1, s[i].z2); };
}

// Complex helpers written out so that the operation order is fixed.
struct C {
  double re, im;
};
C cmul(C a, C b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
// A zero divisor gives infinities or NaN instead of an error; build() catches these later, when it
// tests the gain.
C cdiv(C a, C b) {
  const double n = b.re * b.re + b.im * b.im;
  return {(a.re * b.re + a.im * b.im) / n, (a.im * b.re - a.re * b.im) / n};
}
// w / p as the textbook quotient.
C real_over(double w, C p) {
  const double den = p.re * p.re + p.im * p.im;
  return {(w * p.re + 0.0 * p.im) / den, (0.0 * p.re - w * p.im) / den};
}
// Principal square root. The two axes are handled apart so that no rounding from cos and sin leaks
// into a part that should be exactly zero: -4 + 0i gives exactly 0 + 2i, and the sign of a zero
// imaginary part picks the side of the branch cut.
C csqrt(C z) {
  const double a = z.re, b = z.im;
  if (b == 0.0) {
    if (!std::signbit(a)) return {std::sqrt(a), b};
    return {0.0, std::copysign(std::sqrt(-a), b)};
  }
  if (a == 0.0) {
    const double r = std::sqrt(std::fabs(b) / 2.0);
    return {r, std::copysign(r, b)};
  }
  const double rho = std::hypot(a, b), phi = std::atan2(b, a);
  const double s = std::sqrt(rho);
  return {s * std::cos(phi / 2.0), s * std::sin(phi / 2.0)};
}
C bilinear(C s) {
  const double x = s.re, y = s.im;
  const double f = 1.0 - x, g = -y, h = f * f + g * g;
  return {((x + 1.0) * f + y * g) / h, (y * f - (x + 1.0) * g) / h};
}

TavrinError invalid(std::string m) { return TavrinError::invalid_parameter(std::move(m)); }

}  // namespace

// Returns the roots sorted by real part, then imaginary part, with each complex root directly
// followed by its partner. Real roots stay single, so 0.5+0.2i, 0.1, 0.5-0.2i comes out as 0.1,
// 0.5-0.2i, 0.5+0.2i. A complex root with nothing left to pair is emitted alone, which the caller
// has to detect.
std::vector<Complex> pair_conjugates(std::vector<Complex> roots) {
  auto cmp = [](double x, double y) { return x < y ? -1 : (x > y ? 1 : 0); };
  std::stable_sort(roots.begin(), roots.end(), [&](const Complex& a, const Complex& b) {
    const int c = cmp(a.real(), b.real());
    if (c != 0) return c < 0;
    return cmp(a.imag(), b.imag()) < 0;
  });
  std::vector<Complex> out;
  out.reserve(roots.size());
  std::vector<bool> used(roots.size(), false);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    out.push_back(roots[i]);
    if (std::fabs(roots[i].imag()) <= 1e-9) continue;
    std::size_t best = roots.size();
    double best_d = 0.0;
    for (std::size_t j = i + 1; j < roots.size(); ++j) {
      if (used[j]) continue;
      const double dr = roots[j].real() - roots[i].real();
      // The sum of the imaginary parts is zero for an exact conjugate, so d is the squared
      // distance from root j to the conjugate of root i. Taking the nearest one tolerates rounding
      // differences between the two.
      const double di = roots[i].imag() + roots[j].imag();
      const double d = dr * dr + di * di;
      if (best == roots.size() || d < best_d) {
        best = j;
        best_d = d;
      }
    }
    if (best != roots.size()) {
      used[best] = true;
      out.push_back(roots[best]);
    }
  }
  return out;
}

// Expands (z - r1)(z - r2) and keeps the real parts: 0.5+0.5i and 0.5-0.5i give 1, -1, 0.5. The
// imaginary parts vanish only for a conjugate pair or two real roots; a larger residue is reported
// as a warning and does not stop the design.
Poly2 poly2(Complex r1, Complex r2) {
  const double p1 = -(r1.imag() + r2.imag());
  const double p2 = r1.real() * r2.imag() + r1.imag() * r2.real();
  constexpr const char* kLog = "tavrin_core::filter";
  if ((std::fabs(r1.imag() + r2.imag()) > 1e-9 || std::fabs(p2) > 1e-9) && build_rules::warns(kLog)) {
    if (std::fabs(r1.imag() + r2.imag()) > 1e-9)
      build_rules::warn(kLog, fmt::format("poly2: imaginary residue in p1: {}", p1));
    if (std::fabs(p2) > 1e-9) build_rules::warn(kLog, fmt::format("poly2: imaginary residue in p2: {}", p2));
  }
  return {1.0, -(r1.real() + r2.real()), r1.real() * r2.real() - r1.imag() * r2.imag()};
}

namespace detail {

namespace {

// Double-double numbers (an unevaluated sum hi + lo, about 106 bits): the exact reference for the
// cascade, whatever the width of long double (64 bits on arm64 macOS and MSVC, where a long double
// cascade would repeat the double one and measure nothing). Error-free transforms after Dekker and
// Knuth; they need plain double rounding, which -ffp-contract=off keeps. The sums are the short
// form, exact to about 2^-106 of the larger operand: far below the 2^-53 of it that double loses,
// which is what is measured.
struct DD {
  double hi = 0.0, lo = 0.0;
};
// A double cut into two halves of 26 bits, whose products are exact.
struct Halves {
  double hi, lo;
  explicit Halves(double a) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
  }
};
// Exact only if a is zero or at least as large as b in magnitude, which holds for the sum and its
// small error term passed here.
DD quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}
// The first two lines recover the exact rounding error of a.hi + b.hi without needing to know
// which is larger. The low parts are added to that error before the result is renormalised.
DD add(DD a, DD b) {
  const double s = a.hi + b.hi, bb = s - a.hi;
  const double e = (a.hi - (s - bb)) + (b.hi - bb);
  return quick_two_sum(s, e + (a.lo + b.lo));
}
// x times b, with the halves of x.hi and of b given.
DD mul(DD x, const Halves& xh, double b, const Halves& bh) {
  const double p = x.hi * b;
  const double e = ((xh.hi * bh.hi - p) + xh.hi * bh.lo + xh.lo * bh.hi) + xh.lo * bh.lo;
  return quick_two_sum(p, e + x.lo * b);
}
DD neg(DD a) { return {-a.hi, -a.lo}; }

}  // namespace

// Feeds the same noise to the cascade in plain double and in double-double, and returns the
// largest output difference divided by the largest output. With len 0 this is 0/0, so callers need
// a positive length.
double cascade_rounding_error(const std::vector<Biquad>& sections, std::size_t len) {
  struct Section {
    double b0, b1, b2, a1, a2;
    Halves h0, h1, h2, g1, g2;
    DD z1, z2;
  };
  std::vector<Section> e;
  // The split halves of the coefficients are computed once here, because mul() would otherwise
  // need them again for every sample.
  e.reserve(sections.size());
  for (const Biquad& c : sections)
    e.push_back(
        {c.b0, c.b1, c.b2, c.a1, c.a2, Halves(c.b0), Halves(c.b1), Halves(c.b2), Halves(c.a1), Halves(c.a2), {}, {}});
  std::vector<Biquad> d(sections);
  // The copy leaves the caller's running state alone, and clearing it makes both cascades start
  // from the same point. Leftover state would show up as rounding error.
  for (Biquad& s : d) s.z1 = s.z2 = 0.0;
  // A fixed seed makes the noise, and so the verdict on a given design, repeatable from run to
  // run.
  std::uint64_t lcg = 0x2545F4914F6CDD1DULL;
  double err = 0.0, peak = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the upper 53 bits, which a double holds exactly and which are the better
    // bits of such a generator. Scaling gives [0, 2) and the subtraction [-1, 1): a shifted value
    // of 2^52 becomes 0.
    const double x = static_cast<double>(lcg >> 11) * 0x1.0p-52 - 1.0;
    double y = x;
    for (Biquad& s : d) y = s.step(y);
    DD v{x, 0.0};
    for (Section& s : e) {
      const Halves vh(v.hi);
      const DD out = add(mul(v, vh, s.b0, s.h0), s.z1);
      const Halves oh(out.hi);
      // z1 needs the old z2, so the two updates cannot be swapped. The operations mirror a
      // transposed direct form II step, with only the precision raised.
      s.z1 = add(s.z2, add(mul(v, vh, s.b1, s.h1), neg(mul(out, oh, s.a1, s.g1))));
      s.z2 = add(mul(v, vh, s.b2, s.h2), neg(mul(out, oh, s.a2, s.g2)));
      v = out;
    }
    // y and v.hi nearly cancel, so v.lo is subtracted afterwards. Adding v.hi and v.lo first would
    // round the extra digits away.
    err = std::max(err, std::fabs((y - v.hi) - v.lo));
    peak = std::max(peak, std::fabs(v.hi));
  }
  return err / peak;
}

// Tests each section for stability first, then measures the rounding of the whole cascade. The
// order matters, because an unstable section would grow during the measurement and make the ratio
// meaningless.
Status check_accuracy(const std::vector<Biquad>& sections) {
  double r_max = 0.0;
  for (const Biquad& s : sections) {
    const bool first_order = s.b2 == 0.0 && s.a2 == 0.0;
    // For a second-order section these are the two conditions that put both poles inside the unit
    // circle: a1 = -1, a2 = 0.5 passes, since 0.5 < 1 and 1 < 1.5. Comparisons with NaN are false,
    // so a NaN a1 or a2 counts as unstable.
    const bool stable = first_order ? std::fabs(s.a1) < 1.0 : (s.a2 < 1.0 && std::fabs(s.a1) < 1.0 + s.a2);
    if (!stable) return fail(invalid("a section has a pole on or outside the unit circle"));
    // a2 is the product of the two poles, so its root is the radius of a conjugate pair. For two
    // real poles it is their geometric mean, which is below the larger one.
    r_max = std::max(r_max, first_order ? std::fabs(s.a1) : std::sqrt(std::fabs(s.a2)));
  }
  // Long enough for the slowest pole to settle several times over, and bounded.
  const double settle = 8.0 / std::max(1.0 - r_max, 1e-12);
  // A radius of 0.999 asks for about 8000 samples. A radius of 0.5 asks for 16 and is raised to
  // 4096, while 0.9999 asks for about 80000 and is cut to 65536.
  const auto len = static_cast<std::size_t>(std::clamp(settle, 4096.0, 65536.0));
  const double rel = cascade_rounding_error(sections, len);
  // Written as a negated comparison so that a NaN error is refused too.
  if (!(rel <= kAccuracy)) {
    return fail(invalid("its " + std::to_string(sections.size()) +
                        " sections lose accuracy to rounding (relative error " + fmt::format("{:.1e}", rel) + ")"));
  }
  return {};
}

// Validates the builder's settings, then designs the cascade. strict_kind decides whether a low-
// or high-pass with a cutoff_high is an error; when it is false the value plays no part in the
// design, but it must still pass the range and order checks below.
Result<OnlineFilter> build(const FilterBuilder& b, bool strict_kind) {
  const FilterType kind = b.filter_type();
  const auto lo = b.cutoff_low();
  const auto hi = b.cutoff_high();
  const bool band = kind == FilterType::BandPass || kind == FilterType::BandStop;
  if (band) {
    if (!lo || !hi) return fail(invalid(debug_string(kind) + " filter requires both cutoff_low and cutoff_high"));
  } else {
    if (!lo)
      return fail(invalid(debug_string(kind) +
                          " filter requires cutoff_low, its only cutoff (cutoff_high belongs to band filters)"));
    if (strict_kind && hi) {
      return fail(
          invalid(debug_string(kind) + " filter does not accept cutoff_high; use cutoff() or cutoff_low() only"));
    }
  }
  const std::uint64_t n = b.order();
  if (n == 0) return fail(invalid("Order must be > 0"));
  // Before anything is sized by it: the design is quadratic in the order.
  if (n > kMaxOrder) {
    return fail(invalid("order " + std::to_string(n) + " must be <= " + std::to_string(kMaxOrder) +
                        ": a higher order cannot be designed accurately"));
  }
  const double fs = b.fs();
  if (!util::valid_rate(fs)) return fail(TavrinError::invalid_sampling_rate(fs));
  const double ny = fs * 0.5;
  // Both ends are excluded: at 0 the warped frequency is zero, and at half the sampling rate the
  // tangent in warp() runs off to infinity.
  auto in_range = [&](double f) { return std::isfinite(f) && f > 0.0 && f < ny; };
  if (lo && !in_range(*lo)) {
    return fail(invalid("cutoff_low " + format_float(*lo) + " must be in (0, " + format_float(ny) + ")"));
  }
  if (hi && !in_range(*hi)) {
    return fail(invalid("cutoff_high " + format_float(*hi) + " must be in (0, " + format_float(ny) + ")"));
  }
  if (lo && hi && *lo >= *hi) {
    return fail(invalid("cutoff_low " + format_float(*lo) + " must be < cutoff_high " + format_float(*hi)));
  }

  constexpr double pi = std::numbers::pi;
  const double nd = static_cast<double>(n);
  std::vector<C> proto;
  proto.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    // Spaces the n poles evenly over the left half of the unit circle. Order 2 gives the angles
    // 3π/4 and 5π/4, a conjugate pair; an odd order also gets a pole at -1.
    const double theta = ((static_cast<double>(k + 1) * 2.0 + nd - 1.0) * pi) / (nd * 2.0);
    proto.push_back({std::cos(theta), std::sin(theta)});
  }
  // Bends the frequency axis in advance so that the bilinear transform puts the cutoff exactly at
  // f. At fs = 1000, a cutoff of 250 becomes tan(π/4) = 1.
  auto warp = [&](double f) { return std::tan((f * pi) / fs); };
  const double wl = warp(*lo);
  double wh = 0.0, bw = 0.0, W = 0.0;
  if (band) {
    wh = warp(*hi);
    bw = wh - wl;
    W = (wl * wh) * 4.0;
  }

  std::vector<C> poles, zeros;
  switch (kind) {
    case FilterType::LowPass:
      for (C p : proto) poles.push_back({wl * p.re, wl * p.im});
      break;
    case FilterType::HighPass:
      for (C p : proto) {
        // Inverting about the cutoff turns the low-pass into a high-pass. Each pole brings a zero
        // at s = 0, which the transform takes to z = 1, so constant input is blocked.
        poles.push_back(real_over(wl, p));
        zeros.push_back({0.0, 0.0});
      }
      break;
    case FilterType::BandPass:
    case FilterType::BandStop: {
      const double w0 = std::sqrt(wl * wh);
      for (C p : proto) {
        const C q = kind == FilterType::BandPass ? C{bw * p.re, bw * p.im} : real_over(bw, p);
        // Each prototype pole gives two band poles, the roots of s² - q·s + w0² = 0. d is the
        // discriminant q² - 4·w0², with W holding the 4·w0² part. A band filter of order n
        // therefore has 2n poles.
        const C d{q.re * q.re - q.im * q.im - W, q.re * q.im * 2.0};
        const C r = csqrt(d);
        poles.push_back({(q.re + r.re) * 0.5, (q.im + r.im) * 0.5});
        poles.push_back({(q.re - r.re) * 0.5, (q.im - r.im) * 0.5});
        if (kind == FilterType::BandPass) {
          zeros.push_back({0.0, 0.0});
        } else {
          zeros.push_back({0.0, w0});
          zeros.push_back({0.0, -w0});
        }
      }
      break;
    }
  }
  for (C& p : poles) p = bilinear(p);
  // Only finite zeros go through the transform. Those at infinity belong at z = -1 and are
  // appended after it, until there are as many zeros as poles: an order 2 band-pass has 4 poles, 2
  // zeros at 1 and 2 at -1.
  for (C& z : zeros) z = bilinear(z);
  while (zeros.size() < poles.size()) zeros.push_back({-1.0, 0.0});

  auto to_std = [](const std::vector<C>& v) {
    std::vector<Complex> o;
    o.reserve(v.size());
    for (C c : v) o.emplace_back(c.re, c.im);
    return o;
  };
  auto P = pair_conjugates(to_std(poles));
  const auto Z = pair_conjugates(to_std(zeros));
  // An odd-order band design can have two real poles with a complex pair sorted between them. Walked
  // as they lie, each would become a first-order section keeping only the real part of its zero, and
  // a band-stop's conjugate zeros would be split and lost (its response off by 100 %). The second real
  // pole is moved up to the first, so the two form one biquad with a conjugate pair of zeros.
  auto is_real = [](const Complex& c) { return std::fabs(c.imag()) < 1e-9; };
  for (std::size_t k = 0; k + 1 < P.size(); k += 2) {
    if (!is_real(P[k])) continue;  // a complex pair, or a complex root left unpaired
    if (is_real(P[k + 1])) continue;
    const auto next = std::find_if(P.begin() + static_cast<std::ptrdiff_t>(k + 2), P.end(), is_real);
    if (next == P.end()) break;  // the one real pole of an odd low- or high-pass
    // Rotating instead of swapping keeps the roots in between in order, so conjugates stay
    // adjacent: r1, c, c*, r2 becomes r1, r2, c, c*.
    std::rotate(P.begin() + static_cast<std::ptrdiff_t>(k + 1), next, next + 1);
  }
  auto zero_at = [&](std::size_t i) { return i < Z.size() ? Z[i] : Complex(0.0, 0.0); };

  std::vector<Biquad> sections;
  std::vector<double> radius;  // of each section's outer pole
  sections.reserve(P.size() / 2 + 1);
  radius.reserve(P.size() / 2 + 1);
  // Takes poles and zeros k and k + 1, so a section's zeros are simply those at the same positions
  // as its poles. The radius is pushed with the section because the sort further down indexes both
  // vectors alike.
  auto add_biquad = [&](std::size_t k) -> Status {
    const Poly2 num = poly2(zero_at(k), zero_at(k + 1));
    const Poly2 den = poly2(P[k], P[k + 1]);
    auto bq = Biquad::make(num.c0, num.c1, num.c2, den.c0, den.c1, den.c2);
    if (!bq) return fail(bq.error());
    sections.push_back(*bq);
    radius.push_back(std::max(std::abs(P[k]), std::abs(P[k + 1])));
    return {};
  };
  for (std::size_t k = 0; k < P.size();) {
    const bool real_k = std::fabs(P[k].imag()) < 1e-9;
    const bool has_next = k + 1 < P.size();
    if (real_k) {
      if (has_next && std::fabs(P[k + 1].imag()) < 1e-9) {
        if (auto s = add_biquad(k); !s) return fail(s.error());
        k += 2;
      } else {
        // A real pole without a real neighbour becomes a first-order section. Its b2 and a2 are
        // exactly zero, which is how check_accuracy() recognises it.
        const double zr = zero_at(k).real(), pr = P[k].real();
        if (!std::isfinite(zr) || !std::isfinite(pr)) {
          return fail(invalid("Biquad coefficients must all be finite"));
        }
        sections.push_back(Biquad{1.0, -zr, 0.0, -pr, 0.0, 0.0, 0.0});
        radius.push_back(std::fabs(pr));
        k += 1;
      }
    } else {
      if (!has_next) return fail(invalid("design_butter: unpaired complex pole; pole table is malformed"));
      if (auto s = add_biquad(k); !s) return fail(s.error());
      k += 2;
    }
  }

  // Sections run outward: the poles nearest the unit circle, whose sections ring longest and amplify
  // most, come last, so no earlier section's rounding passes through their gain. Walked in the sorted
  // order, a narrow band's cascade loses four or more digits more (band-stop 48-52 Hz order 34: 1e-9
  // against 4e-14). Ties keep the walk's order.
  {
    std::vector<std::size_t> idx(sections.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Sorts indices, not sections, because the comparison reads radius, whose entries must keep
    // matching the unsorted sections.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return radius[a] < radius[b]; });
    std::vector<Biquad> sorted;
    sorted.reserve(sections.size());
    for (std::size_t i : idx) sorted.push_back(sections[i]);
    sections = std::move(sorted);
  }

  // The frequency at which the gain is set to 1: 0 for low-pass and band-stop, π for high-pass.
  // For a band-pass it is the geometric mean of the warped cutoffs, mapped back to a digital
  // angle.
  double w0 = 0.0;
  if (kind == FilterType::HighPass) {
    w0 = pi;
  } else if (kind == FilterType::BandPass) {
    w0 = 2.0 * std::atan(std::sqrt(std::tan(*lo * pi / fs) * std::tan(*hi * pi / fs)));
  }
  const double cw = std::cos(w0), sw = std::sin(w0);
  const C z{cw, sw};
  const C z2{cw * cw - sw * sw, 2.0 * sw * cw};
  C H{1.0, 0.0};
  for (const Biquad& s : sections) {
    // Numerator and denominator are both multiplied by z², which leaves their ratio unchanged and
    // avoids negative powers.
    const C num{s.b0 * z2.re + s.b1 * z.re + s.b2, s.b0 * z2.im + s.b1 * z.im};
    const C den{z2.re + s.a1 * z.re + s.a2, z2.im + s.a1 * z.im};
    H = cmul(H, cdiv(num, den));
  }
  const double g = 1.0 / std::hypot(H.re, H.im);
  // An overflowed response gives g = 0, which is no more usable than an infinite one.
  if (!(std::isfinite(g) && g > 0.0)) {
    return fail(
        invalid("design_butter: bilinear transform produced non-finite gain (cutoffs likely too close "
                "to 0 or Nyquist for order " +
                std::to_string(n) + ")"));
  }
  if (!sections.empty()) {
    // Scaling one section's numerator scales the whole cascade. An order 1 low-pass at fs/4 has b
    // = 1, 1 and a pole at about 0, so its response at frequency 0 is 2 and b becomes 0.5, 0.5.
    sections[0].b0 *= g;
    sections[0].b1 *= g;
    sections[0].b2 *= g;
  }
  // Has to come after the ordering and the gain, since rounding depends on both and the sections
  // must be measured as they will run.
  if (auto s = check_accuracy(sections); !s) {
    const std::string band_text = band ? "cutoffs " + format_float(*lo) + " and " + format_float(*hi) + " Hz"
                                       : "cutoff " + format_float(*lo) + " Hz";
    return fail(invalid("order " + std::to_string(n) + " with " + band_text + " at fs " + format_float(fs) +
                        " Hz cannot be run accurately: " + s.error().message() +
                        "; use a lower order or cutoffs further apart and from 0 and fs/2"));
  }
  return OnlineFilter(std::move(sections), kind);
}

}  // namespace detail

Result<OnlineFilter> FilterBuilder::build() const { return detail::build(*this, build_rules::strict_filter_kinds()); }

void OnlineFilter::process(std::span<double> samples) {
  // An empty block leaves the state as it is.
  if (samples.empty()) return;
  cascade::run(sections.size(), biquad_coef(sections), biquad_state(sections), samples);
}

void OnlineFilter::filtfilt(std::span<double> samples) {
  // Works on the same z1, z2 and scratch buffer as the object itself, so one filter must not be
  // used from two threads at once.
  cascade::filtfilt(sections.size(), sections.size(), biquad_coef(sections), biquad_state(sections), scratch, samples);
}

void OnlineFilter::reset() {
  for (auto& s : sections) s.z1 = s.z2 = 0.0;
}

// ---------------------------------------------------------------------------------------------

MultiChannelFilter::MultiChannelFilter(const OnlineFilter& filter, std::size_t n_channels)
    : filter_type(filter.filter_type) {
  // Only coefficients are taken over. Each channel starts from zero state, whatever the source
  // filter has already processed.
  auto c = std::make_shared<std::vector<BiquadCoeffs>>();
  c->reserve(filter.sections.size());
  for (const auto& s : filter.sections) c->push_back({s.b0, s.b1, s.b2, s.a1, s.a2});
  coeffs = std::move(c);
  states.resize(n_channels);
  for (auto& st : states) st.state.assign(coeffs->size(), {0.0, 0.0});
}

namespace {

auto coef_of(std::span<const BiquadCoeffs> c) {
  return [c](std::size_t i) -> const BiquadCoeffs& { return c[i]; };
}
auto state_of(ChannelState& st) {
  return [&st](std::size_t i) { return std::tie(st.state[i].first, st.state[i].second); };
}

void run_channel(ChannelState& st, std::span<const BiquadCoeffs> c, std::span<double> row) {
  // The smaller count keeps both accessors in range should state and coefficients differ in
  // length. With no sections the row passes through unchanged.
  const std::size_t m = std::min(st.state.size(), c.size());
  if (row.empty() || m == 0) return;
  cascade::run(m, coef_of(c), state_of(st), row);
}

Status check_rows(std::size_t rows, std::size_t channels) {
  if (rows != channels) {
    return fail(TavrinError::invalid_parameter("Input channel count " + std::to_string(rows) + " != filter count " +
                                               std::to_string(channels)));
  }
  return {};
}

// The spans point into the caller's vectors, so filtering happens in place and the vectors must
// not be resized meanwhile.
std::vector<std::span<double>> as_spans(std::vector<std::vector<double>>& rows) { return {rows.begin(), rows.end()}; }

}  // namespace

// Channels run in parallel without locks because task i writes only states[i] and rows[i], and the
// coefficients are only read. The rows must not overlap.
Status MultiChannelFilter::process_batch(std::span<const std::span<double>> rows) {
  if (auto s = check_rows(rows.size(), states.size()); !s) return s;
  const auto shared = coeffs;  // the workers' reference
  const std::span<const BiquadCoeffs> c(*shared);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) run_channel(states[i], c, rows[i]);
  });
  return {};
}

Status MultiChannelFilter::process_batch_seq(std::span<const std::span<double>> rows) {
  if (auto s = check_rows(rows.size(), states.size()); !s) return s;
  for (std::size_t i = 0; i < rows.size(); ++i) run_channel(states[i], *coeffs, rows[i]);
  return {};
}

Status MultiChannelFilter::process_batch(std::vector<std::vector<double>>& rows) {
  const auto spans = as_spans(rows);
  return process_batch(std::span<const std::span<double>>(spans));
}

Status MultiChannelFilter::process_batch_seq(std::vector<std::vector<double>>& rows) {
  const auto spans = as_spans(rows);
  return process_batch_seq(std::span<const std::span<double>>(spans));
}

Status MultiChannelFilter::process_frame(std::span<const double> frame, std::span<double> out) {
  if (frame.size() != states.size() || out.size() != states.size()) {
    return fail(TavrinError::invalid_parameter("frame/out length " + std::to_string(frame.size()) + "/" +
                                               std::to_string(out.size()) + " must equal filter count " +
                                               std::to_string(states.size())));
  }
  // Each channel runs as a block of one sample, with its history held in states[i]. The sample is
  // copied before out[i] is written, so frame and out may be the same buffer.
  for (std::size_t i = 0; i < states.size(); ++i) {
    double v = frame[i];
    run_channel(states[i], *coeffs, std::span<double>(&v, 1));
    out[i] = v;
  }
  return {};
}

void MultiChannelFilter::filtfilt_channel(ChannelState& state, std::span<const BiquadCoeffs> c, std::span<double> row) {
  const std::size_t m = std::min(state.state.size(), c.size());
  cascade::filtfilt(m, c.size(), coef_of(c), state_of(state), state.scratch, row);
}

namespace {

constexpr std::size_t kLanes = 4;

// Four channels side by side, sample-interleaved: every lane runs exactly the steps of the
// one-channel cascade, so the numbers are the same, while the lanes' independent recursions
// keep the arithmetic units busy.
template <std::size_t M>
__attribute__((optimize("O3"))) void run_lanes(const BiquadCoeffs* c, double (&z1)[M][kLanes], double (&z2)[M][kLanes],
                                               double* __restrict e, std::size_t n) {
  // Local copies cannot alias the state or the samples, so the compiler need not reload
  // coefficients after each write.
  double b0[M], b1[M], b2[M], a1[M], a2[M];
  for (std::size_t s = 0; s < M; ++s)
    b0[s] = c[s].b0, b1[s] = c[s].b1, b2[s] = c[s].b2, a1[s] = c[s].a1, a2[s] = c[s].a2;
  for (std::size_t i = 0; i < n; ++i) {
    double in[kLanes];
    // Samples are stored lane by lane within a time step: sample 2 of lane 3 sits at index 2·4 + 3
    // = 11.
    for (std::size_t k = 0; k < kLanes; ++k) in[k] = e[i * kLanes + k];
    for (std::size_t s = 0; s < M; ++s) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        const double y = in[k] * b0[s] + z1[s][k];
        // Uses the z2 of the previous sample, so it must precede the z2 update. in[k] then takes y
        // and becomes the input of the next section.
        z1[s][k] = z2[s][k] + (in[k] * b1[s] - y * a1[s]);
        z2[s][k] = in[k] * b2[s] - y * a2[s];
        in[k] = y;
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) e[i * kLanes + k] = in[k];
  }
}

// Sets each section to the state it would reach after an endless constant input of first[k], which
// avoids a start-up transient. With b = 0.5, 0.5, 0 and a1 = a2 = 0 the gain is 1 and z1 is half
// the level, so the first output already equals the level.
template <std::size_t M>
void steady_lanes(const BiquadCoeffs* c, double (&z1)[M][kLanes], double (&z2)[M][kLanes], const double* first) {
  for (std::size_t k = 0; k < kLanes; ++k) {
    double level = first[k];
    for (std::size_t s = 0; s < M; ++s) {
      const double den = (c[s].a1 + 1.0) + c[s].a2;
      // The gain at frequency 0. A denominator near zero means a pole at z = 1 with no finite
      // steady state; the gain is then taken as 0, and the later sections start from level 0.
      const double gain = std::fabs(den) > 1e-15 ? ((c[s].b0 + c[s].b1) + c[s].b2) / den : 0.0;
      z1[s][k] = level * (gain - c[s].b0);
      z2[s][k] = level * (c[s].b2 - c[s].a2 * gain);
      level = level * gain;
    }
  }
}

// The padded signal of one lane, [left pad | row | right pad], filtered in place piece by piece.
struct LaneSeq {
  double* left;
  double* row;
  double* right;
  // Must be equal in all four lanes, because pass_lanes() reads them from lane 0 alone.
  std::size_t pad, n;

  // Maps a position in the padded sequence to its storage. With pad = 9 and n = 100, position 9 is
  // row[0] and position 109 is right[0].
  double& at(std::size_t i) const {
    if (i < pad) return left[i];
    if (i < pad + n) return row[i - pad];
    return right[i - pad - n];
  }
};

// Runs the cascade over the padded sequences of four lanes, forwards or backwards, a block of
// samples at a time through a small interleaved buffer.
template <std::size_t M>
void pass_lanes(const BiquadCoeffs* c, double (&z1)[M][kLanes], double (&z2)[M][kLanes], const LaneSeq* lanes,
                std::size_t len, bool backwards, double* buf, std::size_t block) {
  for (std::size_t i0 = 0; i0 < len; i0 += block) {
    const std::size_t cnt = std::min(block, len - i0);
    // Sequence positions lo .. lo + cnt - 1, walked upwards or downwards.
    const std::size_t lo = backwards ? len - i0 - cnt : i0;
    const LaneSeq& l0 = lanes[0];
    // A block wholly inside the row is copied through a plain pointer; only blocks touching a pad
    // pay for the branches in at().
    const bool inside = lo >= l0.pad && lo + cnt <= l0.pad + l0.n;
    for (std::size_t k = 0; k < kLanes; ++k) {
      if (inside) {
        const double* p = lanes[k].row + (lo - l0.pad);
        if (backwards) {
          // The reversal happens while copying, so run_lanes() always walks forwards. The copy
          // back mirrors the index in the same way.
          for (std::size_t j = 0; j < cnt; ++j) buf[j * kLanes + k] = p[cnt - 1 - j];
        } else {
          for (std::size_t j = 0; j < cnt; ++j) buf[j * kLanes + k] = p[j];
        }
      } else {
        for (std::size_t j = 0; j < cnt; ++j) buf[j * kLanes + k] = lanes[k].at(backwards ? lo + cnt - 1 - j : lo + j);
      }
    }
    run_lanes<M>(c, z1, z2, buf, cnt);
    for (std::size_t k = 0; k < kLanes; ++k) {
      if (inside) {
        double* p = lanes[k].row + (lo - l0.pad);
        if (backwards) {
          for (std::size_t j = 0; j < cnt; ++j) p[cnt - 1 - j] = buf[j * kLanes + k];
        } else {
          for (std::size_t j = 0; j < cnt; ++j) p[j] = buf[j * kLanes + k];
        }
      } else {
        for (std::size_t j = 0; j < cnt; ++j) lanes[k].at(backwards ? lo + cnt - 1 - j : lo + j) = buf[j * kLanes + k];
      }
    }
  }
}

template <std::size_t M>
void filtfilt_lanes(std::span<const BiquadCoeffs> c, std::size_t pad, std::vector<double>& scratch,
                    const std::span<double>* rows) {
  constexpr std::size_t kBlock = 2048;
  const std::size_t n = rows[0].size(), len = n + 2 * pad;
  // Holds two pads per lane followed by the interleaved block: pad = 18 needs 144 + 8192 doubles.
  // The resize may move the storage, so pointers are taken only afterwards.
  scratch.resize(kLanes * 2 * pad + kBlock * kLanes);
  double* pads = scratch.data();
  double* buf = pads + kLanes * 2 * pad;
  LaneSeq lanes[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) {
    double* x = rows[k].data();
    lanes[k] = {pads + k * 2 * pad, x, pads + k * 2 * pad + pad, pad, n};
    // Extends the row by reflecting it through its end point: 1, 2, 4 with pad 2 gets -2, 0 in
    // front and 6, 7 behind. This reads x[pad], so pad may be at most n - 1, and it must happen
    // before the passes overwrite the row.
    for (std::size_t i = 0; i < pad; ++i) lanes[k].left[i] = 2.0 * x[0] - x[pad - i];
    for (std::size_t i = 0; i < pad; ++i) lanes[k].right[i] = 2.0 * x[n - 1] - x[n - 2 - i];
  }
  double z1[M][kLanes], z2[M][kLanes], first[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) first[k] = lanes[k].at(0);
  steady_lanes<M>(c.data(), z1, z2, first);
  pass_lanes<M>(c.data(), z1, z2, lanes, len, false, buf, kBlock);
  // The backward pass starts from the last forward output, so the state is set up again for that
  // level. Running both ways cancels the phase shift.
  for (std::size_t k = 0; k < kLanes; ++k) first[k] = lanes[k].at(len - 1);
  steady_lanes<M>(c.data(), z1, z2, first);
  pass_lanes<M>(c.data(), z1, z2, lanes, len, true, buf, kBlock);
}

// Four equal rows of at least 4 samples through a cascade of 1 to 8 sections; false when the
// group does not fit (the rows are then filtered one by one).
bool filtfilt_group(ChannelState* st, std::span<const BiquadCoeffs> c, const std::span<double>* rows) {
  const std::size_t n = rows[0].size(), m = c.size();
  if (n < 4 || m == 0 || m > 8) return false;
  // All four rows are checked before any is changed, so after a false return the caller can still
  // filter them singly.
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (rows[k].size() != n || st[k].state.size() < m) return false;
  }
  // Nine samples per section, limited by what the reflection can read: 2 sections give 18 for a
  // long row, but 9 for a row of 10.
  const std::size_t pad = std::min<std::size_t>(9 * m, n - 1);
  // The section count becomes a template argument, which gives the inner loops and the state
  // arrays a fixed size. The default case can only be 8, given the range check above.
  switch (m) {
    case 1: filtfilt_lanes<1>(c, pad, st[0].scratch, rows); break;
    case 2: filtfilt_lanes<2>(c, pad, st[0].scratch, rows); break;
    case 3: filtfilt_lanes<3>(c, pad, st[0].scratch, rows); break;
    case 4: filtfilt_lanes<4>(c, pad, st[0].scratch, rows); break;
    case 5: filtfilt_lanes<5>(c, pad, st[0].scratch, rows); break;
    case 6: filtfilt_lanes<6>(c, pad, st[0].scratch, rows); break;
    case 7: filtfilt_lanes<7>(c, pad, st[0].scratch, rows); break;
    default: filtfilt_lanes<8>(c, pad, st[0].scratch, rows); break;
  }
  // The passes kept their state in local arrays; clearing the stored one means later streaming
  // starts from rest.
  for (std::size_t k = 0; k < kLanes; ++k) {
    for (auto& p : st[k].state) p = {0.0, 0.0};
  }
  return true;
}

}  // namespace

Status MultiChannelFilter::filtfilt_batch(std::span<const std::span<double>> rows) {
  if (auto s = check_rows(rows.size(), states.size()); !s) return s;
  const auto shared = coeffs;
  const std::span<const BiquadCoeffs> c(*shared);
  // Rounds up: 10 rows make 3 groups, and the last one, with 2 rows, is filtered singly. Groups
  // share no channel, so using the first channel's scratch buffer for a whole group causes no
  // conflict between workers.
  const std::size_t groups = (rows.size() + kLanes - 1) / kLanes;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t g = r.begin(); g != r.end(); ++g) {
      const std::size_t lo = g * kLanes, hi = std::min(lo + kLanes, rows.size());
      if (hi - lo == kLanes && filtfilt_group(&states[lo], c, &rows[lo])) continue;
      for (std::size_t i = lo; i < hi; ++i) filtfilt_channel(states[i], c, rows[i]);
    }
  });
  return {};
}

Status MultiChannelFilter::filtfilt_batch(std::vector<std::vector<double>>& rows) {
  const auto spans = as_spans(rows);
  return filtfilt_batch(std::span<const std::span<double>>(spans));
}

// Clears only the filter history; the shared coefficients and the scratch buffers remain.
void MultiChannelFilter::reset() {
  for (auto& st : states) {
    for (auto& p : st.state) p = {0.0, 0.0};
  }
}

}  // namespace tavrin::filter
