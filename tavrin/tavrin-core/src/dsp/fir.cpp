/*
 * Designs linear-phase FIR filters from band edges and applies them without phase shift.
 * design_fir turns the edges into gain points over frequency, gets the tap count from
 * filter_length and hands both to firwin_design, which combines windowed-sinc low-passes, one per
 * transition. apply_fir extends each channel by odd reflection, convolves it in blocks through
 * FFTs and keeps the stretch that lines up with the input. Tap counts are odd, so that a centre
 * tap exists and the delay is a whole number of samples.
 */
#include "tavrin/dsp/fir.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "dsp/rows.hpp"
#include "tavrin/util/buffer.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::dsp::fir {

using util::format_float;

namespace {

TavrinError invalid(std::string m) { return TavrinError::invalid_parameter(std::move(m)); }

struct Point {
  double f;
  double g;
};

// The negated test refuses NaN and infinity along with zero and negative widths.
Status check_trans(const char* name, double v) {
  if (!(std::isfinite(v) && v > 0.0)) {
    return fail(invalid(std::string(name) + " must be positive, got " + format_float(v)));
  }
  return {};
}

TavrinError lowpass_error(double h, double ny) {
  return invalid("lowpass frequency " + format_float(h) + " must be less than Nyquist (" + format_float(ny) + ")");
}
TavrinError highpass_error(double l) {
  return invalid("highpass frequency " + format_float(l) + " must be greater than zero");
}
TavrinError above_nyquist(double h_stop, double ny) {
  return invalid("effective band-stop frequency " + format_float(h_stop) + " is above Nyquist (" + format_float(ny) +
                 "); reduce h_trans_bandwidth");
}
TavrinError negative_stop(double l_stop) {
  return invalid("lower stop frequency " + format_float(l_stop) +
                 " is negative; raise l_freq or reduce l_trans_bandwidth");
}

// firwin low-pass of m taps at a cutoff given as a fraction of Nyquist, unit gain at DC.
Result<std::vector<double>> firwin_lowpass(std::size_t m, double cutoff) {
  std::vector<double> t(m);
  const double a = (static_cast<double>(m) - 1.0) / 2.0;
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i < m; ++i) {
    const double mm = static_cast<double>(i) - a;
    // Hamming window, 0.54 - 0.46 cos. It divides by m - 1, so m = 1 gives NaN and ends in the
    // degenerate-filter error below.
    const double w = std::cos(static_cast<double>(i) * two_pi / (static_cast<double>(m) - 1.0)) * (-0.46) + 0.54;
    const double x = cutoff * mm;
    // The sinc is 0 / 0 at the centre tap, where its limit is the cutoff itself.
    const double s = x == 0.0 ? cutoff : cutoff * (std::sin(x * std::numbers::pi) / (x * std::numbers::pi));
    t[i] = w * s;
  }
  double sum = 0.0;
  for (double v : t) sum += v;
  if (sum == 0.0 || !std::isfinite(sum)) return fail(invalid("firwin produced a degenerate (zero-gain) filter"));
  // Scaling to a sum of 1 gives unit gain at DC, so that two such low-passes cancel there when
  // subtracted.
  for (double& v : t) v /= sum;
  return t;
}

// Walks the points from Nyquist down and handles one gain change at a time. For a band-pass it
// starts from zero, adds the low-pass at the upper transition and subtracts the one at the lower.
// Gains must be 0 or 1, because whole low-passes are added or subtracted.
Result<std::vector<double>> firwin_design(std::size_t N, const std::vector<Point>& pts) {
  if (pts.size() < 2) return fail(invalid("FIR control points must be paired and hold at least two entries"));
  if (pts.front().f != 0.0 || pts.back().f != 1.0) {
    return fail(invalid("FIR control frequencies must span 0 to Nyquist"));
  }
  for (const auto& p : pts) {
    if (p.g != 0.0 && p.g != 1.0) return fail(invalid("FIR control gains must be 0 or 1"));
  }
  std::vector<double> h(N, 0.0);
  // A pass band at Nyquist starts from a unit impulse, which passes everything; the steps below
  // carve the stop bands out of it.
  if (pts.back().g == 1.0) h[N / 2] = 1.0;
  double prev_f = 1.0, prev_g = pts.back().g;
  for (std::size_t idx = pts.size() - 1; idx-- > 0;) {
    const double f = pts[idx].f, g = pts[idx].g;
    // Within a flat band there is nothing to add, but prev_f must still move so that the next
    // transition is measured from its own upper edge.
    if (g == prev_g) {
      prev_f = f;
      continue;
    }
    // Half the width as a fraction of Nyquist is the width over the sampling rate. A 10 Hz
    // transition at 1000 Hz gives t = 0.01 and 330 | 1 = 331 taps.
    const double t = (prev_f - f) * 0.5;
    if (!(std::isfinite(t) && t > 0.0)) return fail(invalid("FIR control frequencies must be strictly increasing"));
    const std::size_t M = util::saturating_count(std::nearbyint(3.3 / t)) | 1u;
    if (M > N) {
      return fail(invalid("filter length " + std::to_string(N) +
                          " is too short for the requested transition band, which needs " + std::to_string(M) +
                          " samples"));
    }
    const double cutoff = (prev_f + f) * 0.5;
    if (!(std::isfinite(cutoff) && cutoff > 0.0 && cutoff < 1.0)) {
      return fail(invalid("firwin cutoff " + format_float(cutoff) + " must lie strictly between 0 and Nyquist"));
    }
    auto taps = firwin_lowpass(M, cutoff);
    if (!taps) return fail(taps.error());
    // N and M are both odd, so the shorter filter sits exactly on the centre of h. For N = 331 and
    // M = 101 the offset is 115, and 115 + 50 = 165 = N / 2.
    const std::size_t off = (N - M) / 2;
    for (std::size_t j = 0; j < M; ++j) {
      if (g == 0.0) {
        h[off + j] -= (*taps)[j];
      } else {
        h[off + j] += (*taps)[j];
      }
    }
    prev_f = f;
    prev_g = g;
  }
  return h;
}

// Gives the smallest k with 2^k >= x: 9 yields 4, while 0 and 1 yield 0. An x above the largest
// power of two that size_t holds is not supported.
std::size_t ceil_log2(std::size_t x) {
  std::size_t k = 0;
  while ((std::size_t{1} << k) < x) ++k;
  return k;
}

// Finds the next length with no prime factors but 2, 3 and 5, which FFTW handles quickly; 201
// becomes 216. n must be at least 1, since 0 would never leave the inner division loop.
std::size_t next_235(std::size_t n) {
  for (std::size_t m = n;; ++m) {
    std::size_t r = m;
    for (std::size_t p : {2u, 3u, 5u}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return m;
  }
}

}  // namespace

// An explicit length wins over the bandwidths and is raised to the next odd number, so 100 becomes
// 101. Otherwise the narrowest transition decides: 10 Hz at 1000 Hz gives 331.
Result<std::size_t> filter_length(std::optional<std::size_t> given, bool has_lower, bool has_upper, double srate,
                                  double lower_trans, double upper_trans) {
  if (given) {
    if (*given == 0) return fail(invalid("filter_length must be positive"));
    if (*given > kMaxTaps) {
      return fail(invalid("filter_length " + std::to_string(*given) + " exceeds the " + std::to_string(kMaxTaps) +
                          "-tap limit"));
    }
    return *given | 1u;
  }
  // With neither edge set, t stays infinite, 3.3 / t is 0 and the result is a single tap.
  double t = INFINITY;
  if (has_lower && has_upper) {
    t = std::fmin(lower_trans, upper_trans);
  } else if (has_lower) {
    t = lower_trans;
  } else if (has_upper) {
    t = upper_trans;
  }
  const double c = std::ceil(srate * (3.3 / t));
  // Checked while c is still a double, before the conversion to an integer.
  if (!std::isfinite(c) || c > static_cast<double>(kMaxTaps)) {
    return fail(invalid("transition bandwidth " + format_float(t) + " Hz needs more than " + std::to_string(kMaxTaps) +
                        " taps at " + format_float(srate) + " Hz; pass an explicit filter_length"));
  }
  const std::size_t ci = util::saturating_count(c);
  return ci >= 1 ? (ci | 1u) : std::size_t{1};
}

// The order of the edges picks the filter type: l below h is a band-pass, l at or above h a
// band-stop, and a single edge a high-pass or low-pass. With neither, the result is a single unit
// tap, unless filter_length asks for more.
Result<std::vector<double>> design_fir(const FirConfig& cfg, double srate) {
  if (!util::valid_rate(srate)) return fail(TavrinError::invalid_sampling_rate(srate));
  const double ny = srate * 0.5;
  // A lower edge of 0 is none. A flag and a value, not an optional reset here: that trips a false
  // -Wmaybe-uninitialized of GCC 12 at -Os.
  const bool has_l = cfg.l_freq && *cfg.l_freq != 0.0;
  const double lf = cfg.l_freq.value_or(0.0);
  const std::optional<double> h = cfg.h_freq;
  // A quarter of the edge, at least 2 Hz, but no wider than the edge itself, so the stop frequency
  // does not fall below 0. An edge of 40 gives 10, an edge of 1 gives 1.
  auto auto_lower = [](double e) { return std::fmin(std::fmax(0.25 * e, 2.0), e); };
  // The same rule, capped by the room left below Nyquist: with Nyquist at 50, an edge of 49 gives
  // 1.
  auto auto_upper = [ny](double e) { return std::fmin(std::fmax(0.25 * e, 2.0), ny - e); };

  std::vector<Point> pts;
  std::size_t N = 0;
  // The negated comparison also sends NaN edges here, where the isfinite tests refuse them.
  if (has_l && h && !(lf < *h)) {
    // Band-stop: h is the lower edge, l the upper one.
    if (!(std::isfinite(*h) && *h > 0.0)) return fail(highpass_error(*h));
    if (!(std::isfinite(lf) && lf < ny)) return fail(lowpass_error(lf, ny));
    const double ht = cfg.h_trans_bandwidth ? *cfg.h_trans_bandwidth : auto_lower(*h);
    const double lt = cfg.l_trans_bandwidth ? *cfg.l_trans_bandwidth : auto_upper(lf);
    if (auto s = check_trans("h_trans_bandwidth", ht); !s) return fail(s.error());
    if (auto s = check_trans("l_trans_bandwidth", lt); !s) return fail(s.error());
    auto n = filter_length(cfg.filter_length, true, true, srate, ht, lt);
    if (!n) return fail(n.error());
    N = *n;
    pts = {{*h, 1}, {*h + ht, 0}, {lf - lt, 0}, {lf, 1}};
    // Wide transitions may cross, putting lf - lt below h + ht. Sorting then leaves narrower
    // transitions, and firwin_design may find N too short for them.
    std::stable_sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) {
      // Total order of doubles, as for sorting by bit pattern with the sign flipped.
      auto key = [](double v) {
        std::int64_t i;
        std::memcpy(&i, &v, sizeof i);
        // For negative values this flips the bits below the sign, so that a larger magnitude sorts
        // lower. NaN gets a place too, which keeps the comparison a valid ordering.
        return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
      };
      return key(a.f) < key(b.f);
    });
    if (pts.front().f != 0.0) pts.insert(pts.begin(), {0.0, 1});
    if (pts.back().f != ny) pts.push_back({ny, 1});
    // A proper band-stop has gains 1, 1, 0, 0, 1, 1, whose slope changes by at most 1 per point.
    // When the edges meet, the sorted gains read 1, 0, 1, 1, 0, 1, and the jump from -1 to 1 is
    // refused.
    for (std::size_t i = 2; i < pts.size(); ++i) {
      if (std::fabs((pts[i].g - pts[i - 1].g) - (pts[i - 1].g - pts[i - 2].g)) > 1.0) {
        return fail(
            invalid("band-stop stop bands are not sufficiently separated; widen the gap between "
                    "h_freq and l_freq or reduce the transition bandwidths"));
      }
    }
  } else if (has_l) {
    if (!(std::isfinite(lf) && lf > 0.0)) return fail(highpass_error(lf));
    const double lt = cfg.l_trans_bandwidth ? *cfg.l_trans_bandwidth : auto_lower(lf);
    if (!h) {
      if (auto s = check_trans("l_trans_bandwidth", lt); !s) return fail(s.error());
      auto n = filter_length(cfg.filter_length, true, false, srate, lt, 0.0);
      if (!n) return fail(n.error());
      N = *n;
      const double l_stop = lf - lt;
      if (l_stop < 0.0) return fail(negative_stop(l_stop));
      pts = {{l_stop, 0}, {lf, 1}, {ny, 1}};
      // firwin_design demands a first point at exactly 0, so one is added unless the stop edge
      // already lies there.
      if (l_stop != 0.0) pts.insert(pts.begin(), {0.0, 0});
    } else {
      if (!(std::isfinite(*h) && *h < ny)) return fail(lowpass_error(*h, ny));
      const double ht = cfg.h_trans_bandwidth ? *cfg.h_trans_bandwidth : auto_upper(*h);
      if (auto s = check_trans("l_trans_bandwidth", lt); !s) return fail(s.error());
      if (auto s = check_trans("h_trans_bandwidth", ht); !s) return fail(s.error());
      auto n = filter_length(cfg.filter_length, true, true, srate, lt, ht);
      if (!n) return fail(n.error());
      N = *n;
      const double l_stop = lf - lt, h_stop = *h + ht;
      if (l_stop < 0.0) return fail(negative_stop(l_stop));
      if (h_stop > ny) return fail(above_nyquist(h_stop, ny));
      pts = {{l_stop, 0}, {lf, 1}, {*h, 1}, {h_stop, 0}};
      if (h_stop != ny) pts.push_back({ny, 0});
      if (l_stop != 0.0) pts.insert(pts.begin(), {0.0, 0});
    }
  } else if (h) {
    if (!(std::isfinite(*h) && *h < ny)) return fail(lowpass_error(*h, ny));
    const double ht = cfg.h_trans_bandwidth ? *cfg.h_trans_bandwidth : auto_upper(*h);
    if (auto s = check_trans("h_trans_bandwidth", ht); !s) return fail(s.error());
    auto n = filter_length(cfg.filter_length, false, true, srate, 0.0, ht);
    if (!n) return fail(n.error());
    N = *n;
    const double h_stop = *h + ht;
    if (h_stop > ny) return fail(above_nyquist(h_stop, ny));
    pts = {{0.0, 1}, {*h, 1}, {h_stop, 0}};
    if (h_stop != ny) pts.push_back({ny, 0});
  } else {
    auto n = filter_length(cfg.filter_length, false, false, srate, 0.0, 0.0);
    if (!n) return fail(n.error());
    N = *n;
    pts = {{0.0, 1}, {ny, 1}};
  }
  // Dividing by Nyquist turns the last point into exactly 1.0, which firwin_design compares for
  // equality.
  for (auto& p : pts) p.f = p.f / ny;
  if (N % 2 == 0) return fail(invalid("FIR tap count must be odd and positive, got " + std::to_string(N)));
  return firwin_design(N, pts);
}

namespace {

// Buffer of one worker, reused from row to row.
struct ConvolveScratch {
  std::vector<std::complex<double>> buf;
};

// The padded row x_ext = [zeros | odd reflection | x | odd reflection | zeros] is read through
// this view instead of being copied.
struct PaddedRow {
  std::span<const double> x;
  std::size_t zeros, r;

  double operator[](std::size_t i) const {
    const std::size_t L = x.size();
    if (i < zeros) return 0.0;
    i -= zeros;
    if (i < r) return 2.0 * x[0] - x[r - i];
    i -= r;
    if (i < L) return x[i];
    i -= L;
    if (i < r) return 2.0 * x[L - 1] - x[L - 2 - i];
    return 0.0;
  }
};

// Overlap-add convolution of one row. The setup s is read but not changed, so workers can share
// it, whereas w must belong to one worker at a time. x must not be empty, because of L - 1.
void convolve_into(std::span<const double> x, std::span<double> out, const ConvolveSetup& s, ConvolveScratch& w) {
  const std::size_t L = x.size(), M = s.n_taps, n_edge = s.n_edge, nfft = s.fft_len;
  const std::size_t n_x = L + 2 * n_edge;
  const std::size_t r = std::min(n_edge, L - 1);
  // apply_fir keeps n_edge at or below L - 1, so no zeros are added for its rows.
  const PaddedRow ext{x, n_edge > L - 1 ? n_edge - (L - 1) : 0, r};
  const std::size_t body = ext.zeros + r;  // x_ext[body + i] = x[i]

  // A segment of n_seg samples convolved with M taps fills exactly nfft outputs, so the circular
  // convolution does not wrap around.
  const std::size_t n_seg = nfft - M + 1;
  // Skips the left padding and the filter's delay of (M - 1) / 2 samples, which lines the output
  // up with x.
  const std::size_t shift = n_edge + (M - 1) / 2;
  std::fill(out.begin(), out.end(), 0.0);
  std::vector<std::complex<double>>& buf = w.buf;
  buf.resize(nfft);
  const double inv = 1.0 / static_cast<double>(nfft);
  for (std::size_t start = 0; start < n_x; start += n_seg) {
    const std::size_t stop = std::min(start + n_seg, n_x);
    std::size_t j = 0, i = start;
    for (; i < stop && i < body; ++i, ++j) buf[j] = {ext[i], 0.0};
    for (; i < stop && i < body + L; ++i, ++j) buf[j] = {x[i - body], 0.0};
    for (; i < stop; ++i, ++j) buf[j] = {ext[i], 0.0};
    // The buffer still holds the previous segment or row, so its tail must be cleared.
    for (; j < nfft; ++j) buf[j] = {0.0, 0.0};
    s.forward->process(buf);
    for (std::size_t k = 0; k < nfft; ++k) buf[k] *= s.spectrum[k];
    s.inverse->process(buf);
    // Only the first L outputs are kept, so nothing past them is accumulated.
    const std::ptrdiff_t rel = static_cast<std::ptrdiff_t>(start) - static_cast<std::ptrdiff_t>(shift);
    // Take L = 10, M = 5 and nfft = 16, so n_edge = 4, shift = 6 and n_seg = 12. The first segment
    // has rel = -6 and adds buf[6..15] to out[0..9]; the second starts at 12, has rel = 6 and adds
    // buf[0..3] to out[6..9].
    const std::size_t s_out = rel > 0 ? static_cast<std::size_t>(rel) : 0;
    const std::ptrdiff_t e_raw = rel + static_cast<std::ptrdiff_t>(nfft);
    const std::size_t e_out = std::min({e_raw > 0 ? static_cast<std::size_t>(e_raw) : 0, n_x, L});
    const std::size_t s_prod = shift > start ? shift - start : 0;
    // FFTW leaves the round trip scaled by nfft, which inv undoes. Signal and taps are real, so
    // the imaginary part holds nothing but rounding error.
    for (std::size_t q = 0; s_out + q < e_out; ++q) out[s_out + q] += inv * buf[s_prod + q].real();
  }
}

}  // namespace

Result<std::vector<double>> apply_fir(std::span<const double> block, std::size_t n, std::span<const double> taps) {
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  const std::size_t M = taps.size();
  if (M % 2 == 0) {
    return fail(invalid("zero-phase FIR needs an odd, non-empty tap count, got " + std::to_string(M)));
  }
  if (block.empty() || block.size() % n != 0) return fail(TavrinError::dimension_mismatch(block.size(), n));
  std::vector<double> result = util::buffer::zeros(block.size());
  // A single tap is a plain gain and needs no padding or FFT.
  if (M == 1) {
    for (std::size_t i = 0; i < block.size(); ++i) result[i] = block[i] * taps[0];
    return result;
  }
  const std::size_t L = block.size() / n;
  ConvolveSetup s;
  s.n_taps = M;
  // Reflection can reach at most L - 1 samples, so short rows get less padding than the M - 1 that
  // longer ones receive.
  s.n_edge = std::min(L, M) - 1;
  const std::size_t n_x = L + 2 * s.n_edge;
  const std::size_t min_fft = 2 * M - 1;
  if (n_x >= min_fft) {
    const std::size_t k0 = ceil_log2(min_fft), k1 = ceil_log2(n_x);
    // Tries powers of two from the first that holds 2M - 1 up to the first that holds the padded
    // row. The cost is mainly segments times N (log2 N + 1), plus a small term that grows with N.
    // For M = 5 and n_x = 18, size 16 needs two segments and costs about 160, while 32 needs one
    // and costs about 192, so 16 wins.
    double best = INFINITY;
    s.fft_len = std::size_t{1} << k0;
    for (std::size_t k = k0; k <= k1; ++k) {
      const double Nk = static_cast<double>(std::size_t{1} << k);
      const double nxd = static_cast<double>(n_x);
      const double cost =
          Nk * 4e-5 * nxd + static_cast<double>(k + 1) * (Nk * std::ceil(nxd / (Nk - static_cast<double>(M) + 1.0)));
      if (cost < best) {
        best = cost;
        s.fft_len = std::size_t{1} << k;
      }
    }
  } else {
    // Reached when the row is short against the filter: M = 101 and L = 50 give n_x = 148, below
    // 201, and an FFT length of 216.
    s.fft_len = M < 4 ? min_fft : next_235(min_fft);
  }
  fft::FftPlanner planner;
  // Plans and spectrum are finished before the rows are spread over workers, since planning fills
  // the planner's cache.
  s.forward = planner.plan_forward(s.fft_len);
  s.inverse = planner.plan_inverse(s.fft_len);
  s.spectrum.assign(s.fft_len, {0.0, 0.0});
  for (std::size_t i = 0; i < M; ++i) s.spectrum[i] = {taps[i], 0.0};
  s.forward->process(s.spectrum);
  rows::for_each_chunk(n, n > rows::kParallelAbove, [&](std::size_t lo, std::size_t hi) {
    // One scratch buffer serves a whole chunk, so it is allocated once per chunk instead of once
    // per row.
    ConvolveScratch w;
    for (std::size_t c = lo; c < hi; ++c) {
      convolve_into(block.subspan(c * L, L), std::span<double>(result).subspan(c * L, L), s, w);
    }
  });
  return result;
}

}  // namespace tavrin::dsp::fir
