#pragma once
// The input area's file pick: a dialog on the short-lived thread cv.file-pick whose result comes back
// through a mutex-guarded slot, drained on the GUI thread.
#include "backend/chat_client/attachments.hpp"
#include "theme/theme.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace plexa::ui::views::chat {
struct ChatState;
}

namespace plexa::ui::views::chat::input {

enum class PickTarget { Prompt, IssueReport };
using PickedFiles = backend::chat_client::attachments::PickedFiles;

struct Slot {
  std::mutex mutex;
  std::optional<std::pair<PickTarget, PickedFiles>> value;
};

struct FilePick {
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  bool in_progress = false;

  // Starts a dialog unless one runs; `repaint` is called from the thread once the result is stored.
  void start(PickTarget target, std::function<void()> repaint);
};

// The multi-file open dialog (zenity): the picked paths, none when cancelled. Tests replace it.
using OpenDialogFn = std::function<std::vector<std::filesystem::path>(PickTarget)>;
void set_open_dialog(OpenDialogFn fn);
std::vector<std::filesystem::path> open_files_dialog(PickTarget target);

// Moves a finished result into the prompt or issue list and sets the notice.
void drain_file_pick(ChatState& ui);
// Rows "name (size)" with a "Remove" button each; removes the clicked one.
void render_attachment_list(const theme::Theme& theme, std::vector<backend::chat_client::ChatFileAttachment>& list);

}  // namespace plexa::ui::views::chat::input
