#pragma once
// The recordings offered for review: ".db" files under a folder, newest first.
#include <filesystem>
#include <vector>

namespace plexa::viewer::recordings {

// Depth-first walk (at most 16 folders deep and 100 000 entries, a folder reached twice through
// links is walked once); only regular files count. Equal times keep the walk order.
std::vector<std::filesystem::path> list_recordings(const std::filesystem::path& folder);

}  // namespace plexa::viewer::recordings
