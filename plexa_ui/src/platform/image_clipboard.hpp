#pragma once
// Images to the X11 clipboard: the PNG goes to `xclip -selection clipboard -t image/png` through a
// pipe (argument vector, no shell); xclip then serves the selection on its own. Tests replace the
// whole copy with set_image_clipboard.
#include "platform/window_shell.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plexa::platform {

inline constexpr const char* kImageCopyUnavailable =
    "Copying images to the clipboard is not available (xclip is not installed)";

// The first executable "xclip" on PATH.
std::optional<std::filesystem::path> find_xclip();

// PNG bytes of a screenshot (encode_png in platform/png.hpp).
std::expected<std::string, std::string> encode_png(const Screenshot& image);

// Blocks until xclip has read the whole image (it keeps serving it after it returns).
std::expected<void, std::string> run_xclip(const std::filesystem::path& xclip, const std::string& png);

// Answers at once: an error when no copy can be made (kImageCopyUnavailable without xclip); otherwise
// the encoding and xclip run on the thread "cv.clipboard" and their failures go to the log.
using ImageClipboardFn = std::function<std::expected<void, std::string>(std::shared_ptr<const Screenshot>)>;
std::expected<void, std::string> copy_image_to_clipboard(std::shared_ptr<const Screenshot> image);
// Replaces copy_image_to_clipboard (an empty function restores xclip).
void set_image_clipboard(ImageClipboardFn fn);

}  // namespace plexa::platform
