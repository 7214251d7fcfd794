/*
 * Holds the behaviour behind the viewer's state types: text names for the enums, lookups by tab
 * name, the cache reset and the choice of the active signal profile. ViewerSettings ties them
 * together, with the runtime's active tab selecting which stored profile is read or edited.
 */
#include "viewer/types.hpp"

#include "paths/paths.hpp"

namespace plexa::viewer {

const char* to_string(NormalizationMode m) { return m == NormalizationMode::Common ? "Common" : "Individual"; }
const char* to_string(DynamicsMode m) { return m == DynamicsMode::Flow ? "Flow" : "Stable"; }

const char* to_string(ColorScheme s) {
  switch (s) {
    case ColorScheme::Distinct: return "distinct";
    case ColorScheme::ByRegion: return "by_region";
    case ColorScheme::ColorblindSafe: return "colorblind_safe";
    case ColorScheme::Monochrome: return "monochrome";
    case ColorScheme::SingleColor: return "single_color";
  }
  // Reached only by a value outside the enumerators; it reads as the default scheme.
  return "distinct";
}

const char* to_string(LineDash d) {
  switch (d) {
    case LineDash::Solid: return "solid";
    case LineDash::Dashed: return "dashed";
    case LineDash::Dotted: return "dotted";
  }
  return "solid";
}

std::vector<MarkerPreset> default_marker_presets() {
  return {{"Marker", "M", std::nullopt},
          {"Marker 2", "N", std::nullopt},
          {"Marker 3", "B", std::nullopt},
          {"Marker 4", "V", std::nullopt}};
}

// The match is exact and case-sensitive, so "eog" gives the EEG profile.
ModalityProfile& ModalityProfiles::for_tab(std::string_view tab) {
  if (tab == "EOG") return eog;
  if (tab == "EMG") return emg;
  if (tab == "ECG") return ecg;
  if (tab == "fNIRS") return fnirs;
  return eeg;
}

const ModalityProfile& ModalityProfiles::for_tab(std::string_view tab) const {
  // Dropping const is sound here because the other overload only picks a member and writes
  // nothing.
  return const_cast<ModalityProfiles*>(this)->for_tab(tab);
}

// The pointer leads into this window's own tabs, so it lasts only as long as they are unchanged;
// null means the tab has no traces here.
const std::vector<ChannelTrace>* WindowData::tab(std::string_view name) const {
  for (const auto& [n, traces] : tabs)
    if (n == name) return &traces;
  return nullptr;
}

const std::vector<TraceContext>* WindowData::context(std::string_view name) const {
  for (const auto& [n, ctx] : contexts)
    if (n == name) return &ctx;
  return nullptr;
}

void ViewerCaches::invalidate_history() {
  history = HistoryCache{};
  live = LiveWindowCache{};
  live_clean = LiveCleanState{};
  paused_filter = signal::PausedFilterCache{};
  // The envelopes go together with their key, source, generation and axis; a stamp left behind
  // could make the emptied map look current.
  envelopes.clear();
  envelopes_key = 0;
  envelopes_source.reset();
  envelopes_generation = 0;
  envelopes_axis.reset();
  envelope_buckets = {};
  buckets_axis.reset();
  buckets_frame = {};
  psd.clear();
  motion = MotionCache{};
  prepared = signal::PreparedCache{};
}

ViewerSettings::ViewerSettings() { snapshot.snapshot_dir = default_snapshot_dir(); }

// Returns a copy, so changes made to it are lost; edits go through stored_active_profile.
ModalityProfile ViewerSettings::active_profile() const {
  ModalityProfile p = prefs.profiles.for_tab(runtime.active_tab);
  if (runtime.shows_test_signal) {
    p.filter_enabled = false;
    p.notch_enabled = false;
    p.atar_enabled = false;
    p.gate_by_contact = false;
  }
  return p;
}

ModalityProfile& ViewerSettings::stored_active_profile() { return prefs.profiles.for_tab(runtime.active_tab); }

const std::string& default_snapshot_dir() {
  // Set up on the first call, even with several threads calling; the reference stays valid, and a
  // later change of the default folder is not picked up.
  static const std::string dir = paths::to_lossy_string(paths::default_recordings_dir());
  return dir;
}

}  // namespace plexa::viewer
