#pragma once
// Which channel of a stream goes to which tab: modality tabs, impedance, battery and contact channels.
#include "viewer/window_types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::viewer::windowing {

// "EEG", "EOG", "EMG", "ECG" or "fNIRS" for a channel type, ignoring case and surrounding blanks.
std::optional<std::string_view> tab_for_type(std::string_view type);
// Scalp region of a label: 0 frontal, 1 A…, 2 temporal, 3 central, 4 parietal, 5 occipital, 6 other.
int eeg_sort_rank(std::string_view label);

ChannelRouting build_channel_routing(std::uint64_t devices_rev, std::size_t channel_count,
                                     const std::vector<std::string>& names, const std::vector<std::string>& types,
                                     const std::vector<std::string>& units);

// The routed slots of each tab, in the order the window's tabs are built.
std::array<std::pair<const char*, const std::vector<RoutedSlot>*>, 5> routed_tabs(const ChannelRouting& routing);

}  // namespace plexa::viewer::windowing
