/*
 * Turns a captured viewer image into a PNG file and runs the slow parts, saving and the folder
 * dialog, as background jobs. The caller gets a path from target_path and hands it with the pixels
 * to save_pending, whose job runs save_image. That checks the buffer, creates the folder, encodes,
 * claims a free name and writes the bytes. Each outcome, failure included, comes back as status
 * text in the job's result.
 */
#include "viewer/snapshot.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "platform/folder_picker.hpp"
#include "platform/png.hpp"
#include "platform/thread.hpp"
#include "util/text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace plexa::viewer::snapshot {

namespace fs = std::filesystem;
inline constexpr const char* kTarget = "plexa_ui::ui::views::viewer::snapshot";

fs::path target_path(std::string_view folder_text, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // Fills the caller's own tm; localtime would return a static buffer shared between threads.
  localtime_r(&t, &local);
  std::string name = fmt::format("Corvana_Viewer_snapshot_{:%Y-%m-%d_%H-%M-%S}.png", local);
  std::string_view folder = util::trim(folder_text);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // With the working directory unreadable, "." keeps the path relative, to be resolved when the
  // file is opened.
  if (ec) cwd = ".";
  fs::path dir;
  if (folder.empty()) {
    dir = cwd;
  } else if (folder.starts_with("/")) {
    dir = fs::path(std::string(folder));
  } else {
    dir = cwd / std::string(folder);
  }
  return dir / name;
}

namespace {

// Reserves the first free name: base.png, base-2.png, base-3.png, …
std::expected<fs::path, std::string> reserve_name(const fs::path& target) {
  fs::path stem = target.parent_path() / target.stem();
  std::string ext = target.extension().string();
  for (int k = 1; k < 10000; ++k) {
    // With target /a/s.png, k = 2 tries /a/s-2.png.
    fs::path p = k == 1 ? target : fs::path(stem.string() + "-" + std::to_string(k) + ext);
    // O_EXCL makes the check and the creation one step, so two savers cannot claim the same name.
    // The empty file left behind holds the name until the image is written.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    // Only a taken name is worth another try; a missing permission or a full disk ends the search
    // with its own error.
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string("no free file name"));
}

}  // namespace

std::string save_image(const CapturedImage& image, const fs::path& target) {
  auto failed = [](const std::string& why) { return "Snapshot failed: " + why; };
  const std::uint64_t w = image.width, h = image.height;
  // With both sides within 32 bits, w * 4 cannot wrap in 64 bits; the product with h still can, so
  // it is checked below. An image of 1920 by 1080 needs 8294400 bytes.
  if (w > std::numeric_limits<std::uint32_t>::max() || h > std::numeric_limits<std::uint32_t>::max())
    return failed("failed to build image buffer");
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(w * 4, h, &need) || image.rgba.size() < need)
    return failed("failed to build image buffer");
  if (image.rgba.empty() && w != 0 && h != 0) return failed("failed to build image buffer");
  fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failed(fmt::format("failed to create folder {}: {}", paths::to_lossy_string(dir), ec.message()));
  }
  auto encoded = platform::encode_png(w, h, image.rgba.data(), image.rgba.size());
  if (!encoded) return failed(fmt::format("failed to encode PNG: {}", encoded.error()));
  const std::string& png = *encoded;
  // The name is claimed after encoding, so a failed encode leaves no empty file behind.
  auto name = reserve_name(target);
  if (!name) return failed(fmt::format("failed to save {}: {}", paths::to_lossy_string(target), name.error()));
  if (auto r = paths::write_atomic(*name, png); !r) {
    std::error_code ec;
    // Removes the empty placeholder; the separate error code keeps a failed removal from throwing,
    // and the write error is still the one reported.
    fs::remove(*name, ec);
    return failed(fmt::format("failed to save {}: {}", paths::to_lossy_string(*name), r.error().message()));
  }
  return "Saved snapshot to " + paths::to_lossy_string(*name);
}

void save_pending(CapturedImage image, fs::path target, platform::Job<std::string>& job,
                  std::optional<platform::RepaintHandle> repaint) {
  // Shared ownership lets the task be copied without copying the pixels, and keeps them alive
  // until the job has finished with them.
  auto shared = std::make_shared<const CapturedImage>(std::move(image));
  auto started = job.start(
      "cv.snap-save", [shared, target] { return save_image(*shared, target); }, std::move(repaint));
  if (!started) {
    logging::error(kTarget, "snapshot writer could not be started: {}", started.error());
    // No worker will deliver a result here, so the job is finished by hand with the error as its
    // status text.
    job.finish("Snapshot failed: " + started.error());
  }
}

void start_folder_pick(fs::path start_dir, platform::Job<FolderPickResult>& job,
                       std::optional<platform::RepaintHandle> repaint) {
  auto started = job.start(
      "cv.folder-pick",
      [start_dir]() -> FolderPickResult {
        auto chosen = platform::pick_folder({"Choose snapshot save folder", start_dir});
        if (chosen) return paths::to_lossy_string(*chosen);
        return FolderPickCancelled{};
      },
      std::move(repaint));
  if (!started) {
    logging::error(kTarget, "folder picker could not be started: {}", started.error());
    // The caller sees the same result as for a dismissed dialog; the reason goes to the log.
    job.finish(FolderPickCancelled{});
  }
}

}  // namespace plexa::viewer::snapshot
