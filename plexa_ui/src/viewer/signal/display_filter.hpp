#pragma once
// The display filter: causal while following the live edge (only new samples pass the running
// filter), zero-phase over the window and its context when paused; restarts at non-finite runs and
// time gaps.
#include "viewer/signal/types.hpp"
#include "viewer/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::viewer::signal {

inline constexpr const char* kTarget = "plexa_ui::ui::views::viewer::signal";

// The filter and its steady start, run over whole traces; false (runtime reset) when it cannot be built.
// The filter starts anew after a non-finite sample (shown as NaN) and at a gap in `times` (the
// traces' stamps, when given).
bool apply_causal_full_window(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces,
                              const CausalSettings& settings, std::span<const double> times = {});
// Following the live edge: only the samples that arrived since the last frame pass the running
// filter; anything else recomputes the window. Warns once per combination when the design fails.
void apply_bandpass_causal(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces, const CausalSettings& settings,
                           std::span<const double> times = {});
void warn_causal_filter_setup_failed(const CausalSettings& settings);

// The display filter step as a whole (steps for both views). Paused, the zero-phase pass runs over
// as much of each trace's context (real samples beside the window) as its start-up needs, so only a
// window at an end of the data (or of a gap) starts up on a prediction beyond it. Runs between
// non-finite samples and time gaps (`times`, when given) are filtered each on their own.
// What the display filter applies at `srate` with a (rate-corrected) profile. A band it cannot
// build (not below Nyquist, or empty) blocks the whole filter, the notch too.
struct FilterInEffect {
  std::optional<std::pair<double, double>> band;
  std::optional<double> notch;
  bool band_blocked = false;
};
FilterInEffect filter_in_effect(const ModalityProfile& profile, double srate);

void display_filter(CausalBandpassRuntime& rt, PausedFilterCache& paused, std::vector<ChannelTrace>& traces,
                    const ModalityProfile& profile, double srate, std::string_view stream_key, std::string_view tab,
                    bool following_live, double window_end, std::uint64_t total_samples,
                    const std::vector<TraceContext>* context = nullptr, std::span<const double> times = {});

namespace signal_pipeline {
// Copies the window's traces into the scratch list, reusing its arrays when the counts match.
void clone_into_traces(std::vector<ChannelTrace>& scratch, const std::vector<ChannelTrace>& traces);
}  // namespace signal_pipeline

// Epochs of the running filter's rows and generations of prepared records: never 0, never reused.
std::uint64_t next_number();

// Copies the running filter's rows into the traces' samples.
void copy_rows_into(const std::vector<std::vector<double>>& rows, std::vector<ChannelTrace>& traces);

enum class LiveStep { NotApplicable, RowsHoldValues, TracesHoldValues };

// The steady live frame of the display filter, without copying the window into the traces first:
// the new samples go through the carried filter in place at the end of the shifted rows, and the
// rows are then the filtered values of this frame. Any other case is left to `display_filter`.
LiveStep causal_step_on_rows(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces,
                             const std::vector<ChannelTrace>& src, const ModalityProfile& profile, const WindowData& w,
                             std::string_view stream_key, std::string_view tab, std::size_t& shifted);

}  // namespace plexa::viewer::signal
