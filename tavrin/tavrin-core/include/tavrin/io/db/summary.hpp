/*
 * Declares plain value types that describe a recording's devices and dropouts, and the readers
 * that return them. Readers of a whole recording take a path, while the narrower ones take a
 * connection the caller already holds, plus a table or device. Failures of read_summary,
 * read_dropout_stats and read_edge_timestamp come back in a Result; read_metadata_json and
 * read_device_montage return a bare optional, so an empty value is all a caller learns from them.
 */
#pragma once
// Cheap descriptions of a recording database that never load the samples as a whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/io/db.hpp"

namespace tavrin::io::db::summary {

struct DeviceMontage {
  std::string template_name;             // never empty
  std::optional<std::string> template_;  // "template"; never empty when present
  std::optional<std::string> reference;  // never empty when present

  bool operator==(const DeviceMontage&) const = default;
};

struct DeviceSummary {
  std::string id;
  std::string model;
  double srate = 0.0;
  std::vector<std::string> channels;
  std::vector<std::string> channel_types;
  std::vector<std::string> channel_units;
  std::optional<double> first_ts;
  std::optional<double> last_ts;
  std::optional<DeviceMontage> montage;
  std::optional<std::string> metadata_json;

  // last_ts - first_ts when both are present and first_ts <= last_ts.
  std::optional<double> duration_secs() const;
};

struct RecordingSummary {
  std::vector<DeviceSummary> devices;  // discovery order

  std::optional<double> duration_secs() const;
  std::size_t total_signal_channels() const;
};

struct DropoutStats {
  std::uint64_t dropped_samples = 0;
  std::uint64_t total_samples = 0;
  std::uint32_t episodes = 0;
  double dropped_secs = 0.0;
  bool has_dropouts = false;
};

enum class Edge { First, Last };

Result<RecordingSummary> read_summary(std::string_view path);
Result<std::optional<DropoutStats>> read_dropout_stats(std::string_view path);

std::string device_model(std::string_view name, std::string_view device_id);
// Two layers to test: the Result for a failed read, then the optional for a missing stamp.
Result<std::optional<double>> read_edge_timestamp(Connection& conn, std::string_view table, Edge edge);
std::optional<std::string> read_metadata_json(Connection& conn, std::string_view table);
// Accepts the optional from read_metadata_json as it stands, empty included, so that text is read
// first.
std::optional<DeviceMontage> read_device_montage(Connection& conn, std::string_view device_id,
                                                 const std::optional<std::string>& metadata_json);

}  // namespace tavrin::io::db::summary

namespace tavrin {
using io::db::summary::DeviceMontage;
using io::db::summary::DeviceSummary;
using io::db::summary::RecordingSummary;
}  // namespace tavrin
