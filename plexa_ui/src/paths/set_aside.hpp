#pragma once
// Files of our own that could not be used: kept beside the original under a new name, so that the
// next save does not write over what the user had, and listed once for the screen.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plexa::paths {

struct SetAside {
  std::filesystem::path original;
  std::filesystem::path kept;
};

// Renames `file` to `<file>.bad-<UTC time>` (a numbered suffix when that name is taken), warns once in
// the log with `what` and `why`, and adds it to the list the screen shows. The error leaves the file
// where it was.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file,
                                                                 std::string_view what, std::string_view why);

// The files set aside and not yet acknowledged, oldest first.
std::vector<SetAside> files_set_aside();
// Grows with every file set aside or acknowledged, so a frame copies the list only when it changed.
std::uint64_t set_aside_generation();
// The user has read the notice.
void acknowledge_set_aside();

}  // namespace plexa::paths
