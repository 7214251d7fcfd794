/*
 * Estimates power spectra of real signals by Welch's method and integrates them over frequency
 * bands. welch_config_into cuts the input into overlapping segments, detrends, windows and
 * transforms each one, and averages the scaled periodograms; welch_config wraps it with buffers of
 * its own. bandpower runs that estimate on segments of up to two seconds and hands the result to
 * the band integral, which bandpower_from_psd applies to a spectrum the caller already has.
 * Windows and transform plans come from two process-wide stores, each behind its own mutex.
 */
#include "tavrin/dsp/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "build_rules.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::dsp::spectral {

std::string to_string(WelchDetrend d) {
  switch (d) {
    case WelchDetrend::Constant: return "constant";
    case WelchDetrend::Linear: return "linear";
    case WelchDetrend::None: return "none";
  }
  return "constant";
}

std::string to_string(WelchScaling s) { return s == WelchScaling::Density ? "density" : "spectrum"; }

namespace {

// One row goes parallel over its segments above these sizes; below them a task costs more than a
// segment. The block bounds the table of periodograms waiting to be added up.
constexpr std::size_t kParallelSegments = 32;
constexpr std::size_t kParallelSamples = std::size_t{1} << 16;
constexpr std::size_t kSegmentBlock = 1024;

// Entries are not removed, so the map grows by one window per distinct length. The mutex guards
// the map; a window is const and is read after the lock is released.
struct HannCache {
  std::mutex mu;
  std::map<std::size_t, std::shared_ptr<const CachedHann>> entries;
};

HannCache& hann_cache() {
  static HannCache c;
  return c;
}

struct Planner {
  std::mutex mu;
  fft::FftPlanner planner;
};

Planner& fft_planner() {
  static Planner p;
  return p;
}

// Dividing by n rather than n - 1 gives the periodic window: n = 4 yields 0, 0.5, 1, 0.5, with sum
// 2 and sum of squares 1.5. Length 1 is set by hand, since the formula would give 0 and the scale
// built from these sums would be 0 too.
std::shared_ptr<const CachedHann> build_hann(std::size_t n) {
  auto w = std::make_shared<std::vector<double>>(n);
  if (n == 1) {
    (*w)[0] = 1.0;
  } else {
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t k = 0; k < n; ++k) {
      (*w)[k] = (1.0 - std::cos((static_cast<double>(k) * two_pi) / static_cast<double>(n))) * 0.5;
    }
  }
  double s = -0.0, s2 = -0.0;
  for (double v : *w) s += v;
  for (double v : *w) s2 += v * v;
  return std::make_shared<const CachedHann>(CachedHann{std::move(w), n, s, s2});
}

}  // namespace

// The lock is held while a missing window is built, so two threads asking for the same new length
// build it once.
std::shared_ptr<const CachedHann> shared_hann_window(std::size_t n) {
  auto& c = hann_cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(n);
  if (it != c.entries.end()) return it->second;
  auto h = build_hann(n);
  c.entries.emplace(n, h);
  return h;
}

std::shared_ptr<const fft::FftPlan> shared_fft_plan(std::size_t n) {
  auto& p = fft_planner();
  std::lock_guard lock(p.mu);
  return p.planner.plan_forward(n);
}

void welch_config_into(std::span<const double> x, double fs, const WelchConfig& cfg, WelchScratch& scratch,
                       std::vector<double>& freqs, std::vector<double>& power) {
  freqs.clear();
  power.clear();
  const std::size_t len = x.size();
  if (cfg.nperseg == 0 || len == 0) return;
  const std::size_t n = std::min(cfg.nperseg, len);
  if (constexpr const char* kLog = "tavrin_core::dsp::spectral"; cfg.nperseg > len && build_rules::warns(kLog))
    build_rules::warn(kLog, fmt::format("welch: nperseg ({}) > input length ({}); clamping", cfg.nperseg, len));
  const auto hann = shared_hann_window(n);
  const std::vector<double>& w = *hann->window;
  // Spectrum scaling divides by the squared window sum, giving power per bin; density divides by
  // fs times the sum of squares, giving power per hertz.
  const double scale = cfg.scaling == WelchScaling::Spectrum ? hann->sum * hann->sum : fs * hann->sum_sq;
  const double inv_scale = 1.0 / scale;
  std::size_t nov = cfg.noverlap ? *cfg.noverlap : n / 2;
  // The overlap stays at least one sample short of the segment, because a step of 0 would divide
  // by zero in the segment count.
  nov = std::min(nov, n - 1);
  const std::size_t step = n - nov;
  const auto plan = shared_fft_plan(n);

  const std::size_t nb = n / 2 + 1;
  scratch.power.assign(nb, 0.0);
  auto& P = scratch.power;
  const double N = static_cast<double>(n);
  // Samples past the last full segment are ignored: len 1000, n 256 and step 128 give 6 segments,
  // which end at sample 896.
  const std::size_t segments = len >= n ? (len - n) / step + 1 : 0;
  // Bins with a mirror image at negative frequency are doubled; bin 0 and, for even n, bin n/2
  // have none. Both n = 8 (5 bins) and n = 7 (4 bins) double bins 1 to 3.
  const std::size_t last_doubled = n % 2 == 0 ? n / 2 - 1 : (n - 1) / 2;

  // One segment's periodogram, doubled bins included, into row[0 .. nb).
  auto periodogram = [&](std::size_t seg, std::span<std::complex<double>> buf, double* row,
                         const double* mean = nullptr) {
    const double* s = x.data() + seg * step;
    double a = 0.0, b = 0.0;
    switch (cfg.detrend) {
      case WelchDetrend::Constant: {
        if (mean) {
          a = *mean;
          break;
        }
        double sum = -0.0;
        for (std::size_t j = 0; j < n; ++j) sum += s[j];
        a = sum / N;
        break;
      }
      // Least-squares line a + b*j, with the sums over j in closed form. For samples 1, 3, 5, 7:
      // sj = 6, d = 56 - 36 = 20, b = (34*4 - 6*16)/20 = 2, a = (16 - 6*2)/4 = 1. With n = 1, d is
      // 0 and the slope becomes 0, leaving the mean.
      case WelchDetrend::Linear: {
        double sx = -0.0, sjx = -0.0;
        for (std::size_t j = 0; j < n; ++j) sx += s[j];
        for (std::size_t j = 0; j < n; ++j) sjx += static_cast<double>(j) * s[j];
        const double sj = (N - 1.0) * N * 0.5;
        const double nsjj = ((N - 1.0) * N * (2.0 * N - 1.0) / 6.0) * N;
        const double d = nsjj - sj * sj;
        b = std::fabs(d) > 1e-12 ? (sjx * N - sj * sx) / d : 0.0;
        a = (sx - sj * b) / N;
        break;
      }
      case WelchDetrend::None: break;
    }
    if (cfg.detrend == WelchDetrend::Linear) {
      for (std::size_t j = 0; j < n; ++j) buf[j] = {(s[j] - (a + b * static_cast<double>(j))) * w[j], 0.0};
    } else if (cfg.detrend == WelchDetrend::Constant) {
      for (std::size_t j = 0; j < n; ++j) buf[j] = {(s[j] - a) * w[j], 0.0};
    } else {
      for (std::size_t j = 0; j < n; ++j) buf[j] = {s[j] * w[j], 0.0};
    }
    plan->process(buf);
    auto mag = [&](std::size_t k) { return buf[k].real() * buf[k].real() + buf[k].imag() * buf[k].imag(); };
    row[0] = mag(0);
    for (std::size_t k = 1; k <= last_doubled; ++k) row[k] = 2.0 * mag(k);
    if (n % 2 == 0 && n >= 2) row[n / 2] = mag(n / 2);
  };

  // Segments are transformed side by side, a block at a time, and their periodograms added up in
  // segment order, so the sums are the one-thread sums bit for bit.
  // Every transform runs on a 64-byte aligned buffer, so the sequential and the parallel path take
  // the same plan.
  const bool parallel = segments >= kParallelSegments && segments * n >= kParallelSamples;
  const std::size_t block = parallel ? std::min(segments, kSegmentBlock) : 1;
  scratch.fft.assign(n, {0.0, 0.0});
  const auto seq_buf = fft::aligned_span(scratch.fft, n);
  // A small table stays with its thread: a fresh one pays its page faults on every call. While the
  // pool waits, this thread may run another call's task, which then takes a table of its own.
  constexpr std::size_t kKeptRows = (std::size_t{4} << 20) / sizeof(double);
  constexpr std::size_t kKeptBuffer = std::size_t{1} << 16;
  thread_local std::vector<double> kept_rows;
  thread_local bool kept_in_use = false;
  std::vector<double> own_rows;
  const std::size_t rows_len = parallel ? block * nb : nb;
  const bool keep = rows_len <= kKeptRows && !kept_in_use;
  // The tasks capture this reference, so workers write into the calling thread's table. Naming
  // kept_rows inside a task would reach that worker's own copy instead.
  std::vector<double>& rows = keep ? kept_rows : own_rows;
  // Old values may remain; they are not read, because periodogram writes all nb entries of a row
  // before the row is added up.
  if (rows.size() < rows_len) rows.resize(rows_len);
  // Clears the flag on scope exit, exceptions included; left set, it would keep this thread off
  // its kept table in later calls.
  struct Release {
    bool on;
    ~Release() {
      if (on) kept_in_use = false;
    }
  } release{keep};
  if (keep) kept_in_use = true;
  for (std::size_t first = 0; first < segments; first += block) {
    const std::size_t count = std::min(block, segments - first);
    if (parallel) {
      // Tasks write disjoint rows, so the table needs no lock. Ranges of four or fewer are not
      // split further, but a range need not be a multiple of four, hence the single-segment loop
      // at the end.
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4), [&](const tbb::blocked_range<std::size_t>& r) {
        // Each worker keeps a buffer of a common length; a long one is its task's own.
        thread_local std::vector<std::complex<double>> kept;
        std::vector<std::complex<double>> own;
        const auto buf = fft::aligned_span(n <= kKeptBuffer ? kept : own, n);
        std::size_t i = r.begin();
        if (cfg.detrend == WelchDetrend::Constant) {
          // Four segment sums side by side: each still adds in index order, but one sum's chain of
          // dependent additions no longer stalls the next.
          for (; i + 4 <= r.end(); i += 4) {
            const double* s0 = x.data() + (first + i) * step;
            const double *s1 = s0 + step, *s2 = s1 + step, *s3 = s2 + step;
            double t[4] = {-0.0, -0.0, -0.0, -0.0};
            for (std::size_t j = 0; j < n; ++j) {
              t[0] += s0[j];
              t[1] += s1[j];
              t[2] += s2[j];
              t[3] += s3[j];
            }
            for (std::size_t k = 0; k < 4; ++k) {
              const double mean = t[k] / N;
              periodogram(first + i + k, buf, rows.data() + (i + k) * nb, &mean);
            }
          }
        }
        for (; i != r.end(); ++i) periodogram(first + i, buf, rows.data() + i * nb);
      });
    } else {
      periodogram(first, seq_buf, rows.data());
    }
    for (std::size_t i = 0; i < count; ++i) {
      const double* row = rows.data() + i * nb;
      for (std::size_t k = 0; k < nb; ++k) P[k] += row[k];
    }
  }
  freqs.resize(nb);
  power.resize(nb);
  // n is at most len, so there is at least one segment to divide by.
  const double inv_count = 1.0 / static_cast<double>(segments);
  for (std::size_t k = 0; k < nb; ++k) {
    freqs[k] = (fs / N) * static_cast<double>(k);
    power[k] = inv_count * (inv_scale * P[k]);
  }
}

std::pair<std::vector<double>, std::vector<double>> welch_config(std::span<const double> x, double fs,
                                                                 const WelchConfig& config) {
  WelchScratch scratch;
  std::vector<double> f, p;
  welch_config_into(x, fs, config, scratch, f, p);
  return {std::move(f), std::move(p)};
}

// Trapezoid rule over the bins inside [fmin, fmax], ends included, then the square root, so the
// result is an amplitude and not a power. Band edges are not interpolated: bins at 0, 1, 2, 3 Hz
// with density 2 and band 1 to 3 give an integral of 4 and a result of 2. Fewer than two bins in
// the band give 0.
static double band_integral_sqrt(std::span<const double> f, std::span<const double> p, double fmin, double fmax) {
  if (f.size() != p.size() || f.size() < 2) return 0.0;
  double integral = 0.0;
  bool have_prev = false;
  double fp = 0.0, pp = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (!(fmin <= f[i] && f[i] <= fmax)) continue;
    if (have_prev) integral += ((f[i] - fp) * (pp + p[i])) * 0.5;
    fp = f[i];
    pp = p[i];
    have_prev = true;
  }
  return std::sqrt(integral);
}

double bandpower(std::span<const double> x, double fs, double fmin, double fmax) {
  if (x.empty() || !util::valid_rate(fs)) return 0.0;
  // Two seconds of samples put bins 0.5 Hz apart: fs = 250 makes segments of 500. Shorter input
  // lowers this to its own length, and a rate under 0.5 Hz, where the floor is 0, is raised to one
  // sample.
  const std::size_t twice = util::saturating_count(std::floor(2.0 * fs));
  const std::size_t nperseg = std::max<std::size_t>(1, std::min(x.size(), twice));
  WelchConfig cfg;
  cfg.nperseg = nperseg;
  auto [f, p] = welch_config(x, fs, cfg);
  return band_integral_sqrt(f, p, fmin, fmax);
}

double bandpower_from_psd(std::span<const double> freqs, std::span<const double> psd, double fmin, double fmax) {
  return band_integral_sqrt(freqs, psd, fmin, fmax);
}

// Uneven spacing is allowed: x = 0, 1, 3 and y = 2, 4, 4 give 3 + 8 = 11. Steps where x decreases
// count with reversed sign.
double trapz(std::span<const double> y, std::span<const double> x) {
  if (y.size() != x.size() || y.size() < 2) return 0.0;
  double s = 0.0;
  for (std::size_t i = 1; i < y.size(); ++i) s += (x[i] - x[i - 1]) * ((y[i - 1] + y[i]) * 0.5);
  return s;
}

}  // namespace tavrin::dsp::spectral
