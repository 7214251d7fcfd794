/*
 * Asks for a folder through a replaceable function or, when none is set, through a zenity process
 * whose output is the chosen path.
 */
#include "platform/folder_dialog.hpp"

#include "platform/opener.hpp"

#include <mutex>

namespace plexa::platform {

namespace {
std::mutex g_mutex;
FolderDialogFn g_override;
}  // namespace

std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) {
  FolderDialogFn fn;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the function runs without the mutex, however long it takes.
    fn = g_override;
  }
  if (fn) return fn(start);
  std::string dir = start.string();
  // The trailing slash makes zenity open inside the folder.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  auto out = run_capture({"zenity", "--file-selection", "--directory", "--title=Choose a folder", "--filename=" + dir});
  if (!out || out->status != 0) return std::nullopt;
  std::string path = out->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

void set_folder_dialog(FolderDialogFn fn) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(fn);
}

}  // namespace plexa::platform
