#pragma once
// BDF (24-bit EDF) reader for single-rate files.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/io/models.hpp"

namespace tavrin::io::bdf {

// One entry, "default"; status-channel codes become annotations.
Result<models::DeviceMap> load_bdf(std::string_view path);

// Every maximal run of one non-zero status value becomes one annotation.
std::vector<models::Annotation> status_to_annotations(std::span<const std::uint16_t> status, double srate);

}  // namespace tavrin::io::bdf
