#pragma once
// The running display filter and the per-frame pipeline's output.
#include "platform/job.hpp"
#include "viewer/window_types.hpp"

#include "tavrin/filter/filter.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plexa::viewer::signal {

// Extremes and finite count of a run of filtered samples (NaN skipped; finite_* without infinities).
struct RunStats {
  double lo, hi, finite_lo, finite_hi;
  std::uint64_t finite;
};

struct CausalBandpassRuntime {
  std::vector<std::string> labels;
  std::vector<std::vector<double>> rows;
  std::optional<tavrin::filter::MultiChannelFilter> filter;
  std::uint64_t settings_key = 0;
  std::uint64_t total_samples = 0;
  // Set anew (never reused) whenever the rows are filled from scratch; 0 while there are none.
  std::uint64_t rows_epoch = 0;
  // Per channel, the figures of whole blocks of samples counted from the stream's start (a sample
  // keeps its filtered value while the epoch lasts): blocks from `blocks_first` on, of `blocks_epoch`.
  std::uint64_t blocks_epoch = 0, blocks_first = 0;
  std::vector<std::deque<RunStats>> blocks;
  // Per channel, the last finite input and the non-finite inputs met since it: a short run of them
  // is bridged by holding that input, a longer one starts the filter anew after it.
  std::vector<double> held;
  std::vector<std::size_t> missing;
  // Per channel, the stream index of the sample the filter last started at while fewer samples than
  // a prediction is fitted to followed it (none: no such start): its start is predicted again as more come.
  std::vector<std::optional<std::uint64_t>> young_start;
  std::vector<std::size_t> young_fitted;  // samples after it the last prediction was fitted to

  void reset() { *this = CausalBandpassRuntime{}; }
};

// How one trace of a prepared record was scaled from the running filter's rows, so the next record
// can tell which of its samples come out the same.
struct ScaledFromRows {
  bool valid = false;
  double lo = 0.0, range = 0.0, gain = 0.0, offset = 0.0;
  bool normalize = false;
  std::size_t pad = 0, len = 0, rotate = 0;
  std::uint64_t rows_epoch = 0, rows_total = 0;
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
  std::vector<double> peak_to_peak;                   // µV, 0 for a gated trace
  std::vector<std::uint8_t> gated;                    // 1: contact-gate vector averages below 0.5
  std::shared_ptr<const std::vector<double>> time_axis;
  std::vector<bool> hidden;
  std::size_t sweep_rotation = 0;
  std::size_t nan_prefix = 0;
  // Every drawn sample's x is its stamp less the window's end (Flow, and Stable but for the live
  // sweep of a full window without gaps, whose x are even and turned by the rotation).
  bool axis_at_stamps = false;
  // Ascending positions in the drawn samples that a line does not join to the position before:
  // the first sample after a gap in the time stamps.
  std::vector<std::size_t> line_breaks;
  // A number of its own for every record built, and that of the record it was built from (0: none).
  // Where `partial[i]` is set, trace i's samples differ from that record's only at the
  // `changed_count` positions from `changed_from` (counted behind the NaN prefix, modulo the length).
  std::uint64_t generation = 0, previous_generation = 0;
  std::vector<std::uint8_t> partial;
  std::size_t changed_from = 0, changed_count = 0;
  std::vector<ScaledFromRows> scaled;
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
  std::optional<std::chrono::steady_clock::time_point> computed_at;
  std::vector<std::uint8_t> levels;
  // A regrading of the same key on a worker ("cv.viewer-contact"); the levels above show meanwhile.
  platform::Job<std::vector<std::uint8_t>> job;
  std::uint64_t job_key = 0;
};

struct TimeAxisCache {
  std::size_t count = 0;
  double window_sec = 0.0;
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

}  // namespace plexa::viewer::signal
