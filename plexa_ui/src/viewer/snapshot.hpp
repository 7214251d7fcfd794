#pragma once
// Snapshot files of the viewer ("cv.snap-save") and the snapshot folder choice ("cv.folder-pick").
#include "platform/job.hpp"
#include "platform/memory.hpp"
#include "platform/repaint.hpp"
#include "viewer/types.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plexa::viewer::snapshot {

struct CapturedImage {
  platform::GivenBackBytes rgba;  // 4 bytes per pixel, rows top to bottom
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::array<float, 2> source_size{};  // points, as the window reported it
};

// Folder text trimmed: empty → the working directory, absolute as is, else under the working
// directory; then "Corvana_Viewer_snapshot_<local %Y-%m-%d_%H-%M-%S>.png".
std::filesystem::path target_path(std::string_view folder_text, std::chrono::system_clock::time_point now);

// Encodes and writes the image; answers the status text. A name already taken gets "-2", "-3", …
// before ".png", so two snapshots of one second never overwrite each other.
std::string save_image(const CapturedImage& image, const std::filesystem::path& target);

// Starts "cv.snap-save"; its status text is the job's result, then a repaint is requested.
void save_pending(CapturedImage image, std::filesystem::path target, platform::Job<std::string>& job,
                  std::optional<platform::RepaintHandle> repaint);

// Starts "cv.folder-pick" with the dialog opened in start_dir.
void start_folder_pick(std::filesystem::path start_dir, platform::Job<FolderPickResult>& job,
                       std::optional<platform::RepaintHandle> repaint);

}  // namespace plexa::viewer::snapshot
