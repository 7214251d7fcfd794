#pragma once
// The chat panel: header, status area, transcript and input area, docked or in its own window.
#include "backend/chat_client/types.hpp"
#include "ui/views/chat/input.hpp"
#include "ui/views/chat/markdown.hpp"
#include "ui/views/chat/plots.hpp"
#include "ui/views/chat/status.hpp"
#include "ui/views/frame_context.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plexa::ui::views::chat {

// The service banner's colours in `t`: its first line, its outline and its fill.
struct BannerColours {
  theme::Color32 text, outline, fill;
};
BannerColours service_banner_colours(const theme::Theme& t, bool development);

// Where the chat panel is shown: docked at the main window's right or in a window of its own.
enum class ChatPlacement : std::uint8_t { DockedRight, Detached };
const char* to_string(ChatPlacement v);

using Snapshot = backend::chat_client::ChatState;

// A message body parsed once, kept while the hash of its text (util::hash_text) stays the same,
// with where it was laid out and the pictures it shows.
struct CachedMarkdown {
  std::uint64_t text_hash = 0;
  std::uint64_t key = 0;  // of the whole message: it follows its message when the index changes
  markdown::ParsedMarkdown parsed;
  markdown::Layout layout;
  std::set<std::string> images;   // loader names of its Markdown pictures
  std::set<std::uint64_t> plots;  // its quality plots in `quality_images`
};

// The chat panel's state, shared by the docked panel and the chat window. `open` and `placement`
// are also stored preferences; nothing else is saved.
struct ChatState {
  bool open = false;
  ChatPlacement placement = ChatPlacement::DockedRight;

  std::string prompt;
  std::vector<backend::chat_client::ChatFileAttachment> prompt_attachments;
  std::optional<std::string> attach_notice;
  std::string email;
  std::string password;
  std::string issue_description;
  std::vector<backend::chat_client::ChatFileAttachment> issue_attachments;
  input::FilePick file_pick;
  std::optional<std::uint64_t> login_revision;  // chat state revision when "Log in" was pressed
  std::optional<std::string> pending_delete;
  std::shared_ptr<const Snapshot> snapshot;
  std::uint64_t snapshot_revision = 0;
  std::map<std::size_t, CachedMarkdown> markdown_cache;
  QualityImages quality_images;           // decoded plot textures by data-URL hash
  std::set<std::string> markdown_images;  // loader names of the pictures in shown replies
  std::string shown_session;              // conversation whose pictures are loaded
  // The snapshot whose messages the caches were last matched with, and per message the hash of its
  // text and a key of the whole message.
  std::shared_ptr<const Snapshot> keyed_snapshot;
  std::vector<std::uint64_t> message_hashes, message_keys;
  // Height of each bubble when last drawn, for the message and width it was drawn with: bubbles out
  // of view are stepped over by that height instead of being laid out.
  struct BubbleExtent {
    std::uint64_t key = 0;
    float width = 0, height = 0;
  };
  std::map<std::size_t, BubbleExtent> bubble_extents;
  std::optional<ExpandedQualityPlot> expanded_plot;  // plot shown in the inspector
  std::optional<std::pair<std::uint64_t, std::optional<status::QuotaProgress>>> quota_cache;
  bool report_issue_open = false;
  bool login_pending = false;
  bool refresh_sent = false;
  bool focus_prompt = false;
  bool awaiting_answer = false;  // a prompt went out: the box takes the focus back once it is answered
  bool answer_coming = false;    // the worker works on the prompt: its answer is scrolled into view
  bool scroll_to_end = false;    // the transcript shows its end on the next frame
};

// One frame of the chat panel; may close it (open = false) or move it between placements.
void show(const FrameContext& ctx, ChatState& state);

// The first-frame work of show() without drawing: snapshot, the one refresh, sign-in settling.
// Answers the backend's development flag.
bool take_snapshot(const FrameContext& ctx, ChatState& state);
// Releases the textures and decoded bytes of the shown conversation (the panel is no longer shown).
void release_pictures(ChatState& state);
// Empties every field before a service switch (the refresh stays sent).
void reset_for_switch(ChatState& state);
// "Title" shortened to n characters with "…".
std::string truncate(std::string_view text, std::size_t n);

}  // namespace plexa::ui::views::chat
