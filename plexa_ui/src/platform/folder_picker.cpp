/*
 * Asks the user for a folder through an installed replacement or a zenity child process, and turns
 * the answer into a path. A failed start is logged, but callers get the same empty result for it
 * as for a dismissed dialog.
 */
#include "platform/folder_picker.hpp"

#include "logging/log.hpp"
#include "platform/opener.hpp"

#include <mutex>

namespace plexa::platform {

namespace {
std::mutex g_mutex;
FolderPickerFn g_picker;
}  // namespace

std::optional<std::filesystem::path> pick_folder(const FolderPickRequest& request) {
  FolderPickerFn fn;
  {
    // Copied out so that the lock is not held while the dialog blocks; the replacement may itself
    // call set_folder_picker.
    std::lock_guard lock(g_mutex);
    fn = g_picker;
  }
  if (fn) return fn(request);
  std::vector<std::string> argv = {"zenity", "--file-selection", "--directory", "--title=" + request.title};
  // A trailing separator makes zenity open the folder itself rather than select it in its parent.
  if (!request.start_dir.empty()) argv.push_back("--filename=" + (request.start_dir / "").string());
  auto out = run_capture(argv);
  if (!out) {
    logging::warn("plexa_ui::platform::folder_picker", "folder dialog could not be started: {}", out.error());
    return std::nullopt;
  }
  if (out->status != 0) return std::nullopt;
  std::string path = out->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

void set_folder_picker(FolderPickerFn fn) {
  std::lock_guard lock(g_mutex);
  g_picker = std::move(fn);
}

}  // namespace plexa::platform
