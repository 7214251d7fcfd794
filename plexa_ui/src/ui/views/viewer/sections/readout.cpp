/*
 * Turns view state and sample data into what the viewer reads out: the sample under the cursor,
 * marker positions, clock and status texts, transport moves and minimap geometry. cursor_sample
 * goes from a plot position to a sample and cursor_label words the result, while marker_x goes the
 * other way, from a time to a drawn x. Both must undo or apply the same layout, in which blank
 * padding comes first and the samples follow, rotated by the sweep. Time stamps may be NaN, and
 * the clock texts then show a placeholder.
 */
#include "ui/views/viewer/sections/readout.hpp"

#include "viewer/signal/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace plexa::ui::views::viewer::sections::readout {

namespace {
// Seconds a clock can show: a time stamp that is not a number (a hostile file's) has none, and no
// cast of it to an integer is made. Negative spans count as 0; huge ones stop at about 30000 years.
std::optional<double> clock_span(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  return std::clamp(seconds, 0.0, 1e12);
}
constexpr const char* kNoClock = "--:--";

// "MM:SS" of a clamped span, with `decimals` fraction digits of the second (rounded as a whole).
std::string clock_ticks(double span, int decimals) {
  const long long scale = decimals == 0 ? 1 : decimals == 1 ? 10 : 100;
  // Rounding in the smallest shown unit before splitting carries into the minutes: 59.96 with one
  // decimal becomes 600 tenths and reads 01:00.0, not 00:60.0.
  const long long units = std::llround(span * static_cast<double>(scale));
  const long long per_minute = 60 * scale;
  const long long minutes = units / per_minute, rest = units % per_minute;
  if (decimals == 0) return fmt::format("{:02}:{:02}", minutes, rest);
  return fmt::format("{:02}:{:02}.{:0{}}", minutes, rest / scale, rest % scale, decimals);
}
}  // namespace

// Uses the drawn x values when the axis is sorted and matches the sample count plus padding;
// otherwise it assumes even spacing, with or without padding. A result without an index means the
// cursor is over no usable sample, and its time is then the one interpolated across the window.
CursorSample cursor_sample(double fraction, std::size_t n, std::size_t pad, std::size_t sweep, double end,
                           double window_sec, const std::vector<double>& times, const std::vector<double>* axis,
                           double srate) {
  double a = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  CursorSample cs;
  cs.time = end - window_sec + a * window_sec;
  // Through the x of every drawn point: the blank padding may be compressed and the samples placed
  // by their stamps, so no even spacing can be assumed.
  if (axis && n > 0 && axis->size() == n + pad && std::is_sorted(axis->begin(), axis->end())) {
    // The axis counts seconds back from the window's end, so the fraction 0 to 1 maps to
    // -window_sec to 0.
    const double x = a * window_sec - window_sec;
    auto it = std::lower_bound(axis->begin(), axis->end(), x);
    std::size_t k = static_cast<std::size_t>(it - axis->begin());
    // Picks the nearer neighbour, the earlier one on a tie. Past the last point it steps back, and
    // that test comes first so the end iterator is not read.
    if (k == axis->size() || (k > 0 && x - (*axis)[k - 1] <= *it - x)) --k;
    if (k < pad) return cs;
    // A gap's length from the nearest drawn sample (inside a dropout, after the last sample) the
    // cursor is over no sample: it reads its own time.
    if (srate > 0.0 && plexa::viewer::signal::is_time_gap(std::abs(x - (*axis)[k]), srate)) return cs;
    // So is one between the two samples beside a dropout.
    const std::size_t lo = x < (*axis)[k] && k > pad ? k - 1 : k;
    // An unrotated sweep is required because only then are neighbours on screen also neighbours in
    // time, with sample lo - pad in slot lo. The step back above needs k > pad, so lo - pad cannot
    // wrap.
    if (srate > 0.0 && sweep % n == 0 && lo + 1 < axis->size() && (*axis)[lo] < x && x < (*axis)[lo + 1] &&
        lo + 1 - pad < times.size() && plexa::viewer::signal::is_time_gap(times[lo + 1 - pad] - times[lo - pad], srate))
      return cs;
    // Undoes the rotation: with n = 10, pad = 2 and sweep = 3, slot 4 holds sample (2 + 10 - 3) %
    // 10 = 9. Adding n first keeps the unsigned subtraction from wrapping.
    const std::size_t i = (k - pad + n - sweep % n) % n;
    if (i < times.size()) {
      cs.index = i;
      cs.time = times[i];
    }
    return cs;
  }
  if (pad > 0) {
    // Slots count padding and samples alike: with n = 90 and pad = 11, a fraction of 0.5 lands on
    // slot 50, which is sample 39.
    auto k = static_cast<long long>(std::llround(a * static_cast<double>(n + pad - 1)));
    if (k < static_cast<long long>(pad)) return cs;
    std::size_t i = static_cast<std::size_t>(k) - pad;
    if (i < n && i < times.size()) {
      cs.index = i;
      cs.time = times[i];
    }
    return cs;
  }
  if (n == 0) return cs;
  auto m = static_cast<std::size_t>(std::llround(a * static_cast<double>(n - 1)));
  // The whole multiples of n keep the unsigned sum from wrapping when sweep exceeds n: m = 3, n =
  // 10 and sweep = 25 give 3 + 10 + 20 - 25 = 8.
  std::size_t i = (m + n + n * (sweep / n) - sweep) % n;
  cs.index = i;
  // If there are fewer stamps than samples the index still stands and the interpolated time is
  // kept.
  if (i < times.size()) cs.time = times[i];
  return cs;
}

// When points sit at their stamps, the offset from the window's end is already the x. Otherwise
// the marker snaps to the sample nearest in time and borrows its drawn x, so it stays on the trace
// through padding and sweep. If the stamps cannot be searched or do not match xs, the plain offset
// is used, held inside the window.
double marker_x(const plexa::viewer::WindowData& w, const plexa::viewer::signal::PreparedTraces& p,
                const std::vector<double>& xs, double t, double wsec) {
  if (p.axis_at_stamps) return t - w.end;
  const auto& times = w.times;
  const std::size_t pad = p.nan_prefix, sweep = p.sweep_rotation;
  // The search needs finite stamps in order (a window the database gave may not have them).
  const bool ordered = std::is_sorted(times.begin(), times.end()) &&
                       std::all_of(times.begin(), times.end(), [](double v) { return std::isfinite(v); });
  if (!times.empty() && times.size() + pad == xs.size() && ordered) {
    std::size_t n = times.size();
    auto it = std::lower_bound(times.begin(), times.end(), t);
    std::size_t j = static_cast<std::size_t>(it - times.begin());
    // A time after the last stamp takes the last sample, one before the first takes the first, and
    // a tie goes to the earlier.
    if (j >= n) {
      j = n - 1;
    } else if (j > 0 && (t - times[j - 1]) <= (times[j] - t)) {
      j = j - 1;
    }
    // The inverse of the lookup in cursor_sample: with pad = 2, n = 10 and sweep = 3, sample 9 is
    // drawn at slot 2 + (3 + 9) % 10 = 4.
    return xs[pad + (sweep % n + j) % n];
  }
  return std::clamp(t - w.end, -wsec, 0.0);
}

std::string clock_text(double t, double timeline_start) {
  const auto span = clock_span(t - timeline_start);
  if (!span) return kNoClock;
  double r = *span;
  double minutes = std::floor(r / 60.0);
  double seconds = r - 60.0 * minutes;
  return fmt::format("{:02}:{:05.2f}", static_cast<long long>(minutes), seconds);
}

std::string cursor_label(const CursorSample& cs, double timeline_start, const plexa::viewer::ChannelTrace* hovered,
                         bool gate) {
  std::string time = clock_text(cs.time, timeline_start);
  if (!hovered || !cs.index) return "Cursor " + time;
  std::size_t i = *cs.index;
  // With gating on, a contact value of exactly 0 replaces the reading with zero and says why; an
  // index beyond the contact data falls through to the normal reading.
  if (gate && hovered->contact && i < hovered->contact->size() && (*hovered->contact)[i] == 0.0) {
    return fmt::format("Cursor {} | {} +0.0 uV (no contact)", time, hovered->label);
  }
  // A trace shorter than the index reads as 0 rather than past its end.
  double v = i < hovered->samples.size() ? hovered->samples[i] : 0.0;
  return fmt::format("Cursor {} | {} {:+.1f} uV", time, hovered->label,
                     v * plexa::viewer::signal::unit_scale(hovered->unit) * 1e6);
}

// Following labels count back from the newest sample, so W = 10 with 6 ticks gives -10.0, -8.0 and
// so on to "0.0 s". Paused labels are clock times since the timeline's start, where W = 4 has
// ticks 0.8 s apart and so shows tenths.
std::vector<std::string> axis_labels(float tick_span, bool follow, double W, double end, double start) {
  int n = tick_span < 420 ? 4 : 6;
  // Ticks less than a second apart carry tenths (or hundredths), so no two read alike.
  const double step = W / (n - 1);
  const int decimals = !(step < 1.0) ? 0 : !(step < 0.1) ? 1 : 2;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    if (follow) {
      double v = i * W / (n - 1) - W;
      if (std::abs(v) < 0.05) v = 0.0;  // no "-0.0"
      out.push_back(i + 1 == n ? fmt::format("{:.1f} s", v) : fmt::format("{:.1f}", v));
    } else {
      const double since = end - W + W * i / (n - 1) - start;
      // A tick before the timeline's start has no time of it: no label (and no tick).
      if (since < -1e-6 * std::max(W, 1.0)) {
        // The empty string holds the tick's place, so entry i still belongs to tick i.
        out.emplace_back();
        continue;
      }
      const auto t = clock_span(since);
      if (!t) {
        out.push_back(kNoClock);
        continue;
      }
      out.push_back(clock_ticks(*t, decimals));
    }
  }
  return out;
}

Position apply_transport(Position p, Transport t, double W, double lo, double hi, bool at_live_edge) {
  // If lo exceeds hi the result is hi, whereas std::clamp would be undefined for such bounds.
  auto clamp = [&](double v) { return std::min(std::max(v, lo), hi); };
  switch (t) {
    // Steps return a paused position and are measured from paused_view_end even while following,
    // so that field must be current beforehand. With W = 10 a fine step moves 1 second and a full
    // one 10.
    case Transport::StepBackFine: return {false, clamp(p.paused_view_end - W / 10)};
    case Transport::StepBack: return {false, clamp(p.paused_view_end - W)};
    case Transport::Toggle:
      p.follow_live = !p.follow_live;
      // Resuming moves the stored end to the newest position; pausing leaves it where it was.
      if (p.follow_live) p.paused_view_end = hi;
      return p;
    case Transport::StepForward:
      if (at_live_edge) return p;
      return {false, clamp(p.paused_view_end + W)};
    case Transport::StepForwardFine:
      if (at_live_edge) return p;
      return {false, clamp(p.paused_view_end + W / 10)};
  }
  return p;
}

}  // namespace plexa::ui::views::viewer::sections::readout

namespace plexa::ui::views::viewer::sections::readout {

namespace {
// A rate as a person reads it: whole hertz, with one decimal below 10 Hz.
std::string rate_text(double hz) { return hz < 9.95 ? fmt::format("{:.1f}", hz) : fmt::format("{:.0f}", hz); }
}  // namespace

// There is no hours field, so 3725 seconds reads 62:05.
std::string duration_text(double seconds) {
  const auto span = clock_span(seconds);
  if (!span) return kNoClock;
  auto s = std::llround(*span);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string status_line(bool impedance, bool test_signal, std::size_t channels, double srate,
                        const std::optional<std::string>& montage, double start, double end,
                        std::optional<double> battery, std::optional<double> stalled_since,
                        std::optional<double> claimed_srate) {
  const std::string rate = claimed_srate ? fmt::format("stamps run at {} Hz, stream claims {} Hz", rate_text(srate),
                                                       rate_text(*claimed_srate))
                                         : fmt::format("{:.0f} Hz", srate);
  // std::max returns its first argument when that is NaN, so a bad stamp reaches duration_text and
  // shows as the placeholder instead of as zero.
  std::string el = duration_text(std::max(end - start, 0.0));
  std::string mont = montage ? " | " + *montage : std::string();
  const char* noun = channels == 1 ? "channel" : "channels";
  // The stall is given on the timeline's clock: a stamp of 165 with a start of 100 reads "stalled
  // since 01:05".
  const std::string flow = stalled_since ? "stalled since " + duration_text(*stalled_since - start) : "streaming";
  std::string line =
      impedance ? fmt::format("Impedance check | {} {} | {}{} | {} | {} elapsed", channels, noun, rate, mont, flow, el)
                : fmt::format("{}{} {} | {}{} | {} | {} elapsed", test_signal ? "Device test signal | " : "", channels,
                              noun, rate, mont, flow, el);
  if (battery) line += fmt::format(" | battery {:.0f}%", *battery);
  return line;
}

// The order sets the priority: impedance and test modes hide the recording state, so their pills
// say nothing about whether a recording is running.
const char* state_pill(bool impedance, bool test_signal, bool recording) {
  if (impedance) return "IMPEDANCE MODE";
  if (test_signal) return "TEST SIGNAL";
  return recording ? "RECORDING" : "NOT RECORDING";
}

std::string minimap_status(bool follow, double span, double W, double end, double start) {
  if (follow)
    return fmt::format("Buffer {} | viewing latest {}s", duration_text(span), static_cast<long long>(*clock_span(W)));
  // The difference comes first so that a NaN survives std::max and is caught below; with the
  // arguments swapped it would turn into 0.
  double s = std::max(end - W - start, 0.0);
  double e = std::max(end - start, s);
  if (std::isnan(s) || std::isnan(e)) return fmt::format("Buffer {} | viewing {}", duration_text(span), kNoClock);
  return fmt::format("Buffer {} | viewing {} - {}", duration_text(span), duration_text(s), duration_text(e));
}

// With W = 30 and span = 120 the width is 0.25. Following puts the box at 0.75, and a paused end
// 60 seconds after the start puts it at 30 / 120 = 0.25.
MinimapBox minimap_box(bool follow, double W, double span, double paused_end, double start) {
  MinimapBox b;
  if (!std::isfinite(span) || !std::isfinite(paused_end) || !std::isfinite(start)) return {0.0, 1.0};
  b.width = span > 0 ? std::min(std::max(W / span, 0.02), 1.0) : 1.0;
  if (follow) {
    b.start = 1.0 - b.width;
  } else {
    double f = std::min(std::max(paused_end - W - start, 0.0), std::max(span - W, 0.0));
    b.start = span > 0 ? f / span : 0.0;
  }
  b.start = std::clamp(b.start, 0.0, 1.0);
  // Measuring the width again from the clamped end keeps the box from running past the right edge.
  b.width = std::clamp(b.start + b.width, 0.0, 1.0) - b.start;
  return b;
}

// The clicked point becomes the time itself, not the middle of a view: p = 0.25 over a start of
// 100 and a span of 200 gives 150, then held within lo and hi.
double minimap_click_end(double p, double start, double span, double lo, double hi) {
  double v = start + span * std::clamp(p, 0.0, 1.0);
  return std::min(std::max(v, lo), hi);
}

}  // namespace plexa::ui::views::viewer::sections::readout
