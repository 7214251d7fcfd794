#pragma once
// What the poller derives from devices_info, and the three writes of a poll cycle into the live
// buffers and marker lists.
#include "device_meta/device_meta.hpp"
#include "state/state.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plexa::backend::db_poller::live_buffers {

using Json = nlohmann::json;

struct ActiveDeviceInfo {
  std::shared_ptr<const std::string> stream_key;
  state::SharedStrings channel_names;
  state::SharedStrings channel_types;
  state::SharedStrings channel_units;
  std::size_t channels_count = 0;
  double srate = 0.0;
  bool is_marker() const;
};
using ActiveList = std::shared_ptr<const std::vector<ActiveDeviceInfo>>;

// More channels than any device has: a record claiming more is logged once and left out.
inline constexpr std::size_t kMaxChannels = device_meta::kMaxChannels;

std::vector<std::string> parse_string_list(const Json* value);
ActiveList build_active_list(const Json& devices_info);

// max(500, srate * 300) samples, 150 000 when the rate is not positive; never more than 300 s at
// util::kMaxSamplingRate, whatever the rate.
std::size_t buffer_capacity(double srate);

struct BatchEntry {
  ActiveDeviceInfo device;
  std::vector<double> data;  // channels_count x k, channel-major
  std::vector<double> time;  // k stamps
};

// A buffer keeps the last kHeldSeconds of its time stamps once it spans a quarter more; all buffers
// together hold at most kBufferBudget bytes (1 GiB: a full 64-channel 2 kHz buffer takes ~0.4 GiB, so
// two such streams fit, and a 24 GiB machine keeps ample room), past which the largest are cut to
// three quarters of it. A claimed rate only bounds a buffer further (buffer_capacity).
inline constexpr double kHeldSeconds = 300.0;
inline constexpr std::size_t kBufferBudget = std::size_t{1} << 30;

// Bytes a buffer holds (its columns' blocks, in use and kept).
std::size_t held_bytes(const state::SignalBuffer& b);
std::size_t held_bytes(const state::AppState& s);

void apply_sample_batch(state::AppState& s, std::vector<BatchEntry>& batch, std::size_t byte_budget = kBufferBudget);
void apply_markers(state::AppState& s, std::vector<state::MarkerEvent> markers, bool rescan, double last_marker_clock,
                   const std::string& db_path);
// Removes buffers and spans of keys not seen this cycle.
void prune(state::AppState& s, const std::set<std::string>& seen);

}  // namespace plexa::backend::db_poller::live_buffers
