/*
 * Runs exponential smoothers and zero-phase IIR filters over multi-channel blocks. A block stores
 * its n channels one after another with L = size / n samples each, so channel c starts at c * L.
 * The exponential filters are written for one channel and spread over the rows by per_row, while
 * the high-pass and notch functions design coefficients first and then filter a copy of the data
 * in both directions. Inputs stay unmodified, and an error in one channel fails the whole block.
 */
#include "tavrin/dsp/filters.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>

#include "dsp/rows.hpp"
#include "tavrin/util/buffer.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::dsp::filters {

namespace {

Status check_alpha(double alpha) {
  // Written as a negated range test so that NaN is refused as well.
  if (!(alpha > 0.0 && alpha <= 1.0)) return fail(TavrinError::invalid_parameter("alpha must be in (0, 1]"));
  return {};
}

using RowFn = Result<std::vector<double>> (*)(std::span<const double>, double);

// Callers must have ruled out n = 0 and a size that n does not divide. With several failing rows,
// the error recorded first is the one returned.
Result<Block> per_row(std::span<const double> block, std::size_t n, double alpha, RowFn fn) {
  Block out = util::buffer::zeros(block.size());
  const std::size_t L = block.size() / n;
  std::mutex mu;
  std::optional<TavrinError> err;
  rows::for_each(n, n > rows::kParallelAbove, [&](std::size_t c) {
    auto r = fn(block.subspan(c * L, L), alpha);
    if (!r) {
      std::lock_guard lock(mu);
      if (!err) err = r.error();
      return;
    }
    // Needs no lock, since the rows write to disjoint ranges of out.
    std::copy(r->begin(), r->end(), out.begin() + static_cast<std::ptrdiff_t>(c * L));
  });
  if (err) return fail(*err);
  return out;
}

}  // namespace

// The first sample seeds the average, so there is no ramp up from zero. With alpha 0.25 and input
// 4, 8 the second output is 0.75 * 4 + 0.25 * 8 = 5.
Result<std::vector<double>> ema(std::span<const double> x, double alpha) {
  if (auto s = check_alpha(alpha); !s) return fail(s.error());
  std::vector<double> y(x.size());
  if (x.empty()) return y;
  const double c = 1.0 - alpha;
  y[0] = x[0];
  for (std::size_t i = 1; i < x.size(); ++i) y[i] = c * y[i - 1] + alpha * x[i];
  return y;
}

Result<std::vector<double>> ewmd(std::span<const double> x, double alpha) {
  if (auto s = check_alpha(alpha); !s) return fail(s.error());
  std::vector<double> y(x.size());
  if (x.empty()) return y;
  const double c = 1.0 - alpha;
  double m = x[0];
  // Gives 0 for a finite first sample, but NaN for NaN or infinity.
  y[0] = x[0] - x[0];
  for (std::size_t i = 1; i < x.size(); ++i) {
    // The mean takes in the current sample before it is subtracted: for 4, 8 and alpha 0.25, m is
    // 5 and the output 3.
    m = c * m + alpha * x[i];
    y[i] = x[i] - m;
  }
  return y;
}

Result<std::vector<double>> ewms(std::span<const double> x, double alpha) {
  if (auto s = check_alpha(alpha); !s) return fail(s.error());
  std::vector<double> y(x.size());
  if (x.empty()) return y;
  const double c = 1.0 - alpha;
  double m = x[0], v = 0.0;
  y[0] = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    m = c * m + alpha * x[i];
    // The variance uses the mean just updated. For 4, 8 and alpha 0.25, m = 5 and v = 0.25 * 9 =
    // 2.25, so the output is about 3 / 1.5 = 2.
    v = c * v + alpha * (x[i] - m) * (x[i] - m);
    // The small term avoids 0 / 0 on a constant signal, which yields 0.
    y[i] = (x[i] - m) / (std::sqrt(v) + 1e-9);
  }
  return y;
}

Result<Block> ema_channels(std::span<const double> block, std::size_t n, double alpha) {
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  // An empty block succeeds before alpha is looked at.
  if (block.empty()) return Block{};
  if (block.size() % n != 0) return fail(TavrinError::dimension_mismatch(block.size(), n));
  return per_row(block, n, alpha, &ema);
}

// Unlike ema_channels, a channel count of 0 is accepted and treated like 1: the block goes to fn
// as a single row.
static Result<Block> whole_or_rows(std::span<const double> block, std::size_t n, double alpha, RowFn fn) {
  if (n < 2) return fn(block, alpha);
  if (block.empty()) return Block{};
  if (block.size() % n != 0) return fail(TavrinError::dimension_mismatch(block.size(), n));
  return per_row(block, n, alpha, fn);
}

Result<Block> ewmd_channels(std::span<const double> block, std::size_t n, double alpha) {
  return whole_or_rows(block, n, alpha, &ewmd);
}

Result<Block> ewms_channels(std::span<const double> block, std::size_t n, double alpha) {
  return whole_or_rows(block, n, alpha, &ewms);
}

// Puts a pair of zeros on the unit circle at f0, with q setting how narrow the notch is. For fs =
// 200, f0 = 50 and q = 0.5, w0 is pi / 2 and alpha 1, which gives b = 0.5, 0, 0.5 and a1 = a2 = 0
// up to rounding.
Result<filter::Biquad> NotchFilter::design() const {
  const double ny = fs * 0.5;
  if (f0 <= 0.0 || f0 >= ny) {
    return fail(TavrinError::invalid_parameter(
        "f0 " + util::format_float(f0) + " must be between 0 and Nyquist (fs/2 = " + util::format_float(ny) + ")"));
  }
  if (q <= 0.0) return fail(TavrinError::invalid_parameter("q must be > 0"));
  const double w0 = (f0 * (2.0 * std::numbers::pi)) / fs;
  const double s = std::sin(w0), c = std::cos(w0);
  const double alpha = s / (q + q);
  const double a0 = alpha + 1.0;
  filter::Biquad bq;
  bq.b0 = 1.0 / a0;
  bq.b2 = bq.b0;
  bq.b1 = (c * -2.0) / a0;
  bq.a1 = bq.b1;
  bq.a2 = (1.0 - alpha) / a0;
  // NaN parameters slip through the comparisons above and are caught here.
  for (double v : {bq.b0, bq.b1, bq.b2, bq.a1, bq.a2}) {
    if (!std::isfinite(v)) return fail(TavrinError::invalid_parameter("Biquad coefficients must all be finite"));
  }
  return bq;
}

Result<Block> filtfilt_channels(std::span<const double> block, std::size_t n, const filter::OnlineFilter& f) {
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  if (block.empty()) return Block{};
  if (block.size() % n != 0) return fail(TavrinError::dimension_mismatch(block.size(), n));
  Block out = util::buffer::copy_of(block);
  filter::MultiChannelFilter mc(f, n);
  const std::size_t L = block.size() / n;
  std::vector<std::span<double>> rows;
  rows.reserve(n);
  // The spans point into out, so out must not be resized while they are in use; filtering happens
  // in place.
  for (std::size_t c = 0; c < n; ++c) rows.emplace_back(out.data() + c * L, L);
  if (n > rows::kParallelAbove) {
    if (auto s = mc.filtfilt_batch(std::span<const std::span<double>>(rows)); !s) return fail(s.error());
  } else {
    for (std::size_t c = 0; c < n; ++c) filter::MultiChannelFilter::filtfilt_channel(mc.states[c], *mc.coeffs, rows[c]);
  }
  return out;
}

static Result<filter::OnlineFilter> highpass2(double cutoff, double fs) {
  return filter::FilterBuilder(filter::FilterType::HighPass, 2, fs, cutoff).build();
}

Result<Block> highpass_zero_phase(std::span<const double> block, std::size_t n, double cutoff, double fs) {
  // The design comes first, so a bad cutoff is reported even for an empty block.
  auto f = highpass2(cutoff, fs);
  if (!f) return fail(f.error());
  return filtfilt_channels(block, n, *f);
}

Result<std::vector<double>> highpass_channel_job(std::span<const double> channel, double cutoff, double fs) {
  std::vector<double> y(channel.begin(), channel.end());
  // Such short channels come back unchanged, before cutoff and fs are checked.
  if (channel.size() <= 3) return y;
  // Each call builds its own filter, so parallel jobs share no filter state.
  auto f = highpass2(cutoff, fs);
  if (!f) return fail(f.error());
  f->filtfilt(y);
  return y;
}

Result<Block> highpass_filtfilt(std::span<const double> block, std::size_t n, double cutoff, double fs) {
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  if (block.empty()) return Block{};
  if (block.size() % n != 0) return fail(TavrinError::dimension_mismatch(block.size(), n));
  const std::size_t L = block.size() / n;
  Block out = util::buffer::zeros(block.size());
  std::mutex mu;
  std::optional<TavrinError> err;
  std::atomic<bool> stop{false};
  rows::for_each(n, true, [&](std::size_t c) {
    // The flag merely saves work after a failure, so relaxed order is enough; the error itself is
    // guarded by mu.
    if (stop.load(std::memory_order_relaxed)) return;
    auto r = highpass_channel_job(block.subspan(c * L, L), cutoff, fs);
    if (!r) {
      std::lock_guard lock(mu);
      if (!err) err = r.error();
      stop = true;
      return;
    }
    std::copy(r->begin(), r->end(), out.begin() + static_cast<std::ptrdiff_t>(c * L));
  });
  if (err) return fail(*err);
  return out;
}

Result<Block> notch_filtfilt(std::span<const double> block, std::size_t n, double f0, double fs, double q) {
  auto bq = NotchFilter{f0, fs, q}.design();
  if (!bq) return fail(bq.error());
  const filter::OnlineFilter f({*bq}, filter::FilterType::BandStop);
  return filtfilt_channels(block, n, f);
}

}  // namespace tavrin::dsp::filters
