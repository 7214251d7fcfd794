#pragma once
// The electrode labels the channel pickers offer. No ImGui here.
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::connect::device_card::channels {

// First field of every row of the built-in electrode table (header and blank labels skipped), in
// table order; built once.
const std::vector<std::string>& available_channels();
// Labels starting with the trimmed, lower-cased filter first, then those containing it elsewhere.
std::vector<const std::string*> matching(std::string_view filter);

}  // namespace plexa::ui::views::connect::device_card::channels
