#pragma once
// The comma-separated tables built into the program (no quoting): one reader for every user.
#include <string_view>
#include <vector>

namespace plexa::util {

// The fields of every line after the first (the header), in order; a line's trailing "\r" is dropped and
// an empty line gives one empty field. The views point into `text`.
std::vector<std::vector<std::string_view>> csv_data_rows(std::string_view text);

}  // namespace plexa::util
