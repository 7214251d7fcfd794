#pragma once
// The per-frame display pipeline: contact grading, display filter (causal while following the
// live edge, zero-phase when paused), development-only ATAR, peak-to-peak, scaling and stacking,
// and the Stable sweep or Flow strip. Runs on the GUI thread; the result stays in the caches.
#include "viewer/signal/types.hpp"
#include "viewer/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Development flag set, a tab other than EOG/EMG/ECG/fNIRS, and ATAR on in the profile.
bool automatic_cleaning_applies(bool development, std::string_view tab, const ModalityProfile& profile);
// What the window extraction must clean, when cleaning applies and the band-pass is on.
std::optional<CleanRequest> clean_request_for(bool development, std::string_view tab, const ModalityProfile& profile);

struct PipelineInput {
  SharedWindow window;
  std::string_view stream_key;
  std::string_view tab;
  const ModalityProfile& profile;
  const ViewerPrefs& prefs;
  bool following_live = true;
  bool development = false;
  double flow_reference_time = 0.0;  // subtracted from the Flow strip's time stamps
};

// Everything besides the window's samples that the prepared traces are built from. The reuse key
// is made from all of it, so a setting added here cannot be missed by the key.
struct DisplaySettings {
  ModalityProfile profile;
  DynamicsMode dynamics = DynamicsMode::Stable;
  double window_sec = 0.0;
  std::string_view stream_key;
  std::string_view tab;
  bool following_live = true;
  bool cleaning = false;    // automatic cleaning applies
  double paused_end = 0.0;  // the window's end while paused; 0 following the live edge
  double flow_reference_time = 0.0;
};
DisplaySettings display_settings(const PipelineInput& in);
// Equal settings give equal keys; a change in any field gives another.
std::uint64_t display_key(const DisplaySettings& s);

// 1 for a trace that is gated (drawn flat where its contact is off, level 0, no amplitude): gating is on and
// its contact-gate vector averages below one half over the window.
std::vector<std::uint8_t> gated_traces(const std::vector<ChannelTrace>& traces, bool gate_by_contact);

// The prepared traces of this frame (cached while nothing that feeds them changed); none without a window.
const PreparedTraces* run_pipeline(const PipelineInput& in, ViewerRuntime& runtime, ViewerCaches& caches,
                                   ViewerScratch& scratch);

}  // namespace plexa::viewer::signal
