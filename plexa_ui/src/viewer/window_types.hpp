#pragma once
// The display window cut from a stream and what routing and extraction keep between frames.
#include "viewer/atar.hpp"
#include "state/app_state.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plexa::viewer {

struct RoutedSlot {
  std::optional<std::size_t> contact;  // channel carrying this channel's contact state
  std::string label;
  std::string unit;  // as delivered
  std::size_t index = 0;
  bool operator==(const RoutedSlot&) const = default;
};

struct ChannelRouting {
  std::optional<std::size_t> battery;
  std::vector<RoutedSlot> eeg, eog, emg, ecg, motion, fnirs, impedance;
  std::uint64_t devices_rev = 0;
  std::size_t channel_count = 0;
};

struct WindowMarker {
  std::string text;
  double time = 0.0;
  bool operator==(const WindowMarker&) const = default;
};
using SharedMarkers = std::shared_ptr<const std::vector<WindowMarker>>;

struct ImpedanceChannel {
  std::optional<double> kohm;
  std::string label;
  bool operator==(const ImpedanceChannel&) const = default;
};

struct ChannelTrace {
  std::string label;
  std::string unit;
  std::vector<double> samples;
  std::optional<std::vector<double>> contact;
  std::optional<std::vector<double>> clean;
};

// Real samples of the buffer on both sides of one trace of a paused window: the zero-phase display
// filter starts up over them instead of inside the window.
struct TraceContext {
  std::vector<double> before, after;
};

struct WindowData {
  std::optional<double> battery;
  std::vector<double> times;
  std::vector<WindowMarker> markers;
  SharedMarkers all_markers;
  std::vector<ChannelTrace> motion;
  std::vector<std::pair<std::string, std::vector<ChannelTrace>>> tabs;
  // Per tab, one context per trace in trace order; absent where the cut asked for none.
  std::vector<std::pair<std::string, std::vector<TraceContext>>> contexts;
  std::vector<ImpedanceChannel> impedance;
  double history_end = 0.0;
  double end = 0.0;
  double srate = 0.0;
  std::uint64_t total_samples = 0;
  bool has_impedance = false;
  bool test_signal = false;
  // What is wrong with the stream's time stamps when the window could not be placed by them (the
  // samples are then shown in recorded order on an axis made from the rate).
  std::optional<std::string> time_problem;
  // The rate the stream claims when its stamps run at another (`srate` is then theirs).
  std::optional<double> claimed_srate;
  // The placed span of a stream whose stamps needed placing: its timeline.
  std::optional<std::pair<double, double>> placed_span;

  // The traces of one tab, or none.
  const std::vector<ChannelTrace>* tab(std::string_view name) const;
  // The contexts of one tab, or none.
  const std::vector<TraceContext>* context(std::string_view name) const;
};
using SharedWindow = std::shared_ptr<const WindowData>;

struct DbFetchPlan {
  std::optional<double> battery;
  std::string db_path;
  std::string stream_key;
  state::SharedStrings names, types, units;
  std::size_t channel_count = 0;
  double srate = 0.0;
  std::uint64_t total_samples = 0;
  double end = 0.0;  // as requested, not clamped
  double window_sec = 0.0;
  double history_end = 0.0;
  double history_start = 0.0;
  double context_sec = 0.0;  // seconds read on each side for the zero-phase display filter
  bool test_signal = false;
};

struct WindowEmpty {};
using WindowOutcome = std::variant<WindowEmpty, WindowData, DbFetchPlan>;

struct CleanRequest {
  std::optional<double> notch;
  AtarParams atar;
  double band_low = 0.0;
  double band_high = 0.0;
  bool operator==(const CleanRequest&) const = default;
};

using RoutingCache = std::map<std::string, ChannelRouting>;

struct MarkerCache {
  SharedMarkers all_markers = std::make_shared<const std::vector<WindowMarker>>();
  std::optional<std::pair<std::size_t, double>> stamp;  // (timeline length, first time of its last event)
};

struct NoiseCache {
  std::uint64_t key = 0;
  std::optional<double> noise_sigma;
};

}  // namespace plexa::viewer
