#include "viewer/signal/time_axis.hpp"

#include "tavrin/util/num.hpp"
#include "util/siphash.hpp"
#include "viewer/signal/dsp.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::viewer::signal {

using tavrin::util::saturating_u64;

namespace {
// NaN samples of the Stable sweep's empty part, over all rows, beyond those the window's own samples
// would justify (32 MiB).
constexpr std::size_t kPadBudget = std::size_t{1} << 22;
}  // namespace

std::size_t arrange_time(PreparedTraces& out, const PipelineInput& in, ViewerCaches& caches, std::size_t rows) {
  const WindowData& w = *in.window;
  const std::size_t n = w.times.size();
  out.sweep_rotation = 0;
  out.nan_prefix = 0;
  out.axis_at_stamps = false;
  std::size_t rotate = 0;
  auto& sweep = caches.sweep;
  if (in.prefs.dynamics == DynamicsMode::Stable) {
    std::size_t target = n;
    if (w.srate > 0.0) {
      target = std::max<std::size_t>(n, static_cast<std::size_t>(std::max<std::uint64_t>(
                                            saturating_u64(std::round(w.srate * in.prefs.window_sec)), 2)));
    }
    // The empty part of the sweep is as long as the claimed rate makes it, but the NaN samples that
    // stand for it are bounded by what the window holds: past the budget a few of them span it.
    const std::size_t budget = std::max(kPadBudget, rows * n) / std::max<std::size_t>(rows, 1);
    const std::size_t pad = target - n <= budget ? target - n : std::max<std::size_t>(budget, 1);
    const std::size_t count = n + pad;
    const auto breaks = time_breaks(w.times, w.srate);
    const bool placed = n > 0 && std::isfinite(w.times.front()) && std::isfinite(w.times.back()) &&
                        std::isfinite(w.end) && std::is_sorted(w.times.begin(), w.times.end());
    // The sweep writes over a full window of even samples; any other window (a gap in it, a part of
    // the window, a paused view) puts every sample at its stamp, as Flow does, the blank before the
    // first one spanned by the padding.
    const bool sweeping = n >= 2 && in.following_live && w.srate > 0.0 && target == n && breaks.empty();
    const double ws = in.prefs.window_sec;
    if (sweeping || !placed) {
      auto& axis = caches.time_axis;
      if (!axis.axis || axis.count != target || !(axis.window_sec == ws) || axis.axis->size() != count) {
        auto a = std::make_shared<std::vector<double>>(count, 0.0);
        if (target >= 2) {
          const double lead = target - n;  // the axis's own samples before the first one present
          auto at = [&](double k) { return ws * k / static_cast<double>(target - 1) - ws; };
          for (std::size_t k = 0; k < pad; ++k) (*a)[k] = at(lead * static_cast<double>(k) / static_cast<double>(pad));
          for (std::size_t k = 0; k < n; ++k) (*a)[pad + k] = at(lead + static_cast<double>(k));
        }
        axis.axis = std::move(a);
        axis.count = target;
        axis.window_sec = ws;
      }
      out.time_axis = axis.axis;
    } else {
      auto a = std::make_shared<std::vector<double>>(count, 0.0);
      const double first = std::clamp(w.times.front() - w.end, -ws, 0.0);
      for (std::size_t k = 0; k < pad; ++k)
        (*a)[k] = -ws + (first + ws) * static_cast<double>(k) / static_cast<double>(pad);
      for (std::size_t k = 0; k < n; ++k) (*a)[pad + k] = w.times[k] - w.end;
      out.time_axis = std::move(a);
      out.axis_at_stamps = true;
    }
    if (sweeping) {
      SipHasher13 sk;
      sk.write_str(in.stream_key);
      sk.write_str(in.tab);
      sk.write_f64(ws);
      const std::uint64_t skey = sk.finish();
      if (sweep.sweep_key != skey) {
        sweep = SweepState{skey, 0, w.total_samples};
      } else {
        const std::uint64_t adv = w.total_samples > sweep.total_samples ? w.total_samples - sweep.total_samples : 0;
        sweep.sweep_phase = static_cast<std::size_t>((sweep.sweep_phase + adv % n) % n);
        sweep.total_samples = w.total_samples;
        rotate = sweep.sweep_phase;
      }
      out.sweep_rotation = sweep.sweep_phase;
    } else {
      sweep = SweepState{};
    }
    out.nan_prefix = pad;
  } else {
    sweep = SweepState{};
    auto a = std::make_shared<std::vector<double>>(w.times);
    for (double& t : *a) t -= in.flow_reference_time;
    out.time_axis = std::move(a);
    out.axis_at_stamps = in.flow_reference_time == w.end;
  }
  out.line_breaks.clear();
  for (std::size_t k : time_breaks(w.times, w.srate)) out.line_breaks.push_back(out.nan_prefix + (k + rotate) % n);
  std::sort(out.line_breaks.begin(), out.line_breaks.end());
  return rotate;
}

}  // namespace plexa::viewer::signal
