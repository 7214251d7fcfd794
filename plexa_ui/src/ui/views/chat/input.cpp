/*
 * Gets files from an open dialog into the chat's attachment lists without stalling the frame loop.
 * FilePick::start hands the slot and a target to a thread, which turns the paths from
 * open_files_dialog into attachments and stores them together with that target. A later
 * drain_file_pick takes the result, ends the pick and appends to the list the target names;
 * render_attachment_list then shows a list and lets entries go. The slot has a lock but
 * in_progress has none, so start and drain_file_pick must run on the same thread.
 */
#include "ui/views/chat/input.hpp"

#include "ui/components/peer_text.hpp"
#include "logging/log.hpp"
#include "platform/opener.hpp"
#include "platform/thread.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/views/chat/chat.hpp"

#include <imgui.h>

#include <sstream>

namespace plexa::ui::views::chat::input {

namespace {
std::mutex g_dialog_mutex;
OpenDialogFn g_dialog;
constexpr const char* kTarget = "plexa_ui::ui::views::chat::input";
}  // namespace

void set_open_dialog(OpenDialogFn fn) {
  std::lock_guard lock(g_dialog_mutex);
  g_dialog = std::move(fn);
}

std::vector<std::filesystem::path> open_files_dialog(PickTarget target) {
  OpenDialogFn fn;
  {
    // Copied under the lock and called after it, so that a dialog that stays open for long does
    // not hold up set_open_dialog.
    std::lock_guard lock(g_dialog_mutex);
    fn = g_dialog;
  }
  if (fn) return fn(target);
  std::vector<std::string> argv = {"zenity", "--file-selection", "--multiple", "--separator=\n"};
  if (target == PickTarget::Prompt) {
    std::string filter = "--file-filter=Images, text, and documents |";
    for (const char* e : {"png",   "jpg", "jpeg", "gif",  "webp", "bmp", "txt", "md",   "csv", "tsv", "json",
                          "jsonl", "log", "xml",  "yaml", "yml",  "pdf", "doc", "docx", "rtf", "odt"})
      filter += std::string(" *.") + e;
    argv.push_back(filter);
  }
  auto out = platform::run_capture(argv);
  std::vector<std::filesystem::path> paths;
  // A dialog that could not be run and one that ended with a non-zero status, as zenity does on
  // cancel, both give an empty list.
  if (!out || out->status != 0) return paths;
  std::istringstream in(out->out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.emplace_back(line);
  }
  return paths;
}

void FilePick::start(PickTarget target, std::function<void()> repaint) {
  if (in_progress) return;
  in_progress = true;
  {
    std::lock_guard lock(slot->mutex);
    slot->value.reset();
  }
  // The thread holds its own reference to the slot instead of `this`, so it can still store its
  // result after the FilePick is gone.
  auto s = slot;
  auto started = platform::spawn_named("cv.file-pick", [s, target, repaint = std::move(repaint)] {
    PickedFiles picked = backend::chat_client::attachments::collect_files(open_files_dialog(target));
    {
      std::lock_guard lock(s->mutex);
      s->value = std::pair{target, std::move(picked)};
    }
    if (repaint) repaint();
  });
  if (!started) {
    // No dialog: the buttons must not stay disabled.
    logging::warn(kTarget, "chat: file dialog thread failed to start: {}", started.error());
    in_progress = false;
  }
}

void drain_file_pick(ChatState& ui) {
  std::optional<std::pair<PickTarget, PickedFiles>> got;
  {
    std::lock_guard lock(ui.file_pick.slot->mutex);
    got = std::move(ui.file_pick.slot->value);
    // Moving out of an optional leaves it engaged, so without the reset the next call would take
    // an emptied pick again.
    ui.file_pick.slot->value.reset();
  }
  if (!got) return;
  ui.file_pick.in_progress = false;
  auto& list = got->first == PickTarget::Prompt ? ui.prompt_attachments : ui.issue_attachments;
  for (auto& a : got->second.attachments) list.push_back(std::move(a));
  ui.attach_notice = backend::chat_client::attachments::notice_for(got->second);
}

void render_attachment_list(const theme::Theme& theme, std::vector<backend::chat_client::ChatFileAttachment>& list) {
  if (list.empty()) return;
  ImGui::Dummy(ImVec2(0, 4));
  // Erased only after the loop, so the indexes behind the rows and their IDs stay valid while the
  // list is drawn.
  std::optional<std::size_t> remove;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    // One line beside its button: a long name ends in "…" and shows whole on hover.
    const std::string line =
        list[i].name + " (" + backend::chat_client::attachments::size_text(list[i].size_bytes) + ")";
    const float button_w = ImGui::CalcTextSize("Remove").x + ImGui::GetStyle().FramePadding.x * 2;
    const std::string shown =
        components::ellipsize(line, ImGui::GetContentRegionAvail().x - button_w - ImGui::GetStyle().ItemSpacing.x);
    ImGui::TextColored(theme.text_muted.vec4(), "%s", shown.c_str());
    if (shown != line && ImGui::IsItemHovered()) components::peer_tooltip(line);
    ImGui::SameLine();
    if (ImGui::SmallButton("Remove")) remove = i;
    ImGui::PopID();
  }
  if (remove) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*remove));
}

}  // namespace plexa::ui::views::chat::input
