#pragma once
// The trailing ten seconds of live EEG sent with a prompt: taken from the signal buffers under the
// caller's read lock, encoded afterwards as float32 microvolts, zlib-compressed and base64-encoded.
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::backend::chat_client::eeg {

using Json = nlohmann::json;

inline constexpr double kWindowSec = 10.0;
inline constexpr std::size_t kMaxDevices = 10;
inline constexpr std::size_t kMaxChannels = 32;
inline constexpr std::size_t kMaxPayloadBytes = 16'000'000;
inline constexpr int kMaxDecimation = 64;

struct SnapshotDevice {
  std::string device_id;
  std::string device_name;
  std::vector<std::string> channel_names;
  std::vector<std::vector<float>> samples;
  std::vector<double> timestamps;
  double sampling_rate = 0.0;
};
using DeviceWindow = SnapshotDevice;

struct Snapshot {
  std::optional<double> common_time_start;
  std::optional<double> common_time_end;
  std::vector<SnapshotDevice> devices;
  std::string alignment_status;
  std::string alignment_method;
  std::size_t source_device_count = 0;
  std::size_t omitted_device_count = 0;
  int duration = 10;
};

bool is_eeg_channel(std::string_view name, std::string_view type);
// Caller holds the read lock; none when no buffer has a usable rate and an EEG channel.
std::optional<Snapshot> snapshot(const state::AppState& state);
// Crops the devices to their common overlap where timestamps allow it (called by snapshot()).
void align(Snapshot& snap);
// `max_bytes`: the message size limit (16,000,000; tests lower it to reach decimation).
std::optional<Json> encode_raw_window(Snapshot snap, std::size_t max_bytes = kMaxPayloadBytes);
std::vector<std::size_t> viewer_sort_indices(const std::vector<std::string>& names);
void ensure_microvolts(DeviceWindow& device);

}  // namespace plexa::backend::chat_client::eeg
