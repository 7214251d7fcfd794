#pragma once
// Incremental reader of a live recording database: new sample rows of one device and new marker
// rows of the marker streams, keyed by `local_clock`. The caller keeps the position.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/io/db.hpp"

namespace tavrin::io::db::poller {

using TableNames = std::set<std::string>;

struct SampleChunk {
  std::vector<double> data;
  std::vector<double> time;
  std::size_t n_samples = 0;
  bool fortran_order = false;
};

struct PolledMarker {
  std::string source_device;
  std::string description;
  double local_clock = 0.0;
  double onset = 0.0;
  double duration = 0.0;

  bool operator==(const PolledMarker&) const = default;
};

// data: n_channels x n_samples, channel-major; time: n_samples stamps.
struct SampleBlock {
  std::vector<double> data;
  std::vector<double> time;
  double max_local_clock = 0.0;
};

struct MarkerBatch {
  std::vector<PolledMarker> markers;
  double max_local_clock = 0.0;
};

// All table names, through the connection's statement cache.
Result<TableNames> fetch_table_names(Connection& conn);

// Ids of the `meta_` tables whose first `sf` is <= 0, sorted by byte value.
Result<std::vector<std::string>> discover_marker_device_ids(Connection& conn, const TableNames& tables);

// New markers of the given streams after `since`, sorted by (local_clock, onset, source_device).
// `tables` is refreshed at most once per call when a stream's data table is missing.
Result<MarkerBatch> poll_markers_impl(Connection& conn, std::span<const std::string> marker_ids, TableNames& tables,
                                      double since);

// One thread at a time; owns its read-only connection.
class DatabasePoller {
 public:
  static Result<DatabasePoller> open(std::string_view path);

  // Rows of data_<device_id> with local_clock > last_local_clock; absent when nothing new.
  Result<std::optional<SampleBlock>> poll_samples(std::string_view device_id, std::size_t n_channels,
                                                  double last_local_clock);
  // Rows with since < local_clock <= until, plus the first row after `until` (its samples straddle
  // it); the rows after that are never read. A NaN `until` is refused.
  Result<std::optional<SampleBlock>> poll_samples_until(std::string_view device_id, std::size_t n_channels,
                                                        double since, double until);
  Result<MarkerBatch> poll_markers(double last_local_clock);
  bool has_marker_streams() const { return !marker_device_ids_.empty(); }

  // For owners that poll marker streams of their own choosing through poll_markers_impl.
  Connection& conn() { return conn_; }
  TableNames& table_names() { return table_names_; }
  const std::vector<std::string>& marker_device_ids() const { return marker_device_ids_; }

 private:
  DatabasePoller() = default;
  Result<std::optional<SampleBlock>> poll_rows(std::string_view device_id, std::size_t n_channels,
                                               double last_local_clock, std::optional<double> until);
  Connection conn_;
  std::vector<std::string> marker_device_ids_;
  std::vector<SampleChunk> chunks_;  // scratch; elements kept for their capacity
  std::vector<double> time_buffer_;
  TableNames table_names_;
};

}  // namespace tavrin::io::db::poller

namespace tavrin {
using io::db::poller::DatabasePoller;
using io::db::poller::PolledMarker;
}  // namespace tavrin
