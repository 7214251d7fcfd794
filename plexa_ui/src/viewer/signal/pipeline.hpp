#pragma once
// The per-frame display pipeline: contact grading, display filter (causal while following the
// live edge, zero-phase when paused), development-only ATAR, peak-to-peak, scaling and stacking,
// and the Stable sweep or Flow strip. Runs on the GUI thread; the result stays in the caches.
#include "viewer/signal/display_filter.hpp"
#include "viewer/signal/types.hpp"
#include "viewer/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::viewer::signal {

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
