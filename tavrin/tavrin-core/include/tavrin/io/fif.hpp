#pragma once
// FIF raw files: reader of one raw recording and a single-precision single-device writer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "tavrin/error.hpp"
#include "tavrin/io/models.hpp"

namespace tavrin::io::fif {

// One entry, "default". A file that cannot be opened, or is not a regular file, is an Io error;
// every other failure is a Fiff error. Annotation and event onsets are measured from the first
// sample the file holds (its first-sample tag), as the returned data are.
Result<models::DeviceMap> load_fif(std::string_view path);

// Writes srate, channels (name, kind, position) and data; recordings past one tag's 2 GiB
// size are split into several data buffers. A channel name past the record's 15 bytes and a finite
// sample beyond the 32-bit float range are refused before the file is created.
Status write_fif(std::string_view path, const models::DeviceData& device);
// Same from rows (n_channels = channels.size(), data channel-major) without building a DeviceData.
Status write_fif(std::string_view path, std::span<const double> data, double srate,
                 std::span<const models::ChannelInfo> channels);

namespace detail {
// write_fif with a smaller size limit per data buffer, so the splitting can be exercised
// without gigabytes of samples.
Status write_fif_tag_limit(std::string_view path, std::span<const double> data, double srate,
                           std::span<const models::ChannelInfo> channels, std::size_t max_tag_bytes);
}  // namespace detail

// One tag: kind, type, payload length, next (big-endian 32-bit each), then the payload.
Status write_tag(std::FILE* out, std::int32_t kind, std::int32_t type, std::span<const std::uint8_t> payload,
                 std::int32_t next);

}  // namespace tavrin::io::fif
