#pragma once
// Starting helper programs (xdg-open, zenity) with an argument vector; never through a shell.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plexa::platform {

// Starts argv[0] (looked up in PATH) and reaps it on a background thread.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);
// Starts the program and waits; answers its standard output and exit status.
struct ProgramOutput {
  int status = -1;
  std::string out;
};
std::expected<ProgramOutput, std::string> run_capture(const std::vector<std::string>& argv);

// Opens a URL or an absolute path with the desktop's default handler (xdg-open).
std::expected<void, std::string> open_url(const std::string& url);

// Hands the path to xdg-open on a thread of its own; never blocks.
void reveal_in_file_manager(const std::filesystem::path& path);

// Native save dialog (zenity). The chosen path, none when dismissed, or why no dialog could be
// shown (zenity missing or failing). Tests replace it with set_save_dialog.
struct SaveDialogRequest {
  std::string title;
  std::string default_name;
  std::string filter_name;
  std::string extension;
};
using SaveDialogResult = std::expected<std::optional<std::filesystem::path>, std::string>;
using SaveDialogFn = std::function<SaveDialogResult(const SaveDialogRequest&)>;
SaveDialogResult save_file_dialog(const SaveDialogRequest& request);
void set_save_dialog(SaveDialogFn fn);
// Ends every dialog process still open (the program is exiting); later dialogs fail at once.
void end_dialogs();

}  // namespace plexa::platform
