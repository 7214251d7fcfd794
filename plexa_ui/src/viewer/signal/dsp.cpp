/*
 * Numerical helpers for displayed traces: building a filter cascade, cleaning with padded edges,
 * extending a run by linear prediction, finding jumps in time stamps, and small steps for scaling
 * and placing samples. The functions keep no state between calls, so they have no required order;
 * working memory is local or, for the quantile, lent by the caller. Steps that can fail report it
 * through an empty optional or false, leaving the caller to choose a fallback.
 */
#include "viewer/signal/dsp.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace plexa::viewer::signal {

using tavrin::filter::Biquad;
using tavrin::filter::FilterBuilder;
using tavrin::filter::FilterType;
using tavrin::filter::OnlineFilter;

// The sections run as one cascade: high-pass, low-pass, notch. A band that fails to build returns
// before the notch is considered, so no partial filter comes out. A notch outside (0, Nyquist) is
// merely skipped, which gives nullopt only when there is no band either.
std::optional<OnlineFilter> build_causal_template(std::optional<std::pair<double, double>> band, bool notch_enabled,
                                                  double srate, double notch_freq) {
  std::vector<Biquad> sections;
  if (band) {
    auto hp = FilterBuilder(FilterType::HighPass, 4, srate, band->first).build();
    if (!hp) return std::nullopt;
    auto lp = FilterBuilder(FilterType::LowPass, 8, srate, band->second).build();
    if (!lp) return std::nullopt;
    sections = std::move(hp->sections);
    sections.insert(sections.end(), lp->sections.begin(), lp->sections.end());
  }
  if (notch_enabled && notch_freq > 0.0 && notch_freq < srate * 0.5) {
    const double w0 = notch_freq * (2.0 * std::numbers::pi) / srate;
    // sin(w0) / (2 Q) with Q = 30. For 50 Hz at 250 Hz, w0 is about 1.257 and alpha about 0.0159.
    // Dividing every coefficient by 1 + alpha makes the leading denominator coefficient 1 and
    // keeps the gain at DC at 1.
    const double alpha = std::sin(w0) / 60.0;
    Biquad n;
    n.b0 = n.b2 = 1.0 / (1.0 + alpha);
    n.b1 = n.a1 = -2.0 * std::cos(w0) / (1.0 + alpha);
    n.a2 = (1.0 - alpha) / (1.0 + alpha);
    sections.push_back(n);
  }
  if (sections.empty()) return std::nullopt;
  return OnlineFilter(std::move(sections), FilterType::BandPass);
}

std::optional<std::vector<double>> atar_edge_padded(std::span<const double> x, const tavrin::atar::AtarConfig& config) {
  const std::size_t n = x.size();
  if (n == 0) return std::vector<double>{};
  // The reflection leaves out the edge sample itself, so at most n - 1 samples exist to mirror.
  // With n = 5 and winsize 8, pad is 4: x[4]..x[1] go in front and x[3]..x[0] behind. A single
  // sample gets no padding.
  const std::size_t pad = std::min(n - 1, config.winsize / 2);
  std::vector<double> padded;
  padded.reserve(n + 2 * pad);
  for (std::size_t i = pad; i >= 1; --i) padded.push_back(x[i]);
  padded.insert(padded.end(), x.begin(), x.end());
  for (std::size_t i = 0; i < pad; ++i) padded.push_back(x[n - 2 - i]);
  tavrin::atar::AtarPlan plan(config);
  tavrin::atar::AtarScratch scratch(config.wavelet);
  std::vector<double> out(padded.size());
  if (!tavrin::atar::atar_channel(plan, padded, out, scratch)) return std::nullopt;
  return std::vector<double>(out.begin() + static_cast<std::ptrdiff_t>(pad),
                             out.begin() + static_cast<std::ptrdiff_t>(pad + n));
}

bool extend_by_prediction(std::vector<double>& x, std::size_t fit, std::size_t count) {
  constexpr std::size_t kOrder = 32;
  fit = std::min(fit, x.size());
  if (count == 0) return true;
  if (fit < 8) return false;
  // Four samples or more per coefficient: fit = 20 gives order 5, and 128 or more reach the cap of
  // 32.
  const std::size_t order = std::min(kOrder, fit / 4);
  const auto seg = std::span<const double>(x).last(fit);
  double mean = 0.0;
  for (double v : seg) mean += v;
  mean /= static_cast<double>(fit);
  std::vector<double> f(fit), b(fit);
  double energy = 0.0;
  for (std::size_t i = 0; i < fit; ++i) {
    f[i] = b[i] = seg[i] - mean;
    energy += f[i] * f[i];
  }
  // One NaN or infinity in the fitted samples makes the energy non-finite, so this sum checks them
  // all.
  if (!std::isfinite(energy)) return false;
  std::vector<double> a{1.0}, prev;
  const double floor = energy * 1e-14;
  // Stops once almost nothing is left to predict. A run of equal values keeps a = {1}, and the
  // continuation is then just the mean.
  for (std::size_t m = 0; m < order && energy > floor; ++m) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = m + 1; i < fit; ++i) {
      num += f[i] * b[i - 1];
      den += f[i] * f[i] + b[i - 1] * b[i - 1];
    }
    if (!(den > 0.0)) break;
    // In exact arithmetic the ratio already lies in [-1, 1]; the clamp absorbs rounding.
    const double k = std::clamp(-2.0 * num / den, -1.0, 1.0);
    prev = a;
    prev.push_back(0.0);
    a.push_back(0.0);
    // Levinson update, reading the old coefficients from prev. From a = {1}, k = -0.9 gives {1,
    // -0.9}: the next deviation from the mean is 0.9 times the last.
    for (std::size_t j = 1; j < a.size(); ++j) a[j] = prev[j] + k * prev[a.size() - 1 - j];
    // Errors of the next stage, from the last sample backwards so each b[i - 1] is still this stage's.
    for (std::size_t i = fit - 1; i > m; --i) {
      const double fi = f[i], bi = b[i - 1];
      f[i] = fi + k * bi;
      b[i] = bi + k * fi;
    }
    energy *= 1.0 - k * k;
  }
  const std::size_t q = a.size() - 1;
  const std::size_t start = x.size();
  x.reserve(start + count);
  for (std::size_t n = 0; n < count; ++n) {
    double v = 0.0;
    const std::size_t at = x.size();
    // Later predictions build on earlier ones, since x grows with each step.
    for (std::size_t j = 1; j <= q && j <= at; ++j) v -= a[j] * (x[at - j] - mean);
    x.push_back(v + mean);
  }
  if (!std::all_of(x.begin() + static_cast<std::ptrdiff_t>(start), x.end(),
                   [](double v) { return std::isfinite(v); })) {
    x.resize(start);
    return false;
  }
  return true;
}

bool is_time_gap(double step, double srate) {
  const double period = srate > 0.0 ? 1.0 / srate : 0.0;
  // The quarter second decides above 40 Hz, ten periods below: 1 s at 10 Hz. Backward steps are
  // not gaps.
  return step > std::max(10.0 * period, 0.25);
}

std::vector<std::size_t> time_breaks(std::span<const double> times, double srate) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i < times.size(); ++i)
    if (is_time_gap(times[i] - times[i - 1], srate)) out.push_back(i);
  return out;
}

double unit_scale(std::string_view unit) {
  std::string u = util::ascii_lower(util::trim(unit));
  if (u.find("micro") != std::string::npos || u.find("uv") != std::string::npos) return 1e-6;
  if (u.find("milliv") != std::string::npos) return 1e-3;
  if (u == "mv") return 1e-3;
  return 1.0;
}

double quantile_linear(std::span<const double> samples, std::vector<double>& scratch, double q) {
  if (q < 0.0) q = 0.0;
  if (q > 1.0) q = 1.0;
  // The ends are the smallest and largest finite sample: one pass, no copy (the default
  // sensitivity asks for exactly these).
  std::size_t n = 0;
  double lo_v = std::numeric_limits<double>::infinity(), hi_v = -lo_v;
  for (double v : samples)
    if (std::isfinite(v)) {
      ++n;
      lo_v = std::min(lo_v, v);
      hi_v = std::max(hi_v, v);
    }
  if (n == 0) return 0.0;
  const double pos = q * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  if (lo == hi && lo == 0) return lo_v;
  if (lo == hi && lo == n - 1) return hi_v;
  scratch.clear();
  for (double v : samples)
    if (std::isfinite(v)) scratch.push_back(v);
  // Everything after position lo is now no smaller than it, so the minimum of that tail is the
  // next order statistic. For {4, 1, 3, 2} and q = 0.25, pos is 0.75 and the result 0.25 * 1 +
  // 0.75 * 2 = 1.75.
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(lo), scratch.end());
  const double v = scratch[lo];
  if (lo == hi) return v;
  double next = std::numeric_limits<double>::infinity();
  for (std::size_t i = lo + 1; i < n; ++i) next = std::min(next, scratch[i]);
  if (!std::isfinite(next)) return v;
  const double frac = pos - static_cast<double>(lo);
  return (1.0 - frac) * v + frac * next;
}

void rotate_traces_right(std::vector<ChannelTrace>& traces, std::size_t n) {
  if (n == 0) return;
  for (auto& t : traces) {
    const std::size_t len = t.samples.size();
    if (len == 0) continue;
    // Sample i moves to (i + n) mod len: n = 7 on five samples turns a b c d e into d e a b c.
    const std::size_t k = n % len;
    if (k != 0) std::rotate(t.samples.begin(), t.samples.end() - static_cast<std::ptrdiff_t>(k), t.samples.end());
  }
}

void left_pad_nan(std::vector<double>& samples, std::size_t n) {
  if (n == 0) return;
  samples.insert(samples.begin(), n, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace plexa::viewer::signal
