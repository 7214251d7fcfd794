/*
 * Attenuates large wavelet-packet coefficients in overlapping windows of each channel and adds the
 * rebuilt windows back into a signal. atar_fixed takes its thresholds from the caller and
 * atar_adaptive derives them from the data; both optionally high-pass first, then build an
 * AtarPlan and hand it to run_atar. That runs atar_channel on the rows in parallel, sharing the
 * plan read-only while each task owns its scratch. Within a window, the spread of the leaf
 * coefficients sets one threshold, which apply_rule uses on every leaf before reconstruction.
 */
#include "tavrin/atar.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tavrin/util/buffer.hpp"
#include "tavrin/atar/threshold.hpp"
#include "tavrin/dsp/filters.hpp"
#include "tavrin/util/ascii.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::atar {

namespace {

double sgn(double w) { return std::copysign(1.0, w); }

// Edits the coefficients in place against threshold ta. LinAtten keeps values up to ta and fades
// them linearly to zero at bf * ta: with ta = 100 and bf = 2, 150 becomes 100 * (1 - 0.01 * 50) =
// 50, and -250 becomes 0.
void apply_rule(AtarMode mode, const AtarConfig& c, double ta, std::span<double> coeffs) {
  switch (mode) {
    case AtarMode::Elim:
      for (double& w : coeffs)
        if (std::fabs(w) > ta) w = 0.0;
      return;
    case AtarMode::LinAtten: {
      const double tb = c.bf * ta;
      // With no width between ta and tb the slope would divide by almost zero, so the fade becomes
      // a hard cut.
      if (std::fabs(tb - ta) < 1e-12) {
        for (double& w : coeffs)
          if (!(ta >= std::fabs(w))) w = 0.0;
        return;
      }
      const double slope = 1.0 / (tb - ta);
      for (double& w : coeffs) {
        const double a = std::fabs(w);
        if (a <= ta) continue;
        if (a > tb)
          w = 0.0;
        else
          w = (ta * sgn(w)) * (1.0 - slope * (a - ta));
      }
      return;
    }
    case AtarMode::Soft: {
      double tg = c.gf * ta;
      // tg must stay below ta, or the logarithm below gets a zero or negative argument.
      if (!(tg < ta)) tg = 0.8 * ta;
      const double lambda = std::log((ta - tg) / (ta + tg));
      // alpha makes the curve ta * tanh(alpha * w / 2) pass through (tg, tg), so it joins the
      // untouched range without a jump. For ta = 100 and tg = 80, lambda is ln(20 / 180) = -2.197
      // and alpha 0.0275; w = 80 then gives e = 0.111 and 100 * 0.889 / 1.111 = 80.
      const double alpha = (-1.0 / tg) * lambda;
      if (tg > 0.0 && std::isfinite(alpha)) {
        for (double& w : coeffs) {
          if (std::fabs(w) < tg) continue;
          // A large negative w would overflow exp to infinity and turn the quotient into NaN;
          // holding the exponent at 708 keeps it finite and the result at about -ta.
          const double t = -(w * alpha) > 709.0 ? -708.0 / alpha : w;
          const double e = std::exp(t * (-alpha));
          w = ta * ((1.0 - e) / (e + 1.0));
        }
      } else {
        // Without a usable curve, values beyond the threshold are clipped to ta with their sign
        // kept.
        for (double& w : coeffs)
          if (!(std::fabs(w) < tg) && std::fabs(w) > ta) w = ta * sgn(w);
      }
      return;
    }
  }
}

Result<std::vector<double>> maybe_highpass(std::span<const double> data, std::size_t n_channels,
                                           std::optional<double> cutoff, double fs) {
  if (!cutoff) return std::vector<double>(data.begin(), data.end());
  return dsp::filters::highpass_zero_phase(data, n_channels, *cutoff, fs);
}

}  // namespace

Result<AtarMode> parse_mode(std::string_view text) {
  // Only ASCII letters can lower-case into the accepted names.
  const std::string m = util::ascii_lower(text);
  if (m == "soft") return AtarMode::Soft;
  if (m == "elim") return AtarMode::Elim;
  if (m == "linatten" || m == "lin_atten") return AtarMode::LinAtten;
  return fail(TavrinError::invalid_parameter("Invalid opt_mode: " + std::string(text)));
}

Status AtarConfig::validate() const {
  auto bad = [](const char* m) { return fail(TavrinError::invalid_parameter(m)); };
  if (winsize == 0) return bad("winsize must be > 0");
  if (step_size == 0 || step_size > winsize) return bad("step_size must be > 0 and <= winsize");
  if (k1 >= k2) return bad("k1 must be < k2");
  if (ipr.first >= ipr.second) return bad("ipr.0 must be < ipr.1");
  if (max_level && *max_level == 0) return bad("max_level must be >= 1");
  // bf above 1 puts the end of the linear fade past ta, and gf inside (0, 1) puts the start of the
  // soft curve below it.
  if (!std::isfinite(bf) || bf <= 1.0) return bad("bf must be a finite value > 1");
  if (!std::isfinite(gf) || gf <= 0.0 || gf >= 1.0) return bad("gf must be a finite value in (0, 1)");
  return {};
}

// One window per length, kept for the life of the process; the lock covers lookup and creation, so
// concurrent callers share one copy.
std::shared_ptr<const std::vector<double>> hamming_window_cached(std::size_t n) {
  static std::mutex mu;
  static std::map<std::size_t, std::shared_ptr<const std::vector<double>>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::vector<double> w(n);
  if (n == 1) {
    w[0] = 1.0;
  } else if (n >= 2) {
    const double pi = 3.141592653589793;
    // Dividing by n, not n - 1, makes the window periodic: n = 4 gives 0.08, 0.54, 1, 0.54.
    const double d = 2.0 * pi / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.54 + 0.46 * std::cos(static_cast<double>(i) * d - pi);
  }
  auto shared = std::make_shared<const std::vector<double>>(std::move(w));
  cache.emplace(n, shared);
  return shared;
}

// The window is sized from the config member because cfg has been moved from by then, so config
// must be initialised before window.
AtarPlan::AtarPlan(AtarConfig cfg) : config(std::move(cfg)), window(hamming_window_cached(config.winsize)) {
  double s = -0.0;
  for (double v : *window) s += v;
  window_sum = s;
}

// Overlap-add over a zero-padded copy; output needs room for input.size() values. With w = 4, h =
// 2 and n = 8 the padded length is 12 and windows start at 0, 2, 4, 6 and 8, so the first and last
// samples are also covered by two windows.
Status atar_channel(const AtarPlan& plan, std::span<const double> input, std::span<double> output, AtarScratch& sc) {
  const AtarConfig& c = plan.config;
  const std::size_t w = c.winsize, h = c.step_size, n = input.size();
  if (w == 0) {
    std::copy(input.begin(), input.end(), output.begin());
    return {};
  }
  // A zero step would never advance the window loop; atar_adaptive can arrive here with one, since
  // a winsize of 1 halves to 0.
  if (h == 0) return fail(TavrinError::invalid_parameter("step_size must be > 0"));
  for (double v : input)
    if (!std::isfinite(v))
      return fail(TavrinError::invalid_parameter("input contains non-finite values (NaN or +/-inf)"));
  const std::size_t hl = w / 2, hr = w - hl, m_len = w + n;
  sc.padded.assign(m_len, 0.0);
  std::copy(input.begin(), input.end(), sc.padded.begin() + static_cast<std::ptrdiff_t>(hl));
  sc.accum.assign(m_len, 0.0);
  sc.recon.assign(w, 0.0);
  // Replaced only when the wavelet changes, so the packet's buffers carry over from row to row.
  if (!(sc.packet.wavelet == c.wavelet)) sc.packet = wavelet::WaveletPacket(c.wavelet);
  // The default depth follows the window length, not the channel length: w = 128 with a 6-tap
  // filter gives floor(log2(128 / 5)) = 4.
  const std::size_t level = c.max_level ? *c.max_level : wavelet::dwt_max_level(w, c.wavelet);
  const double q_low = std::clamp(c.ipr.first / 100.0, 0.0, 1.0);
  const double q_high = std::clamp(c.ipr.second / 100.0, 0.0, 1.0);
  const double m = -(c.beta * c.control_c), d = c.k2 + c.k2;
  const double hop = static_cast<double>(h);
  const std::vector<double>& win = *plan.window;

  for (std::size_t pin = hr; pin <= m_len - hr; pin += h) {
    const std::size_t s = pin - hr;
    if (auto st = sc.packet.decompose(std::span<const double>(sc.padded).subspan(s, w), level); !st) return st;
    // The spread is computed on a copy, leaving the coefficients in packet.storage in place for
    // the reconstruction.
    sc.gather.clear();
    for (std::size_t leaf : sc.packet.leaves) {
      const auto& node = sc.packet.nodes[leaf];
      sc.gather.insert(sc.gather.end(), sc.packet.storage.begin() + static_cast<std::ptrdiff_t>(node.offset),
                       sc.packet.storage.begin() + static_cast<std::ptrdiff_t>(node.offset + node.len));
    }
    const double r = sc.gather.size() >= 2 ? threshold::compute_ipr_in_place(sc.gather, q_low, q_high) : 0.0;
    // The threshold is k2 * exp(-beta * control_c * r / (2 * k2)), never below k1. With k1 = 10,
    // k2 = 100 and beta * control_c = 0.1, r = 200 gives 90.5, while r = 10000 gives 0.67 and is
    // raised to 10.
    double ta = c.k2 * std::exp((r * m) / d);
    if (ta < c.k1) ta = c.k1;
    for (std::size_t leaf : sc.packet.leaves) {
      const auto& node = sc.packet.nodes[leaf];
      apply_rule(c.mode, c, ta, std::span<double>(sc.packet.storage).subspan(node.offset, node.len));
    }
    if (auto st = sc.packet.reconstruct(sc.recon); !st) return st;
    for (std::size_t i = 0; i < w; ++i) sc.accum[s + i] += (sc.recon[i] * win[i]) * hop;
  }
  // Skips the left padding and undoes the window weighting: for w = 4 and h = 2 the overlapping
  // weights add to 1.08, times the hop 2 is 2.16, which equals window_sum.
  for (std::size_t i = 0; i < n; ++i) output[i] = sc.accum[hl + i] / plan.window_sum;
  return {};
}

Result<std::vector<double>> run_atar(const AtarPlan& plan, std::span<const double> data, std::size_t n_channels) {
  if (n_channels == 0) return fail(TavrinError::invalid_channel_count(0));
  if (data.empty()) return std::vector<double>{};
  if (data.size() % n_channels != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_channels));
  const std::size_t n = data.size() / n_channels;
  std::vector<double> out = util::buffer::zeros(data.size());
  // Only a hint to stop early, so relaxed loads suffice; the error itself is guarded by the mutex
  // and read after parallel_for has joined.
  std::atomic<bool> failed{false};
  std::mutex err_mu;
  std::size_t err_row = n_channels;
  std::optional<TavrinError> err;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_channels, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    if (failed.load(std::memory_order_relaxed)) return;
    AtarScratch scratch(plan.config.wavelet);
    for (std::size_t row = r.begin(); row < r.end(); ++row) {
      if (failed.load(std::memory_order_relaxed)) return;
      auto st = atar_channel(plan, data.subspan(row * n, n), std::span<double>(out).subspan(row * n, n), scratch);
      if (!st) {
        std::lock_guard lock(err_mu);
        // Among the rows that did fail, the lowest one's error is reported.
        if (row < err_row) err_row = row, err = st.error();
        failed = true;
        return;
      }
    }
  });
  if (err) return fail(*err);
  return out;
}

Result<std::vector<double>> atar_fixed(std::span<const double> data, std::size_t n_channels, const AtarArgs& a) {
  // Filtering comes first, so its errors win over a bad mode, wavelet or configuration.
  auto block = maybe_highpass(data, n_channels, a.hp_cutoff, a.fs);
  if (!block) return fail(block.error());
  auto mode = parse_mode(a.opt_mode);
  if (!mode) return fail(mode.error());
  auto wv = wavelet::Wavelet::from_name(a.wavelet);
  if (!wv) return fail(wv.error());
  AtarConfig cfg;
  cfg.max_level = a.max_level;
  cfg.winsize = a.winsize;
  cfg.step_size = a.winsize / 2;
  cfg.beta = a.beta;
  cfg.k1 = a.k1;
  cfg.k2 = a.k2;
  cfg.ipr = a.ipr;
  cfg.control_c = a.control_c;
  cfg.bf = a.bf;
  cfg.gf = a.gf;
  cfg.wavelet = *wv;
  cfg.mode = *mode;
  if (auto st = cfg.validate(); !st) return fail(st.error());
  return run_atar(AtarPlan(cfg), *block, n_channels);
}

Result<std::vector<double>> atar_adaptive(std::span<const double> data, std::size_t n_channels, double fs,
                                          std::string_view mode_text, std::optional<std::size_t> winsize,
                                          std::optional<double> hp_cutoff) {
  // A non-finite rate would size the window from infinity.
  if (std::isnan(fs) || std::isinf(fs)) return fail(TavrinError::invalid_sampling_rate(fs));
  auto block = maybe_highpass(data, n_channels, hp_cutoff, fs);
  if (!block) return fail(block.error());
  auto mode = parse_mode(mode_text);
  if (!mode) return fail(mode.error());
  AtarConfig cfg;
  cfg.mode = *mode;
  const std::vector<double>& x = *block;
  if (!x.empty()) {
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mean = sum / static_cast<double>(x.size());
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    // Sample standard deviation over all channels pooled, so every row shares the same thresholds:
    // values 1, 2, 3 give k1 = 1 and k2 = 2.
    cfg.k1 = std::sqrt(ss / (static_cast<double>(x.size()) - 1.0));
    cfg.k2 = cfg.k1 + cfg.k1;
  }
  if (fs > 0.0) {
    // Three seconds of samples with half overlap: 250 Hz gives 750 and 375. A rate of zero or less
    // keeps the configuration's defaults.
    cfg.winsize = util::saturating_count(std::floor(3.0 * fs));
    cfg.step_size = cfg.winsize / 2;
  }
  // Applied last, so an explicit window size overrides the one derived from the rate.
  if (winsize) {
    cfg.winsize = *winsize;
    cfg.step_size = *winsize / 2;
  }
  return run_atar(AtarPlan(cfg), x, n_channels);
}

}  // namespace tavrin::atar
