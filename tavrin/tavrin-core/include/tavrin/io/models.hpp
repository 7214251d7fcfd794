#pragma once
// The in-memory recording model every reader produces and the FIF writer consumes.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin/util/buffer.hpp"

namespace tavrin::io::models {

struct ChannelInfo {
  std::string name;
  std::string kind;
  std::string unit;
  // Electrode position x, y, z in metres, when the source gives one.
  std::optional<std::array<double, 3>> pos;

  bool operator==(const ChannelInfo&) const = default;
};

struct Annotation {
  double onset = 0.0;     // seconds
  double duration = 0.0;  // seconds
  std::string description;

  bool operator==(const Annotation&) const = default;
};

// One device's recording. `data` is row-major n_channels x n_samples; `time`, when present,
// holds one stamp per sample (present, possibly empty, from the recording database only).
struct DeviceData {
  std::string id;
  double srate = 0.0;
  std::vector<ChannelInfo> channels;
  util::buffer::Samples data;  // channel-major; blocks reused between loads
  std::optional<std::vector<double>> time;
  std::vector<Annotation> annotations;

  std::size_t n_samples() const { return channels.empty() ? 0 : data.size() / channels.size(); }
};

// Device id -> recording; readers hand the whole map to the caller.
using DeviceMap = std::unordered_map<std::string, DeviceData>;

}  // namespace tavrin::io::models

namespace tavrin {
using io::models::Annotation;
using io::models::ChannelInfo;
using io::models::DeviceData;
using io::models::DeviceMap;
}  // namespace tavrin
