#pragma once
// One viewer's whole state: persisted preferences, runtime, snapshot modal, caches and scratch.
#include "platform/job.hpp"
#include "viewer/atar.hpp"
#include "viewer/live_clean.hpp"
#include "viewer/signal/types.hpp"
#include "viewer/window_types.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace plexa::viewer {

enum class NormalizationMode : std::uint8_t { Individual = 0, Common = 1 };
enum class DynamicsMode : std::uint8_t { Stable = 0, Flow = 1 };
enum class ColorScheme : std::uint8_t {
  Distinct = 0,
  ByRegion = 1,
  ColorblindSafe = 2,
  Monochrome = 3,
  SingleColor = 4
};
enum class LineDash : std::uint8_t { Solid = 0, Dashed = 1, Dotted = 2 };

// "Individual" / "Common", as the status line shows it.
const char* to_string(NormalizationMode m);
const char* to_string(DynamicsMode m);
// The preferences file's names: "distinct", "by_region", ..., "solid", "dashed", "dotted".
const char* to_string(ColorScheme s);
const char* to_string(LineDash d);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct MarkerPreset {
  std::string text;
  std::string key;  // one upper-case ASCII letter or digit, or empty
  std::optional<Rgba> color;
  bool operator==(const MarkerPreset&) const = default;
};
std::vector<MarkerPreset> default_marker_presets();

struct ModalityProfile {
  NormalizationMode normalization = NormalizationMode::Individual;
  double sensitivity = 0.0;
  double scale = 1.0;
  bool filter_enabled = true;
  double filter_low = 1.0;
  double filter_high = 40.0;
  bool notch_enabled = true;
  double notch_freq = 50.0;
  bool atar_enabled = false;
  AtarParams atar;
  bool gate_by_contact = true;
  bool show_psd = false;
  bool operator==(const ModalityProfile&) const = default;
};

struct ModalityProfiles {
  ModalityProfile eeg = make(1.0, 40.0, true);
  ModalityProfile eog = make(0.1, 15.0, false);
  ModalityProfile emg = make(20.0, 100.0, true);
  ModalityProfile ecg = make(0.5, 40.0, true);
  ModalityProfile fnirs = make(0.01, 0.2, false);
  bool operator==(const ModalityProfiles&) const = default;

  // The profile of a tab name ("EOG", "EMG", "ECG", "fNIRS"; anything else is EEG).
  ModalityProfile& for_tab(std::string_view tab);
  const ModalityProfile& for_tab(std::string_view tab) const;

 private:
  static ModalityProfile make(double low, double high, bool notch) {
    ModalityProfile p;
    p.filter_low = low;
    p.filter_high = high;
    p.notch_enabled = notch;
    return p;
  }
};

struct ChannelStyle {
  std::optional<Rgb> color;
  std::optional<float> width;
  LineDash dash = LineDash::Solid;
  bool operator==(const ChannelStyle&) const = default;
};

struct TraceStyle {
  ColorScheme scheme = ColorScheme::Distinct;
  Rgb single_color{42, 130, 116};
  float width = 1.0f;
  float opacity = 1.0f;
  std::map<std::string, ChannelStyle> channels;  // ordered by label bytes
  bool operator==(const TraceStyle&) const = default;
};

struct ViewerPrefs {
  ModalityProfiles profiles;
  std::vector<MarkerPreset> marker_presets = default_marker_presets();
  TraceStyle trace_style;
  std::set<std::string> hidden_channels;  // "<stream>|<tab>|<label>"
  double window_sec = 10.0;
  double scale = 1.0;
  float psd_width_ratio = 0.28f;
  DynamicsMode dynamics = DynamicsMode::Stable;
  bool show_imu = false;  // not persisted
};

struct ViewerRuntime {
  std::string selected_stream;
  std::string active_tab = "EEG";
  signal::CausalBandpassRuntime causal;
  bool shows_test_signal = false;
};

// What the folder picker hands back: cancelled, or the chosen folder.
struct FolderPickCancelled {
  bool operator==(const FolderPickCancelled&) const = default;
};
using FolderPickResult = std::variant<FolderPickCancelled, std::string>;

struct ViewerSnapshot {
  std::string snapshot_dir;
  std::optional<std::string> status;
  std::optional<std::string> pending_save_dir;  // the next screenshot is saved into this folder
  bool pending_clipboard = false;
  std::optional<std::string> browse_error;  // why the last folder pick failed
  // Workers: the save's status text, and the folder pick (running while Browse is disabled).
  platform::Job<std::string> save_job;
  platform::Job<FolderPickResult> folder_pick;
};

struct HistoryCache {
  std::string stream_key;
  double end = 0.0;
  double window_sec = 0.0;
  std::optional<CleanRequest> request;
  SharedWindow window;
  std::optional<std::chrono::steady_clock::time_point> last_fetch;
};

struct LiveWindowCache {
  std::uint64_t key = 0;
  SharedWindow window;
};

struct PsdResult {
  std::vector<double> freqs;
  std::vector<double> power;  // dB
};

// The spectra of one stream with their key, the y range they ask for and the range shown.
struct PsdCacheEntry {
  std::vector<PsdResult> results;
  std::uint64_t key = 0;
  std::array<double, 2> target_range{-30.0, 60.0};
  std::array<double, 2> shown_range{-30.0, 60.0};
  bool shown_range_set = false;
  bool blend = false;
  // The key without the received-samples counter: only a live window that differs from the stored
  // one in nothing but new samples is blended; anything else replaces the stored spectra.
  std::uint64_t blend_key = 0;
};

// The motion panel's traces, normalised, stacked and aligned with the sweep.
struct MotionCache {
  std::uint64_t key = 0;
  std::vector<ChannelTrace> traces;
};

// A toolbar label and the key of the value it was built from.
struct CachedLabel {
  std::string text;
  std::uint64_t key = 0;
};

struct ToolbarLabels {
  CachedLabel window, low_cutoff, high_cutoff, notch, sensitivity, scale, auto_clean;
};

// Min/max thinning to a plot's pixel columns: each bucket is a run of consecutive samples whose x
// falls in one column (the plots draw its two extremes).
struct PixelBuckets {
  std::vector<std::size_t> starts;  // first sample of each bucket, ascending; empty with `raw`
  std::size_t n = 0;                // samples covered
  bool raw = true;                  // no run longer than two samples: the samples as they are
};

struct ViewerCaches {
  HistoryCache history;
  LiveWindowCache live;
  RoutingCache routings;
  MarkerCache markers;
  NoiseCache noise;
  LiveCleanState live_clean;
  signal::PausedFilterCache paused_filter;
  signal::ContactLevelCache contact_levels;
  signal::TimeAxisCache time_axis;
  signal::SweepState sweep;
  signal::PreparedCache prepared;
  std::map<std::string, std::vector<std::array<float, 2>>> envelopes;  // per trace label
  // The prepared record the envelopes were built from: its key and source window.
  std::uint64_t envelopes_key = 0;
  SharedWindow envelopes_source;
  // The record generation and time axis the envelopes hold (0 and none: not known).
  std::uint64_t envelopes_generation = 0;
  std::shared_ptr<const std::vector<double>> envelopes_axis;
  // The plot's columns the envelopes are thinned to: the buckets, and the axis, x range and width
  // they were made for.
  PixelBuckets envelope_buckets;
  std::shared_ptr<const std::vector<double>> buckets_axis;
  std::array<double, 3> buckets_frame{};
  std::map<std::string, PsdCacheEntry> psd;
  MotionCache motion;
  ToolbarLabels toolbar_labels;

  // Drops every cached window; routings, markers, contact levels and the time axis stay.
  void invalidate_history();
};

struct ViewerScratch {
  std::vector<ChannelTrace> traces;
  std::vector<double> quantile;
  std::vector<double> quality;
};

struct ViewerSettings {
  ViewerPrefs prefs;
  ViewerRuntime runtime;
  ViewerSnapshot snapshot;
  ViewerCaches caches;
  ViewerScratch scratch;

  ViewerSettings();

  // The profile of the active tab: the stored one, or while the test signal is shown a copy with
  // filter, notch, ATAR and contact gating off (the stored profile is left as it is).
  ModalityProfile active_profile() const;
  // The stored profile of the active tab, for editing.
  ModalityProfile& stored_active_profile();
};

// The default recordings folder as text, computed once per process.
const std::string& default_snapshot_dir();

}  // namespace plexa::viewer
