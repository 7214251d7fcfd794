#pragma once
// Native folder selection (zenity, started with an argument vector). Blocks until the user
// answers, so call it from a worker thread. Tests replace it with set_folder_picker.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace plexa::platform {

struct FolderPickRequest {
  std::string title;
  std::filesystem::path start_dir;
};

// The chosen folder, or none when the dialog was closed without a choice.
using FolderPickerFn = std::function<std::optional<std::filesystem::path>(const FolderPickRequest&)>;

std::optional<std::filesystem::path> pick_folder(const FolderPickRequest& request);
// Replaces the dialog (an empty function restores zenity).
void set_folder_picker(FolderPickerFn fn);

}  // namespace plexa::platform
