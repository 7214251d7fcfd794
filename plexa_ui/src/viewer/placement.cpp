#include "viewer/placement.hpp"

#include "util/siphash.hpp"
#include "viewer/rate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace plexa::viewer::windowing {

using util::SipHasher13;

namespace {

void place(Placement& p, const state::SampleColumn& ts, double srate) {
  const std::size_t n = ts.size();
  p.times.assign(n, 0.0);
  p.stretches.clear();
  p.shifts.clear();
  double rate = srate > 0.0 ? srate : stamp_rate(ts, n, srate).value_or(1.0);
  if (auto shown = stamp_rate(ts, n, srate); shown && std::abs(*shown - rate) > kRateTolerance * rate) rate = *shown;
  const double period = 1.0 / rate;
  p.period = period;
  std::size_t first_finite = 0;
  while (first_finite < n && !std::isfinite(ts[first_finite])) ++first_finite;
  double offset = 0.0;
  const double start = first_finite < n ? ts[first_finite] - static_cast<double>(first_finite) * period : 0.0;
  bool in_nan = false;
  std::size_t last_jump = n;
  double anchor_t = start;
  std::size_t anchor_i = 0;
  auto open_shift = [&](double lo) { p.shifts.push_back({lo, lo, offset}); };
  // The latest stamp from each sample on.
  std::vector<double> later(n + 1, -std::numeric_limits<double>::infinity());
  for (std::size_t i = n; i-- > 0;) later[i] = std::isfinite(ts[i]) ? std::max(later[i + 1], ts[i]) : later[i + 1];
  for (std::size_t i = 0; i < n; ++i) {
    const double raw = ts[i];
    const double prev = i > 0 ? p.times[i - 1] : start - period;
    if (!std::isfinite(raw)) {
      if (!in_nan) p.stretches.push_back({true, i, 0, 0.0});
      ++p.stretches.back().count;
      in_nan = true;
      // Counted from the last sample with a stamp, not summed step by step.
      p.times[i] = anchor_t + static_cast<double>(i - anchor_i) * period;
      continue;
    }
    double t = raw + offset;
    if (p.shifts.empty()) open_shift(raw);
    // A repeat runs on through the sample stamped as where it is drawn.
    const bool repeating = i > 0 && i == last_jump + 1 && !p.stretches.empty() && p.stretches.back().repeat;
    if (t < prev || (repeating && t == prev)) {
      // Stamps that come back past what came before (a chunk written twice, a clock set back a
      // little) repeat a stretch already placed: they are drawn where it ends, taking no room, and
      // what follows them stands at its own stamps. Stamps that never come back (a clock restarted)
      // follow what came before, moved by the jump.
      const bool repeat = later[i] + offset > prev;
      // After stamps that are not numbers, a little back is only their placing: no jump of its own;
      // stamps that go back step after step are one stretch.
      if (!in_nan && i > 0) {
        auto* back = p.stretches.empty() ? nullptr : &p.stretches.back();
        if (back && !back->not_numbers && i == last_jump + 1 && back->repeat == repeat) {
          if (repeat) {
            back->jump = std::max(back->jump, prev - t);
            ++back->count;
          } else {
            back->jump += prev - t;
          }
        } else {
          p.stretches.push_back({false, i, repeat ? std::size_t{1} : 0, prev - t, repeat});
        }
        last_jump = i;
      }
      if (repeat) {
        t = prev;
      } else {
        offset += prev + period - t;
        t = prev + period;
        open_shift(raw);
      }
    }
    in_nan = false;
    p.times[i] = t;
    anchor_t = t;
    anchor_i = i;
    p.shifts.back().hi = std::max(p.shifts.back().hi, raw);
  }
  // A jump back that is no repeat moves everything after it: its stretch runs to the next problem or the end.
  for (std::size_t k = 0; k < p.stretches.size(); ++k) {
    auto& st = p.stretches[k];
    if (st.not_numbers || st.repeat) continue;
    st.count = (k + 1 < p.stretches.size() ? p.stretches[k + 1].from : n) - st.from;
  }
}

// Bits of the stamps at a few places, so that another buffer under the same key is not taken for it.
std::uint64_t stamp_print(const state::SampleColumn& ts, std::size_t upto) {
  SipHasher13 h;
  h.write_u64(upto);
  for (std::size_t k = 0; k < 16 && upto > 0; ++k) h.write_f64(ts[(upto - 1) * k / 15]);
  return h.finish();
}

}  // namespace

// Kept per stream while its buffer only grows at the end.
const Placement* placement_for(const std::string& key, const state::SignalBuffer& buf) {
  static std::map<std::string, Placement> cache;
  if (cache.size() > 64) cache.clear();
  Placement& p = cache[key];
  const auto& ts = buf.timestamps;
  const std::size_t n = ts.size();
  const std::uint64_t total = buf.total_samples;
  if (p.revision == buf.revision && p.total == total && p.size == n && p.print == stamp_print(ts, n))
    return p.ordered ? nullptr : &p;
  // Samples appended since, with none dropped from the front: only they need looking at.
  const bool grew = p.ordered && p.size > 0 && total >= p.total && n >= p.size && total - p.total == n - p.size &&
                    p.print == stamp_print(ts, p.size);
  std::size_t from = grew ? p.size : 0;
  bool ordered = true;
  for (std::size_t i = from; i < n; ++i)
    if (!std::isfinite(ts[i]) || (i > 0 && ts[i] < ts[i - 1])) {
      ordered = false;
      break;
    }
  p.revision = buf.revision;
  p.total = total;
  p.size = n;
  p.ordered = ordered;
  p.print = stamp_print(ts, n);
  if (ordered) {
    p.times.clear();
    p.times.shrink_to_fit();
    p.stretches.clear();
    p.shifts.clear();
    return nullptr;
  }
  place(p, ts, buf.sampling_rate);
  return &p;
}

// Where a stamp time lies once placed, or none for a time no kept run of stamps holds.
std::optional<double> placed_time(const Placement& p, double t) {
  for (const auto& s : p.shifts)
    if (s.lo <= t && t <= s.hi) return t + s.by;
  return std::nullopt;
}

namespace {
// "00:20" of a placed time from the start.
std::string clock_of(double seconds) {
  const long long s = std::llround(std::clamp(seconds, 0.0, 1e12));
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}
}  // namespace

// What is wrong with the stamps of the samples [from, to), named by where and how long.
std::optional<std::string> stamp_problem(const Placement& p, std::size_t from, std::size_t to) {
  const double period = p.period;
  constexpr std::size_t kMostNamed = 3;
  std::size_t named = 0;
  std::string out;
  for (const auto& st : p.stretches) {
    if (st.from >= to || st.from + st.count <= from) continue;
    const double at = p.times[st.from] - p.times.front();
    if (!out.empty()) out += " ";
    if (st.not_numbers)
      out += fmt::format(
          "Time stamps of this stream are not numbers from {} for {:.1f} s ({} samples): they are "
          "shown in recorded order at its sampling rate.",
          clock_of(at), static_cast<double>(st.count) * period, st.count);
    else if (st.repeat)
      out += fmt::format(
          "Time stamps of this stream go back {:.1f} s at {}: the {:.1f} s stamped again are drawn there, "
          "in recorded order.",
          st.jump, clock_of(at), static_cast<double>(st.count) * period);
    else
      out += fmt::format(
          "Time stamps of this stream go back {:.1f} s at {}: the {:.1f} s after are shown behind "
          "what came before, in recorded order.",
          st.jump, clock_of(at), static_cast<double>(st.count) * period);
    // A line the header can hold: the rest are counted.
    if (++named == kMostNamed) {
      std::size_t more = 0;
      for (const auto& o : p.stretches)
        if (&o > &st && o.from < to && o.from + o.count > from) ++more;
      if (more > 0) out += fmt::format(" And {} more such stretches in this window.", more);
      break;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::pair<double, double>> placed_span(const state::AppState& st, const std::string& stream_key) {
  auto it = st.live.signal_buffers.find(stream_key);
  if (it == st.live.signal_buffers.end() || it->second.timestamps.empty()) return std::nullopt;
  const Placement* p = placement_for(stream_key, it->second);
  if (!p || p->times.empty()) return std::nullopt;
  return std::pair{p->times.front(), p->times.back()};
}

}  // namespace plexa::viewer::windowing

namespace plexa::viewer::windowing {
std::size_t repeated_within(const Placement& p, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (const auto& st : p.stretches)
    if (st.repeat && st.from < to && st.from + st.count > from)
      n += std::min(to, st.from + st.count) - std::max(from, st.from);
  return n;
}
}  // namespace plexa::viewer::windowing
