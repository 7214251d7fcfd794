#pragma once
// The native folder picker (zenity, started with an argument vector). Runs synchronously; tests
// replace it with set_folder_dialog.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace plexa::platform {

using FolderDialogFn = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& start)>;
// None when dismissed or when no picker could be started.
std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start);
void set_folder_dialog(FolderDialogFn fn);

}  // namespace plexa::platform
