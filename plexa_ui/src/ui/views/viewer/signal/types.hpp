/*
 * Plain value structs with no logic beyond one reset. Several keep a result beside the key, sample
 * count or window length it belongs to, so whoever holds one can compare those before using the
 * result. Scalars start at zero and optionals empty, so a default-constructed object carries no
 * result.
 */
#pragma once
// The running display filter and the per-frame pipeline's output.
#include "ui/views/viewer/window_types.hpp"

#include "tavrin/filter/filter.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plexa::ui::views::viewer {

struct CausalBandpassRuntime {
  std::vector<std::string> labels;
  std::vector<std::vector<double>> rows;
  std::optional<tavrin::filter::MultiChannelFilter> filter;
  std::uint64_t settings_key = 0;
  std::uint64_t total_samples = 0;

  // Assigning a fresh object clears the filter together with its labels, rows and both counters; a
  // field added later is covered without a change here.
  void reset() { *this = CausalBandpassRuntime{}; }
};

struct CausalSettings {
  std::optional<std::pair<double, double>> band;
  std::optional<double> notch;
  double srate = 0.0;
  std::uint64_t settings_key = 0;
  std::uint64_t total_samples = 0;
};

struct PreparedTraces {
  std::vector<std::uint8_t> contact_levels;  // 2 good, 1 uncertain, 0 bad or hidden
  std::vector<ChannelTrace> traces;
  std::optional<std::vector<ChannelTrace>> spectrum;  // after filtering and ATAR, before scaling
  std::vector<double> peak_to_peak;                   // µV
  std::shared_ptr<const std::vector<double>> time_axis;
  std::vector<bool> hidden;
  std::size_t sweep_rotation = 0;
  std::size_t nan_prefix = 0;
};

struct PausedFilterCache {
  std::uint64_t key = 0;
  std::size_t count = 0;
  std::vector<std::vector<double>> rows;
};

struct ContactLevelCache {
  std::uint64_t key = 0;
  std::size_t count = 0;
  std::uint64_t total_samples = 0;
  double end = 0.0;
  // Empty stands for no time recorded, which a default time_point could not express unambiguously.
  std::optional<std::chrono::steady_clock::time_point> computed_at;
  std::vector<std::uint8_t> levels;
};

struct TimeAxisCache {
  std::size_t count = 0;
  double window_sec = 0.0;
  // Shared and const like PreparedTraces::time_axis, so both can hold one vector without copying
  // its values.
  std::shared_ptr<const std::vector<double>> axis;
};

struct SweepState {
  std::uint64_t sweep_key = 0;
  std::size_t sweep_phase = 0;
  std::uint64_t total_samples = 0;
};

struct PreparedCache {
  std::uint64_t key = 0;
  SharedWindow source;
  std::optional<PreparedTraces> prepared;
};

}  // namespace plexa::ui::views::viewer
