/*
 * Draws the chat panel with Dear ImGui, frame by frame, from a copied snapshot of the backend's
 * chat state, and sends chat actions back as `ChatCommand`s. `show` drives a frame:
 * `take_snapshot` renews the copy when its revision has changed, then header, sign-in area,
 * transcript and input box are drawn from top to bottom out of that same snapshot. What must last
 * between frames lives in `ChatState`: drafts, flags and per-message caches, which are matched to
 * their messages again whenever the snapshot changes. The input box is drawn after the transcript,
 * so a scroll it asks for happens one frame later.
 */
#include "ui/views/chat/chat.hpp"

#include "ui/components/peer_text.hpp"
#include "backend/backend.hpp"
#include "backend/chat_client/protocol.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/colors.hpp"
#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"
#include "util/siphash.hpp"
#include "util/site_links.hpp"
#include "util/text.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>

namespace plexa::ui::views::chat {

namespace cc = backend::chat_client;
using state::ChatCommand;

const char* to_string(ChatPlacement v) { return v == ChatPlacement::Detached ? "Detached" : "DockedRight"; }

namespace {

// Nothing is awaited here: the outcome of a command shows up as a newer revision of the chat
// state, which `take_snapshot` picks up in a later frame.
void send(const FrameContext& ctx, ChatCommand c) { ctx.backend.send_chat_command(std::move(c)); }

// Error lines stand on the panel's card fill: the red as it reads there.
ImVec4 error_red(const theme::Theme& t) {
  return ui::colors::legible(theme::Palette::from_theme(t).chat_error, t.card_bg, t.text).vec4();
}

bool accent_button(const theme::Theme& t, const char* label, bool enabled, ImVec2 size = ImVec2(0, 0)) {
  // A disabled button never reports a click, so callers need no second check of `enabled`. The
  // three colours pushed here must match the count popped below.
  ImGui::BeginDisabled(!enabled);
  ImGui::PushStyleColor(ImGuiCol_Button, t.accent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, t.accent_strong.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleColor(3);
  ImGui::EndDisabled();
  return clicked;
}

// A button labelled with one glyph of the icon font (its label carries the id after "##").
bool glyph_button(const char* glyph, const char* id, bool small) {
  std::string label = std::string(glyph) + id;
  // The full size is fixed at 40 by 32, and `input_area` counts on those 40 pixels when it places
  // the attach button. A small button takes its size from the glyph instead.
  return small ? ImGui::SmallButton(label.c_str()) : ImGui::Button(label.c_str(), ImVec2(40, 32));
}

// Every address the chat opens passes here: only absolute web addresses leave for the browser.
void open_link(const FrameContext& ctx, const std::string& url) {
  if (markdown::is_safe_link(url)) ctx.shell.open_url(url);
}

void tooltip(const char* text) {
  // Refers to the item drawn just before the call. Without the flag, a disabled button would show
  // no tooltip.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

std::string title_of(const cc::ChatSessionMeta& c) {
  // Trimming serves the test only: a title of nothing but spaces is replaced, while any other
  // title comes back with its own spaces.
  return util::trim(c.title).empty() ? std::string("New Chat") : c.title;
}

// A frame around what is drawn between begin() and end(), as tall as its content: the fill goes on
// a channel below, once the content's extent is known.
class Frame {
 public:
  // Content goes to channel 1 from here on, shifted in by the margin and held in a group so that
  // its extent can be read as one item. Each frame has its own splitter, which is what lets the
  // service banner stand inside the status area's frame. The constructor leaves a group and a wrap
  // position open, so `end()` must follow exactly once, in the same window.
  Frame(ImVec2 margin, float inner_width) : margin_(margin), width_(inner_width) {
    dl_ = ImGui::GetWindowDrawList();
    split_.Split(dl_, 2);
    split_.SetCurrentChannel(dl_, 1);
    start_ = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start_.x + margin.x, start_.y + margin.y));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_width);
  }
  // Closes the frame: `fill` below the content, an outline when `outline` has any alpha.
  void end(ImU32 fill, ImU32 outline, float rounding, bool full_width = false) {
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImVec2 max = ImGui::GetItemRectMax();
    // Ignores how wide the content came out: with a margin of 10 and an inner width of 300 the
    // frame is always 320 wide. Otherwise the frame shrinks to its content.
    if (full_width) max.x = start_.x + margin_.x + width_;
    ImVec2 b(max.x + margin_.x, max.y + margin_.y);
    // Channel 0 is merged ahead of channel 1, so the fill lands beneath content that was drawn
    // before it. The merge has to happen even when the frame is out of view, or the content's draw
    // commands would stay in the splitter.
    split_.SetCurrentChannel(dl_, 0);
    if (ImGui::IsRectVisible(start_, b)) {
      dl_->AddRectFilled(start_, b, fill, rounding);
      if ((outline >> IM_COL32_A_SHIFT) & 0xFF) dl_->AddRect(start_, b, outline, rounding, 0, 1);
    }
    split_.Merge(dl_);
    // The cursor returns to the frame's corner and one dummy covers the whole area, margins
    // included. That makes the frame the last item, which `transcript` relies on to measure a
    // bubble's height and the probes to find its rectangle.
    ImGui::SetCursorScreenPos(start_);
    ImGui::Dummy(ImVec2(b.x - start_.x, b.y - start_.y));
  }

 private:
  ImDrawList* dl_;
  ImDrawListSplitter split_;
  ImVec2 start_;
  ImVec2 margin_;
  float width_;
};

// Width of `text` wrapped at `max` in the current font.
float wrapped_width(std::string_view text, float max) {
  // The measured width can be rounded up past the wrap limit, so it is capped at `max`.
  return std::min(max, ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, max).x);
}

// Drops every picture and parsed body of the conversation that is no longer shown.
void forget_conversation(ChatState& ui) {
  // The keys and the keyed snapshot go together with the caches. With `keyed_snapshot` empty, the
  // next `transcript` runs `settle_messages` again even if the snapshot itself is unchanged, and
  // so refills the hashes that `bubble` indexes.
  ui.markdown_cache.clear();
  ui.bubble_extents.clear();
  ui.keyed_snapshot.reset();
  ui.message_hashes.clear();
  ui.message_keys.clear();
  release_quality_images(ui.quality_images);
  release_markdown_images(ui.markdown_images);
  ui.expanded_plot.reset();
}

// Moves each entry to the index its message has now (the key under `keys`), and answers the
// entries whose messages are gone.
template <class T, class KeyOf>
std::vector<T> follow_messages(std::map<std::size_t, T>& cache, const std::vector<std::uint64_t>& keys, KeyOf key_of) {
  // The first pass leaves entries alone that still fit their index, and the second hands the loose
  // ones to the gaps. With entries A, B, C at 0, 1, 2 and new keys B, C, D, all three come loose;
  // B goes to 0, C to 1, index 2 stays without an entry, and A is returned as gone. Messages with
  // equal content share a key, hence the multimap.
  std::map<std::size_t, T> kept;
  std::multimap<std::uint64_t, T> loose;
  for (auto& [i, v] : cache) {
    if (i < keys.size() && key_of(v) == keys[i])
      kept.emplace(i, std::move(v));
    else
      loose.emplace(key_of(v), std::move(v));
  }
  for (std::size_t i = 0; i < keys.size() && !loose.empty(); ++i) {
    // An index filled by the first pass must not take a second entry, or a duplicate message
    // further down would lose its own.
    if (kept.contains(i)) continue;
    if (auto it = loose.find(keys[i]); it != loose.end()) {
      kept.emplace(i, std::move(it->second));
      loose.erase(it);
    }
  }
  cache = std::move(kept);
  std::vector<T> gone;
  for (auto& [k, v] : loose) gone.push_back(std::move(v));
  return gone;
}

// A new snapshot of the shown conversation: the caches follow their messages (a full conversation
// drops its oldest ones as new ones come, so an index then names another message), and the
// pictures of messages that left are released.
void settle_messages(ChatState& ui, const std::shared_ptr<const Snapshot>& snapshot) {
  // Runs before any bubble of this snapshot is drawn: it sizes both key vectors to the message
  // count, and `bubble` and `transcript` index them without a check.
  const auto& messages = snapshot->messages;
  ui.message_hashes.resize(messages.size());
  ui.message_keys.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    ui.message_hashes[i] = util::hash_text(m.text);
    // The key covers more than the text, because sources or plots can be added to a message whose
    // text stays the same, and its height then changes. The plot count is shifted to the high bits
    // and the role sits in the low ones, so small counts do not cancel each other out. The lists
    // count by size only, not by content.
    ui.message_keys[i] = ui.message_hashes[i] ^ (m.citations.size() * 0x9E3779B97F4A7C15ull) ^
                         (m.quality_plots.size() << 48) ^ static_cast<std::uint64_t>(m.role);
  }
  ui.keyed_snapshot = snapshot;
  follow_messages(ui.bubble_extents, ui.message_keys, [](const ChatState::BubbleExtent& e) { return e.key; });
  auto gone = follow_messages(ui.markdown_cache, ui.message_keys, [](const CachedMarkdown& c) { return c.key; });
  // Without departed entries there is nothing to release, which is the usual case when a message
  // is merely added at the end.
  if (gone.empty()) return;
  std::set<std::string> images;
  std::set<std::uint64_t> plots;
  for (const auto& g : gone) {
    images.insert(g.images.begin(), g.images.end());
    plots.insert(g.plots.begin(), g.plots.end());
  }
  for (const auto& [i, c] : ui.markdown_cache) {  // the same picture in a message that stays
    for (const auto& name : c.images) images.erase(name);
    for (std::uint64_t key : c.plots) plots.erase(key);
  }
  // What is left in the two sets was used by departed messages alone. The loader and
  // `markdown_images` are both told, since the latter is the list that `forget_conversation`
  // releases from later.
  for (const auto& name : images) {
    image::loader().forget(name);
    ui.markdown_images.erase(name);
  }
  for (std::uint64_t key : plots) release_quality_image(ui.quality_images, key, ui.expanded_plot);
}

void header(const FrameContext& ctx, ChatState& ui, const Snapshot& s) {
  const theme::Theme& t = ctx.theme;
  {
    fonts::Scope f(fonts::Family::Proportional, 13);
    bool clicked = accent_button(t, "+ New", true);
    components::item_probe::probe_last_item("chat.new");
    if (clicked) {
      send(ctx, ChatCommand::NewConversation{});
      // A question about deleting the previous chat is withdrawn, as the user has moved on.
      ui.pending_delete.reset();
    }
  }
  tooltip("Start a new chat");
  ImGui::SameLine();
  // This text stands when no listed conversation has the active id, for example before the first
  // message of a new chat.
  std::string active = "New Chat";
  for (const auto& c : s.conversations)
    if (c.session_id == s.active_session_id) active = title_of(c);
  // Keeps 110 pixels free for the small buttons to the right, but never lets the picker shrink
  // below 80.
  ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - 110));
  const bool picker_open = ImGui::BeginCombo("##chat_conversations", truncate(active, 20).c_str());
  components::item_probe::probe_last_item("chat.conversations");
  if (picker_open) {
    // The active entry on the accent with white text, as the other accent controls: the theme's
    // selection fill is too dark under the light theme's text.
    ImGui::PushStyleColor(ImGuiCol_Header, t.accent.vec4());
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, t.accent.vec4());
    for (const auto& c : s.conversations) {
      bool selected = c.session_id == s.active_session_id;
      // Conversations may have the same title, and ImGui would then give their rows the same id;
      // the session id keeps them apart.
      ImGui::PushID(c.session_id.c_str());
      if (selected) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
      if (selected) ImGui::PushStyleColor(ImGuiCol_HeaderHovered, t.accent.vec4());
      const bool clicked = ImGui::Selectable(truncate(title_of(c), 34).c_str(), selected);
      if (selected) ImGui::PopStyleColor(2);
      components::item_probe::probe_last_item("chat.conversation." + c.session_id);
      // Picking the conversation already shown sends nothing. The snapshot is not changed here:
      // the new selection appears once the backend has published it.
      if (clicked && !selected) send(ctx, ChatCommand::SelectConversation{c.session_id});
      ImGui::PopID();
    }
    ImGui::PopStyleColor(2);
    ImGui::EndCombo();
  }
  if (!s.active_session_id.empty()) {
    ImGui::SameLine();
    // Only notes the id; the command is sent after the "Yes" further down.
    if (glyph_button(icons::kWastebasket, "##chat_delete", true)) ui.pending_delete = s.active_session_id;
    tooltip("Delete this chat");
  }
  float side = ImGui::GetFrameHeight();
  // Sets the close and placement buttons against the right edge: two squares of the frame height
  // with 8 pixels between them.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - side * 2 - 8));
  if (glyph_button(icons::kCross, "##chat_close", true)) {
    ui.open = false;
    release_pictures(ui);
  }
  tooltip("Close chat");
  ImGui::SameLine();
  // Read before the click is handled, so the picture and the tooltip of this frame still belong to
  // the old placement. The position is saved as well, because the invisible button draws nothing
  // and the icon is painted over its area by hand.
  bool docked = ui.placement == ChatPlacement::DockedRight;
  ImVec2 p = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("##chat_placement", ImVec2(side, side)))
    ui.placement = docked ? ChatPlacement::Detached : ChatPlacement::DockedRight;
  bool hovered = ImGui::IsItemHovered();
  auto* dl = ImGui::GetWindowDrawList();
  if (hovered) dl->AddRectFilled(p, ImVec2(p.x + side, p.y + side), ImGui::GetColorU32(t.surface_alt.vec4()), 6);
  // At a frame height of 17 the icon is 12 pixels; from 19 upwards it stays at 14, and the rest of
  // the square is split evenly around it.
  float icon = std::clamp(side - 5, 11.0f, 14.0f);
  ImVec2 a(p.x + (side - icon) / 2, p.y + (side - icon) / 2), b(a.x + icon, a.y + icon);
  ImU32 col = ImGui::GetColorU32(t.text.vec4());
  // The picture shows what a click leads to: a box with a line running out of its corner to
  // detach, a box with its right part filled to dock.
  if (docked) {
    dl->AddRect(a, b, col, 0, 0, 1.5f);
    dl->AddLine(ImVec2(a.x + icon * 0.45f, b.y - icon * 0.45f), ImVec2(b.x + 2, a.y - 2), col, 1.5f);
  } else {
    dl->AddRect(a, b, col, 0, 0, 1.5f);
    dl->AddRectFilled(ImVec2(a.x + icon * 0.58f, a.y), b, col);
  }
  if (hovered) ImGui::SetTooltip(docked ? "Detach chat into its own window" : "Dock chat to the right side");

  // The question shows only while the chat it was asked for is the active one, so a "Yes" cannot
  // hit another conversation picked in the meantime.
  if (ui.pending_delete && *ui.pending_delete == s.active_session_id) {
    ImGui::TextUnformatted("Delete this chat?");
    ImGui::SameLine();
    if (ImGui::SmallButton("Yes")) {
      send(ctx, ChatCommand::DeleteConversation{*ui.pending_delete});
      ui.pending_delete.reset();
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("No")) ui.pending_delete.reset();
  }
}

std::string host_of(const std::string& origin) {
  auto parts = image::http_url_parts(origin);
  if (!parts) return origin;
  std::string_view a = parts->authority;
  // An IPv6 host has colons of its own, so it is cut at the closing bracket rather than at the
  // last colon.
  if (a.starts_with('[')) return std::string(a.substr(0, a.find(']') + 1));
  // Drops the port: "host:8443" gives "host". Without a colon `rfind` returns `npos` and the whole
  // authority remains.
  return std::string(a.substr(0, a.rfind(':')));
}

// The service in use and its host, in its own colour.
void service_banner(const theme::Theme& t, cc::ChatEnvironment env, float width) {
  const bool dev = env == cc::ChatEnvironment::Development;
  const BannerColours colours = service_banner_colours(t, dev);
  const ImU32 env_colour = colours.outline.u32();
  const ImU32 text_colour = colours.text.u32();
  std::string line =
      std::string(dev ? "DEVELOPMENT \u00b7 " : "PRODUCTION \u00b7 ") + host_of(cc::protocol::origin(env));
  // The 16 taken off are the two side margins of 8, so the full-width frame comes out at exactly
  // `width`.
  Frame frame(ImVec2(8, 6), std::max(1.f, width - 16));
  {
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(text_colour));
    components::fit_text(line, width - 16);
    ImGui::PopStyleColor();
  }
  if (dev) {
    fonts::Scope f(fonts::Family::Proportional, 11);
    ImGui::TextColored(t.text_muted.vec4(), "Separate development account and conversation data");
  }
  frame.end(colours.fill.u32(), env_colour, 8, true);
}

void status_area(const FrameContext& ctx, ChatState& ui, const Snapshot& s, bool development, float width) {
  const theme::Theme& t = ctx.theme;
  // Taken before anything is drawn: the error text at the end needs the left edge to work out
  // where to wrap, and the cursor has moved by then.
  const float left = ImGui::GetCursorPosX();
  if (development) {
    ImGui::TextUnformatted("Chat service");
    ImGui::Dummy(ImVec2(0, 4));
    // A switch throws away the panel's state, so it has to wait until no answer and no sign-in is
    // outstanding.
    bool enabled = !s.busy && !ui.login_pending;
    float bw = std::max(0.0f, (width - ImGui::GetStyle().ItemSpacing.x) / 2);
    // Draws one of the two service buttons. The selected one is filled with its service colour and
    // has no border; the other has the plain fill with a one-pixel border. Clicking the selected
    // one has no effect.
    auto button = [&](const char* label, cc::ChatEnvironment env) {
      const bool selected = s.environment == env;
      const bool dev = env == cc::ChatEnvironment::Development;
      const ImVec4 amber =
          t.dark ? ImVec4(0xEF / 255.f, 0x9F / 255.f, 0x27 / 255.f, 1) : ImVec4(0xA6 / 255.f, 0x63 / 255.f, 0, 1);
      ImVec4 fill = t.surface_alt.vec4(), text = t.text.vec4(), outline = dev ? amber : t.border.vec4();
      if (selected) {
        fill = dev ? amber : t.accent.vec4();
        text = dev && t.dark ? ImVec4(0x18 / 255.f, 0x1F / 255.f, 0x1E / 255.f, 1) : ImVec4(1, 1, 1, 1);
      }
      ImGui::BeginDisabled(!enabled);
      ImGui::PushStyleColor(ImGuiCol_Button, fill);
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, selected ? fill : t.surface.vec4());
      ImGui::PushStyleColor(ImGuiCol_Text, text);
      ImGui::PushStyleColor(ImGuiCol_Border, outline);
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, selected ? 0.f : 1.f);
      bool clicked = ImGui::Button(label, ImVec2(bw, 30));
      components::item_probe::probe_last_item(dev ? "chat.service_development" : "chat.service_production");
      if (clicked && !selected) {
        // The reset empties drafts, caches and the held snapshot before the command goes out, so
        // nothing of one service is shown under the other. Drawing goes on with `s`, which stays
        // alive only because `show` keeps its own pointer to it.
        reset_for_switch(ui);
        send(ctx, ChatCommand::SwitchEnvironment{env});
      }
      ImGui::PopStyleVar();
      ImGui::PopStyleColor(4);
      ImGui::EndDisabled();
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip(
            enabled ? "Use the %s Mirel service" : "Finish the current chat action before switching services", label);
    };
    button("Production", cc::ChatEnvironment::Production);
    ImGui::SameLine();
    button("Development", cc::ChatEnvironment::Development);
    ImGui::Dummy(ImVec2(0, 5));
    service_banner(t, s.environment, width);
    ImGui::Dummy(ImVec2(0, 8));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), t.border.u32(), 1);
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (!s.auth.signed_in) {
    ImGui::TextUnformatted("Log in to chat \u2014 or request access if you don't have an account yet.");
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint("##chat_email", "email", &ui.email);
    components::item_probe::probe_last_item("chat.email");
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint("##chat_password", "password", &ui.password, ImGuiInputTextFlags_Password);
    components::item_probe::probe_last_item("chat.password");
    ImGui::Dummy(ImVec2(0, 4));
    // The e-mail is judged without surrounding spaces, but the password is taken as typed, since
    // spaces may belong to it. A pending attempt blocks a second one.
    bool can = !ui.login_pending && !util::trim(ui.email).empty() && !ui.password.empty();
    const bool log_in = accent_button(t, "Log in", can);
    components::item_probe::probe_last_item("chat.login");
    if (log_in) {
      send(ctx, ChatCommand::Login{ui.email, ui.password});
      ui.login_pending = true;
      // Remembers which revision the attempt started from, so that `take_snapshot` can tell an old
      // error still on display from the answer to this attempt.
      ui.login_revision = s.revision;
      // `clear()` alone only sets the length to zero and leaves the characters in the buffer, so
      // they are overwritten first. The command already holds its own copy, and the e-mail stays
      // for another try.
      std::fill(ui.password.begin(), ui.password.end(), '\0');
      ui.password.clear();
    }
    ImGui::SameLine();
    if (ImGui::Button("Request access")) {
      ctx.shell.open_url(std::string(util::site_links::kContactForm) +
                         "?Subject=" + cc::protocol::percent_encode("Request Mirel AI access") +
                         "&your-message=" + cc::protocol::percent_encode("Hi, I'd like to request access to Mirel AI"));
    }
    tooltip("Opens the Corvana contact form in your browser");
    if (ui.login_pending) {
      ImGui::SameLine();
      components::spinner(16, t.accent);
    }
  } else {
    // The quota is worked out once per revision instead of in every frame; a newer revision makes
    // the stored pair stale.
    if (!ui.quota_cache || ui.quota_cache->first != s.revision)
      ui.quota_cache = std::pair{s.revision, status::quota_progress(s.auth.quota)};
    const auto& progress = ui.quota_cache->second;
    float part = std::max(0.0f, width - 64);
    std::string label = "Signed in as " + s.auth.email;
    // The bar shares the line only if 360 pixels remain after 64 are set aside for "Log out". At a
    // width of 424 that is just met, and the bar gets 0.28 * 360, about 101 pixels; narrower
    // panels show it on a line of its own below.
    bool inline_bar = progress && part >= 360;
    float bar_w = std::clamp(0.28f * part, 84.0f, 132.0f);
    {
      fonts::Scope f(fonts::Family::Proportional, 13);
      ImGui::AlignTextToFramePadding();
      components::fit_text(label, inline_bar ? std::max(part - bar_w - ImGui::GetStyle().ItemSpacing.x, 80.0f) : part);
    }
    components::item_probe::probe_last_item("chat.signed_in");
    if (inline_bar) {
      ImGui::SameLine();
      status::render_quota_bar(t, *progress, bar_w);
    }
    float logout_w = ImGui::CalcTextSize("Log out").x + ImGui::GetStyle().FramePadding.x * 2;
    // Inside the frame's group, SameLine counts from the group's left edge.
    ImGui::SameLine(std::max(0.f, width - logout_w));
    if (ImGui::SmallButton("Log out")) send(ctx, ChatCommand::Logout{});
    if (progress && !inline_bar) {
      ImGui::Dummy(ImVec2(0, 4));
      status::render_quota_bar(t, *progress, std::max(84.0f, width));
    }
  }
  if (s.error) {
    ImGui::Dummy(ImVec2(0, 6));
    const ImVec4 red = error_red(t);
    float h = ImGui::CalcTextSize(s.error->c_str(), nullptr, false, width).y;
    // A long error wraps; past a few lines it scrolls, so its end can always be read.
    const float max_h = ImGui::GetTextLineHeightWithSpacing() * 4;
    if (h > max_h) ImGui::BeginChild("##chat_error", ImVec2(width, max_h), false);
    // Wrap positions are local to the window. Inside the scrolling child, 0 means its right edge;
    // outside it, the edge is counted from the `left` saved at the top.
    ImGui::PushTextWrapPos(h > max_h ? 0.f : left + width);
    components::peer_text(red, *s.error, components::kPeerTooltipBytes);
    ImGui::PopTextWrapPos();
    if (h > max_h) ImGui::EndChild();
  }
}

void bubble(const FrameContext& ctx, ChatState& ui, const cc::ChatMessage& m, std::size_t index, float w) {
  const theme::Theme& t = ctx.theme;
  // The 20 are the frame's two margins. In a panel 400 wide the content gets 308, so the whole
  // bubble takes 328, which is 82 percent.
  const float content = std::clamp(0.82f * w - 20, 140.f, std::max(w - 20, 60.f));
  const bool user = m.role == cc::ChatRole::User;
  if (user) {
    fonts::Scope f(fonts::Family::Proportional, 14);
    float text_w = std::max(1.f, wrapped_width(m.text, content));
    // Pushes the user's bubble to the right edge: with 400 available and text 100 wide, the frame
    // starts 280 in and ends at 400.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, w - text_w - 20));
    Frame frame(ImVec2(10, 10), text_w);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    // A blank stands in for an empty message, so the bubble still has the height of one line.
    components::long_text(m.text.empty() ? std::string_view(" ") : std::string_view(m.text), false);
    ImGui::PopStyleColor();
    frame.end(t.accent.u32(), 0, 12);
    return;
  }
  if (m.role == cc::ChatRole::System) {
    fonts::Scope f(fonts::Family::Proportional, 14);
    Frame frame(ImVec2(10, 10), content);
    ImGui::PushStyleColor(ImGuiCol_Text, t.text_muted.vec4());
    components::long_text(m.text.empty() ? std::string_view(" ") : std::string_view(m.text), false);
    ImGui::PopStyleColor();
    frame.end(t.surface_alt.u32(), t.border.u32(), 12);
    return;
  }
  const std::uint64_t hash = ui.message_hashes[index];
  // Parsing is done once per text, not per frame. The layout belongs to the parsed blocks and is
  // reset with them, as it would otherwise describe another text.
  auto [entry, fresh] = ui.markdown_cache.try_emplace(index);
  auto& cache = entry->second;
  if (fresh || cache.text_hash != hash) {
    cache.text_hash = hash;
    cache.parsed = markdown::parse(m.text);
    cache.layout = {};
  }
  // Stored on every draw, because `settle_messages` recognises the entry by this key when the
  // message moves to another index.
  cache.key = ui.message_keys[index];
  Frame frame(ImVec2(10, 10), content);
  markdown::RenderContext rc;
  rc.max_width = content;
  rc.id_salt = util::hash_text(std::to_string(index));
  // The callbacks capture by reference, which holds because `rc` is used for the render call below
  // and ends with this function.
  rc.open_link = [&](const std::string& url) { open_link(ctx, url); };
  rc.images = &cache.images;
  rc.copy_text = [&](const std::string& text) { ctx.shell.set_clipboard(text); };
  markdown::render(t, cache.parsed, rc, &cache.layout);
  // The names are kept twice: per message, so that they can go when it leaves, and for the whole
  // conversation, so that all can be released at once.
  ui.markdown_images.insert(cache.images.begin(), cache.images.end());
  render_quality_plots(t, m.quality_plots, content, ui.quality_images, ui.expanded_plot, &cache.plots);
  if (!m.citations.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 2), ImVec2(p.x + content, p.y + 2), t.border.u32(), 1);
    ImGui::Dummy(ImVec2(content, 5));
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImGui::TextColored(t.text_muted.vec4(), "Sources");
    for (std::size_t i = 0; i < m.citations.size(); ++i) {
      const std::string& c = m.citations[i];
      // The same source may be cited twice; the position keeps the ids apart.
      ImGui::PushID(static_cast<int>(i));
      // Cut to 64 characters, and within the bubble as well; the whole text shows on hover.
      std::string shown = components::ellipsize(truncate(c, 64), content);
      // Only a web address is a link; any other source is named as plain text.
      const bool link = markdown::is_safe_link(c);
      ImGui::TextColored(link ? markdown::link_colour(t).vec4() : t.text.vec4(), "%s", shown.c_str());
      components::item_probe::probe_last_item("chat.citation." + std::to_string(i));
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      if (link)
        ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f),
                                            markdown::link_colour(t).u32(), 1);
      if (ImGui::IsItemHovered()) {
        if (link) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        components::peer_tooltip(c);
      }
      // Needs no test of `link`: `open_link` applies the same check, so a click on a plain source
      // does nothing.
      if (ImGui::IsItemClicked()) open_link(ctx, c);
      ImGui::PopID();
    }
  }
  frame.end(t.surface.u32(), t.border.u32(), 12);
  components::item_probe::probe_last_item("chat.reply");
}

void transcript(const FrameContext& ctx, ChatState& ui, const std::shared_ptr<const Snapshot>& snapshot, float height) {
  const theme::Theme& t = ctx.theme;
  const Snapshot& s = *snapshot;
  ImGui::BeginChild("##chat_transcript", ImVec2(0, std::max(64.0f, height)), false);
  // Another conversation: the pictures of the old one go, and so does the inspector; it opens at its end.
  if (s.active_session_id != ui.shown_session) {
    // Has to come before the settling below. It empties the key vectors and `keyed_snapshot`, and
    // the next check then fills them for the conversation now shown.
    forget_conversation(ui);
    ui.shown_session = s.active_session_id;
    ui.scroll_to_end = true;
  }
  // Comparing pointers is enough, since `take_snapshot` makes a new object only when the revision
  // changes.
  if (ui.keyed_snapshot != snapshot) settle_messages(ui, snapshot);
  // Set from the snapshot's own service in every frame, ahead of the bubbles, so that it follows a
  // switch of service.
  if (auto parts = image::http_url_parts(cc::protocol::origin(s.environment)))
    set_remote_image_authority(parts->authority);
  ImGui::Dummy(ImVec2(0, 4));
  const float w = ImGui::GetContentRegionAvail().x;
  if (s.messages.empty() && !s.busy) {
    ImGui::Dummy(ImVec2(0, 28));
    fonts::Scope f(fonts::Family::Proportional, 14);
    const char* greeting =
        "Hi, I'm Mirel \u2014 I can tell you how your signal looks and how to improve it, or help you use the app.";
    float gw = wrapped_width(greeting, std::max(60.f, w - 20));
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, (w - gw) / 2));
    // One pixel more than measured, so that rounding does not break the last word onto another
    // line.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + gw + 1);
    ImGui::TextColored(t.text_muted.vec4(), "%s", greeting);
    ImGui::PopTextWrapPos();
  }
  for (std::size_t i = 0; i < s.messages.size(); ++i) {
    const auto& m = s.messages[i];
    const std::uint64_t key = ui.message_keys[i];
    auto& extent = ui.bubble_extents[i];
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // A bubble out of view is replaced by a blank of its known height, which spares the drawing
    // but keeps the scroll range. It must have been drawn once with the same content at the same
    // width; a new message, or any change of the panel's width, leads to a full draw that measures
    // again.
    if (extent.key == key && extent.width == w && extent.height > 0 &&
        !ImGui::IsRectVisible(top, ImVec2(top.x + w, top.y + extent.height))) {
      ImGui::Dummy(ImVec2(1, extent.height));
    } else {
      ImGui::PushID(static_cast<int>(i));
      bubble(ctx, ui, m, i, w);
      ImGui::PopID();
      // The last item is the dummy from `Frame::end`, so its lower edge is the bubble's. An item
      // added after the frame in `bubble` would distort the stored height.
      extent = {key, w, ImGui::GetItemRectMax().y - top.y};
    }
    if (i + 1 == s.messages.size())  // for window tests: where the newest message is, in view or not
      if (auto probe = components::item_probe::hook())
        probe("chat.last_message", top.x, top.y, top.x + w, top.y + extent.height);
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (s.busy) {
    ImGui::Dummy(ImVec2(0, 2));
    fonts::Scope f(fonts::Family::Proportional, 13);
    components::spinner(14, t.accent);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::PushTextWrapPos(0.f);
    components::peer_text(t.text_muted.vec4(), s.progress ? std::string_view(*s.progress) : "Thinking\u2026");
    ImGui::PopTextWrapPos();
  }
  // Kept at the end while the user has not scrolled up; brought there when asked.
  if (ui.scroll_to_end || ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4) ImGui::SetScrollHereY(1.0f);
  // The request holds for one frame. The scroll range compared above was set when the child began,
  // before this frame's new content counts, so a message that has just arrived does not look like
  // the user having scrolled up.
  ui.scroll_to_end = false;
  ImGui::EndChild();
  components::item_probe::probe_last_item("chat.transcript");
  // Drawn after the child has ended, so the inspector is not part of the scrolling content.
  render_plot_inspector(t, ui.expanded_plot);
}

void issue_window(const FrameContext& ctx, ChatState& ui, const Snapshot& s) {
  const theme::Theme& t = ctx.theme;
  input::drain_file_pick(ui);
  // Inside the window that shows the panel, whatever its size, so its close button stays reachable.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // At most 420 wide, with 16 pixels spared in a smaller viewport: 300 gives 284. It does not go
  // below 200. The height of 0 below lets the window fit its content.
  const float width = std::min(420.f, std::max(200.f, vp->WorkSize.x - 16));
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_TitleBg, t.surface_alt.vec4());
  ImGui::PushStyleColor(ImGuiCol_TitleBgActive, t.surface_alt.vec4());
  ImGui::PushStyleColor(ImGuiCol_TitleBgCollapsed, t.surface_alt.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, t.text.vec4());
  ImGui::PushStyleColor(ImGuiCol_WindowBg, t.panel_bg.vec4());
  ImGui::PushStyleColor(ImGuiCol_Border, t.border.vec4());
  // Starts as true in each frame and turns false only when the title bar's cross is clicked. That
  // click hides the window at the end of this function but leaves the description and attachments
  // for the next opening.
  bool open = true;
  if (ImGui::Begin("Report Issue", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    // Moved or left over from a larger window: brought back inside.
    ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    // The inner `max` keeps the upper limit from falling below the lower one when the window is
    // larger than the viewport; it then sits at the top left corner.
    ImVec2 fixed(std::clamp(pos.x, vp->WorkPos.x, std::max(vp->WorkPos.x, vp->WorkPos.x + vp->WorkSize.x - size.x)),
                 std::clamp(pos.y, vp->WorkPos.y, std::max(vp->WorkPos.y, vp->WorkPos.y + vp->WorkSize.y - size.y)));
    if (fixed.x != pos.x || fixed.y != pos.y) ImGui::SetWindowPos(fixed);
    {
      fonts::Scope f(fonts::Family::Proportional, 13);
      ImGui::TextColored(t.text_muted.vec4(), "Description");
    }
    ImGui::InputTextMultiline("##issue_description", &ui.issue_description,
                              ImVec2(-1, ImGui::GetTextLineHeight() * 5 + 8));
    if (ui.issue_description.empty() && !ImGui::IsItemActive()) {
      ImVec2 r = ImGui::GetItemRectMin();
      ImGui::GetWindowDrawList()->AddText(ImVec2(r.x + 6, r.y + 4), t.text_muted.u32(),
                                          "What happened? What did you expect instead?");
    }
    ImGui::Dummy(ImVec2(0, 8));
    input::render_attachment_list(t, ui.issue_attachments);
    // One file choice runs at a time, shared with the prompt's attach button; the target passed to
    // `start` tells the two apart. The callback captures the shell rather than `ctx`, since the
    // choice lasts beyond this frame.
    ImGui::BeginDisabled(ui.file_pick.in_progress);
    if (ImGui::Button("Attach Files"))
      ui.file_pick.start(input::PickTarget::IssueReport, [&shell = ctx.shell] { shell.request_repaint(); });
    ImGui::EndDisabled();
    float submit_w = ImGui::CalcTextSize("Submit").x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - submit_w));
    bool submit = accent_button(t, "Submit", !s.busy && !util::trim(ui.issue_description).empty());
    components::item_probe::probe_last_item("chat.issue_submit");
    if (submit) {
      send(ctx,
           ChatCommand::ReportIssue{std::string(util::trim(ui.issue_description)), std::move(ui.issue_attachments)});
      // A moved-from vector has no guaranteed content, so it is cleared explicitly before the next
      // report uses it.
      ui.issue_attachments.clear();
      ui.issue_description.clear();
      ui.report_issue_open = false;
    }
  }
  // `End` and the colour pops are called whatever `Begin` returned, as ImGui requires for windows.
  ImGui::End();
  ImGui::PopStyleColor(6);
  if (!open) ui.report_issue_open = false;
}

void input_area(const FrameContext& ctx, ChatState& ui, const Snapshot& s) {
  const theme::Theme& t = ctx.theme;
  // Collects a finished file choice before the attachments are listed, and before the early
  // return, so it is taken in even when nobody is signed in.
  input::drain_file_pick(ui);
  if (!s.auth.signed_in) {
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImGui::TextColored(t.text_muted.vec4(), "Log in above to start chatting.");
    if (auto probe = components::item_probe::hook()) {  // for window tests: no box takes typing
      probe("chat.prompt_ready", 0, 0, 0, 0);
      probe("chat.signed_in", 0, 0, 0, 0);
    }
    return;
  }
  bool request = false;
  // The box is disabled while an answer is awaited and takes the focus back after it.
  if (s.busy && ui.awaiting_answer) {
    ui.focus_prompt = true;
    ui.awaiting_answer = false;
    ui.answer_coming = true;
  }
  if (!s.busy && ui.answer_coming) {  // answered: the answer comes into view, wherever the user had scrolled
    ui.answer_coming = false;
    ui.scroll_to_end = true;
  }
  // Applies to the next widget, so it must directly precede the prompt. While busy the wish is
  // kept, because a disabled box cannot take the focus.
  if (!s.busy && ui.focus_prompt) {
    ImGui::SetKeyboardFocusHere();
    ui.focus_prompt = false;
  }
  ImGui::BeginDisabled(s.busy);
  // An empty prompt gets 4 lines and one with four or more line breaks gets 5, after which the box
  // scrolls. `show` reserves room for 5, so a higher limit here would need a change there.
  float lines = std::clamp(static_cast<float>(std::count(ui.prompt.begin(), ui.prompt.end(), '\n') + 1), 4.0f, 5.0f);
  const ImGuiID prompt_id = ImGui::GetID("##chat_prompt");
  ImGui::InputTextMultiline("##chat_prompt", &ui.prompt, ImVec2(-1, ImGui::GetTextLineHeight() * lines + 12));
  components::item_probe::probe_last_item("chat.prompt");
  // Saved now because later widgets replace the last item, while the probe at the end still needs
  // this rectangle.
  const ImVec2 prompt_min = ImGui::GetItemRectMin(), prompt_max = ImGui::GetItemRectMax();
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
  // Enter counts only while the prompt itself is active, not in another field such as the issue
  // description. With Shift it stays an ordinary line break.
  if (ImGui::GetActiveID() == prompt_id && enter && !ImGui::GetIO().KeyShift) request = true;
  if (ui.prompt.empty() && !ImGui::IsItemActive()) {
    ImVec2 r = ImGui::GetItemRectMin();
    ImGui::GetWindowDrawList()->AddText(ImVec2(r.x + 6, r.y + 4), ImGui::GetColorU32(t.text_muted.vec4()),
                                        "Ask Mirel\u2026  (Enter to send, Shift+Enter for newline)");
  }
  ImGui::EndDisabled();
  if (ui.attach_notice) {
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImGui::PushTextWrapPos(0.f);
    components::peer_text(error_red(t), *ui.attach_notice);
    ImGui::PopTextWrapPos();
    components::item_probe::probe_last_item("chat.attach_notice");
  }
  input::render_attachment_list(t, ui.prompt_attachments);
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::BeginDisabled(s.busy);
  if (ImGui::Button("Report Issue", ImVec2(104, 32))) ui.report_issue_open = true;
  components::item_probe::probe_last_item("chat.report_issue");
  ImGui::EndDisabled();
  // Attachments alone are enough to send; a prompt of nothing but spaces is not.
  bool has_content = !util::trim(ui.prompt).empty() || !ui.prompt_attachments.empty();
  // Leaves room at the right edge for the 40 wide attach button, the 76 wide "Send" and the gap
  // between them.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 76 - 40 - ImGui::GetStyle().ItemSpacing.x));
  ImGui::BeginDisabled(s.busy || ui.file_pick.in_progress);
  {
    fonts::Scope f(fonts::Family::Proportional, 14);
    ImGui::PushStyleColor(ImGuiCol_Button, t.surface.vec4());
    if (glyph_button(icons::kPaperclip, "##chat_attach", false))
      ui.file_pick.start(input::PickTarget::Prompt, [&shell = ctx.shell] { shell.request_repaint(); });
    ImGui::PopStyleColor();
  }
  ImGui::EndDisabled();
  tooltip("Attach file");
  ImGui::SameLine();
  if (accent_button(t, "Send", !s.busy && has_content, ImVec2(76, 32))) request = true;
  components::item_probe::probe_last_item("chat.send");
  // Enter arrives here without the button's own disabling, so both conditions are tested again. An
  // Enter in an empty prompt is dropped.
  if (request && !s.busy && has_content) {
    send(ctx, ChatCommand::Ask{std::string(util::trim(ui.prompt)), std::move(ui.prompt_attachments)});
    ui.prompt_attachments.clear();
    ui.prompt.clear();
    // While the box is active it keeps its own copy of the text and would write it back next
    // frame: let go of it, so the next frame starts from the emptied prompt.
    if (ImGui::GetActiveID() == prompt_id) ImGui::ClearActiveID();
    // Gives the focus back at once if the next frame is still idle. Once the busy state arrives,
    // the flag is set anew, so the focus also returns after the answer.
    ui.focus_prompt = true;
    ui.awaiting_answer = true;
    ui.scroll_to_end = true;
  }
  // For window tests: the box's rectangle while it takes typing, an empty one otherwise.
  if (auto probe = components::item_probe::hook()) {
    bool ready = !s.busy && ImGui::GetActiveID() == prompt_id;
    probe("chat.prompt_ready", ready ? prompt_min.x : 0, ready ? prompt_min.y : 0, ready ? prompt_max.x : 0,
          ready ? prompt_max.y : 0);
  }
  // Reached only when signed in, because the signed-out path has returned above.
  if (ui.report_issue_open) issue_window(ctx, ui, s);
}

}  // namespace

std::string truncate(std::string_view text, std::size_t n) {
  std::size_t chars = 0, cut = 0;
  // Walks the text by UTF-8 characters and notes the byte offset where the kept part ends, so a
  // character is never split. With `n` at 20, a text of 20 characters comes back whole; one of 25
  // is cut after the 19th and the ellipsis makes the 20th. Spaces before the ellipsis are trimmed,
  // which can make the result shorter.
  for (std::size_t i = 0; i < text.size(); ++chars) {
    char32_t c = 0;
    i += util::decode_utf8(text, i, c);
    if (chars + 1 == n - 1 || n <= 1) cut = i;
  }
  if (chars <= n) return std::string(text);
  return std::string(util::trim_end(text.substr(0, cut))) + "\u2026";
}

void release_pictures(ChatState& ui) {
  // Forgetting the session id as well makes the next `transcript` treat a conversation as newly
  // opened and start at its end.
  forget_conversation(ui);
  ui.shown_session.clear();
}

void reset_for_switch(ChatState& ui) {
  // Only these three values outlive the switch: whether the first refresh was sent, and the
  // panel's visibility and place.
  bool refresh = ui.refresh_sent;
  bool open = ui.open;
  auto placement = ui.placement;
  // Must come before the assignment, which would discard the lists of pictures without releasing
  // them.
  release_pictures(ui);
  ui = ChatState{};
  ui.refresh_sent = refresh;
  ui.open = open;
  ui.placement = placement;
}

bool take_snapshot(const FrameContext& ctx, ChatState& ui) {
  bool development = false;
  {
    // The access to the shared state ends with this block, before any command is sent. The copy is
    // made only for a new revision, so in quiet frames the pointer stays the same and the caches
    // built on it hold.
    auto st = ctx.read_state();
    if (!ui.snapshot || ui.snapshot_revision != st->chat_state.revision) {
      ui.snapshot = std::make_shared<const Snapshot>(st->chat_state);
      ui.snapshot_revision = st->chat_state.revision;
    }
    development = st->development;
  }
  // Asks the backend for its current state once, on the first frame that shows the panel.
  if (!ui.refresh_sent) {
    ui.refresh_sent = true;
    send(ctx, ChatCommand::Refresh{});
  }
  // A pending sign-in ends on a newer revision (two identical failures still settle it).
  if (ui.login_pending) {
    const Snapshot& s = *ui.snapshot;
    // An error ends the attempt only if its revision is newer than the one noted at login, as the
    // message of an earlier failure may still be in the snapshot.
    if (s.auth.signed_in || (ui.login_revision && s.revision > *ui.login_revision && s.error)) {
      ui.login_pending = false;
      ui.login_revision.reset();
    }
  }
  return development;
}

void show(const FrameContext& ctx, ChatState& ui) {
  bool development = take_snapshot(ctx, ui);
  // Holds the snapshot for the whole frame: a switch of service inside `status_area` replaces `ui`
  // and with it `ui.snapshot`, while `s` is still read by everything below.
  std::shared_ptr<const Snapshot> keep = ui.snapshot;
  const Snapshot& s = *keep;
  ImGui::PushStyleColor(ImGuiCol_Text, ctx.theme.text.vec4());
  header(ctx, ui, s);
  ImGui::Separator();
  {
    const float width = std::max(1.f, ImGui::GetContentRegionAvail().x - 20);
    Frame frame(ImVec2(10, 10), width);
    status_area(ctx, ui, s, development, width);
    frame.end(ctx.theme.surface.u32(), 0, 8, true);
  }
  ImGui::Dummy(ImVec2(0, 6));
  float notice_h = 0.f;
  if (ui.attach_notice) {
    // As many lines as the wrapped notice takes below the prompt.
    ImFont* font = fonts::get(fonts::Family::Proportional, 13);
    const std::string& n = *ui.attach_notice;
    // Measured with the font and size that `input_area` draws the notice in; other values would
    // give the wrong number of lines.
    notice_h = font->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, ImGui::GetContentRegionAvail().x, n.data(),
                                   n.data() + n.size())
                   .y +
               ImGui::GetStyle().ItemSpacing.y;
  }
  // The input area lies below the transcript, so its height has to be estimated before either is
  // drawn. With a line height of 17 and no notice this is 85 + 12 + 32 + 24 = 153, and each
  // attachment adds 18. Rows added to `input_area` must be counted here, or they fall below the
  // visible panel.
  float input_h = s.auth.signed_in ? ImGui::GetTextLineHeight() * 5 + 12 + 32 + 24 + notice_h +
                                         18.0f * static_cast<float>(ui.prompt_attachments.size())
                                   : 24.0f;
  transcript(ctx, ui, keep, ImGui::GetContentRegionAvail().y - input_h);
  input_area(ctx, ui, s);
  ImGui::PopStyleColor();
}

BannerColours service_banner_colours(const theme::Theme& t, bool development) {
  using theme::Color32;
  BannerColours c;
  if (development) {
    c.outline = t.dark ? Color32::rgb(0xEF, 0x9F, 0x27) : Color32::rgb(0xA6, 0x63, 0x00);
    // The amber outline's light form in the dark theme: the outline's own colour reads only 3.5:1
    // on the fill.
    c.text = t.dark ? Color32::rgb(0xFF, 0xC8, 0x78) : Color32::rgb(0x8C, 0x52, 0x00);
  } else {
    // The production banner colour: the accent, in the dark theme a lighter mint than the bright
    // accent, which reads only 4.3:1 on the fill.
    c.outline = t.dark ? Color32::rgb(146, 234, 200) : t.accent;
    c.text = t.dark ? c.outline : t.text;
  }
  // Comes last because it blends the surface with the outline chosen above, which gives each
  // service a tint of its own.
  c.fill = ui::colors::mix(t.surface, c.outline, 0.14f);
  return c;
}

}  // namespace plexa::ui::views::chat
