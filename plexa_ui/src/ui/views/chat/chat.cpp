#include "ui/views/chat/chat.hpp"

#include "backend/backend.hpp"
#include "backend/chat_client/protocol.hpp"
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

namespace plexa::ui::views::chat {

namespace cc = backend::chat_client;
using state::ChatCommand;

const char* to_string(ChatPlacement v) { return v == ChatPlacement::Detached ? "Detached" : "DockedRight"; }

namespace {

void send(const FrameContext& ctx, ChatCommand c) { ctx.backend.send_chat_command(std::move(c)); }

bool accent_button(const Theme& t, const char* label, bool enabled, ImVec2 size = ImVec2(0, 0)) {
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
  return small ? ImGui::SmallButton(label.c_str()) : ImGui::Button(label.c_str(), ImVec2(40, 32));
}

void tooltip(const char* text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

std::string title_of(const cc::ChatSessionMeta& c) {
  return util::trim(c.title).empty() ? std::string("New Chat") : c.title;
}

void header(const FrameContext& ctx, ChatState& ui, const Snapshot& s) {
  const Theme& t = ctx.theme;
  {
    fonts::Scope f(fonts::Family::Proportional, 13);
    if (accent_button(t, "+ New", true)) {
      send(ctx, ChatCommand::NewConversation{});
      ui.pending_delete.reset();
    }
  }
  tooltip("Start a new chat");
  ImGui::SameLine();
  std::string active = "New Chat";
  for (const auto& c : s.conversations)
    if (c.session_id == s.active_session_id) active = title_of(c);
  ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - 110));
  if (ImGui::BeginCombo("##chat_conversations", truncate(active, 20).c_str())) {
    for (const auto& c : s.conversations) {
      bool selected = c.session_id == s.active_session_id;
      ImGui::PushID(c.session_id.c_str());
      if (ImGui::Selectable(truncate(title_of(c), 34).c_str(), selected) && !selected)
        send(ctx, ChatCommand::SelectConversation{c.session_id});
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  if (!s.active_session_id.empty()) {
    ImGui::SameLine();
    if (glyph_button(icons::kWastebasket, "##chat_delete", true)) ui.pending_delete = s.active_session_id;
    tooltip("Delete this chat");
  }
  float side = ImGui::GetFrameHeight();
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - side * 2 - 8));
  if (glyph_button(icons::kCross, "##chat_close", true)) ui.open = false;
  tooltip("Close chat");
  ImGui::SameLine();
  bool docked = ui.placement == ChatPlacement::DockedRight;
  ImVec2 p = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("##chat_placement", ImVec2(side, side)))
    ui.placement = docked ? ChatPlacement::Detached : ChatPlacement::DockedRight;
  bool hovered = ImGui::IsItemHovered();
  auto* dl = ImGui::GetWindowDrawList();
  if (hovered) dl->AddRectFilled(p, ImVec2(p.x + side, p.y + side), ImGui::GetColorU32(t.surface_alt.vec4()), 6);
  float icon = std::clamp(side - 5, 11.0f, 14.0f);
  ImVec2 a(p.x + (side - icon) / 2, p.y + (side - icon) / 2), b(a.x + icon, a.y + icon);
  ImU32 col = ImGui::GetColorU32(t.text.vec4());
  if (docked) {
    dl->AddRect(a, b, col, 0, 0, 1.5f);
    dl->AddLine(ImVec2(a.x + icon * 0.45f, b.y - icon * 0.45f), ImVec2(b.x + 2, a.y - 2), col, 1.5f);
  } else {
    dl->AddRect(a, b, col, 0, 0, 1.5f);
    dl->AddRectFilled(ImVec2(a.x + icon * 0.58f, a.y), b, col);
  }
  if (hovered) ImGui::SetTooltip(docked ? "Detach chat into its own window" : "Dock chat to the right side");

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

void status_area(const FrameContext& ctx, ChatState& ui, const Snapshot& s, bool development) {
  const Theme& t = ctx.theme;
  float width = ImGui::GetContentRegionAvail().x;
  if (development) {
    ImGui::TextUnformatted("Chat service");
    bool enabled = !s.busy && !ui.login_pending;
    float bw = std::max(0.0f, (width - ImGui::GetStyle().ItemSpacing.x) / 2);
    auto button = [&](const char* label, cc::ChatEnvironment env) {
      bool selected = s.environment == env;
      ImGui::BeginDisabled(!enabled);
      if (selected)
        ImGui::PushStyleColor(ImGuiCol_Button,
                              env == cc::ChatEnvironment::Production
                                  ? t.accent.vec4()
                                  : (t.dark ? ImVec4(0.94f, 0.62f, 0.15f, 1) : ImVec4(0.65f, 0.39f, 0, 1)));
      else
        ImGui::PushStyleColor(ImGuiCol_Button, t.surface_alt.vec4());
      if (ImGui::Button(label, ImVec2(bw, 30)) && !selected) {
        reset_for_switch(ui);
        send(ctx, ChatCommand::SwitchEnvironment{env});
      }
      ImGui::PopStyleColor();
      ImGui::EndDisabled();
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip(
            enabled ? "Use the %s Mirel service" : "Finish the current chat action before switching services", label);
    };
    button("Production", cc::ChatEnvironment::Production);
    ImGui::SameLine();
    button("Development", cc::ChatEnvironment::Development);
    ImGui::Separator();
  }
  if (!s.auth.signed_in) {
    ImGui::TextWrapped("Log in to chat \u2014 or request access if you don't have an account yet.");
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint("##chat_email", "email", &ui.email);
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint("##chat_password", "password", &ui.password, ImGuiInputTextFlags_Password);
    bool can = !ui.login_pending && !util::trim(ui.email).empty() && !ui.password.empty();
    if (accent_button(t, "Log in", can)) {
      send(ctx, ChatCommand::Login{ui.email, ui.password});
      ui.login_pending = true;
      ui.login_revision = s.revision;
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
    if (!ui.quota_cache || ui.quota_cache->first != s.revision)
      ui.quota_cache = std::pair{s.revision, status::quota_progress(s.auth.quota)};
    const auto& progress = ui.quota_cache->second;
    float part = std::max(0.0f, width - 64);
    std::string label = "Signed in as " + s.auth.email;
    bool inline_bar = progress && part >= 360;
    float bar_w = std::clamp(0.28f * part, 84.0f, 132.0f);
    {
      fonts::Scope f(fonts::Family::Proportional, 13);
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + (inline_bar ? std::max(part - bar_w - 8, 80.0f) : part));
      ImGui::TextUnformatted(label.c_str());
      ImGui::PopTextWrapPos();
    }
    if (inline_bar) {
      ImGui::SameLine();
      status::render_quota_bar(t, *progress, bar_w);
    }
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 60));
    if (ImGui::SmallButton("Log out")) send(ctx, ChatCommand::Logout{});
    if (progress && !inline_bar) status::render_quota_bar(t, *progress, std::max(84.0f, width));
  }
  if (s.error) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.86f, 0.24f, 0.24f, 1));
    ImGui::TextWrapped("%s", s.error->c_str());
    ImGui::PopStyleColor();
  }
}

void transcript(const FrameContext& ctx, ChatState& ui, const Snapshot& s, float height) {
  const Theme& t = ctx.theme;
  ImGui::BeginChild("##chat_transcript", ImVec2(0, std::max(64.0f, height)), false);
  auto open_link = [&](const std::string& url) { ctx.shell.open_url(url); };
  // A shorter conversation than the cache: the plots of the old one go, and so does the inspector.
  if (s.messages.size() < ui.markdown_cache.size()) {
    ui.markdown_cache.erase(ui.markdown_cache.lower_bound(s.messages.size()), ui.markdown_cache.end());
    release_quality_images(ui.quality_images);
    ui.expanded_plot.reset();
  }
  if (auto parts = image::http_url_parts(cc::protocol::origin(s.environment)))
    set_remote_image_authority(parts->authority);
  for (std::size_t i = 0; i < s.messages.size(); ++i) {
    const auto& m = s.messages[i];
    ImGui::PushID(static_cast<int>(i));
    {
      fonts::Scope f(fonts::Family::Proportional, 11);
      ImGui::TextColored(t.text_muted.vec4(), "%s",
                         m.role == cc::ChatRole::User        ? "You"
                         : m.role == cc::ChatRole::Assistant ? "Mirel"
                                                             : "Notice");
    }
    if (m.role == cc::ChatRole::Assistant) {
      std::uint64_t hash = util::hash_text(m.text);
      auto [entry, fresh] = ui.markdown_cache.try_emplace(i);
      auto& cache = entry->second;
      if (fresh || cache.text_hash != hash) {
        cache.text_hash = hash;
        cache.parsed = markdown::parse(m.text);
      }
      markdown::render(t, cache.parsed, open_link);
      render_quality_plots(t, m.quality_plots, ImGui::GetContentRegionAvail().x, ui.quality_images, ui.expanded_plot);
      for (const auto& c : m.citations) {
        fonts::Scope f(fonts::Family::Proportional, 12);
        if (markdown::is_safe_link(c)) {
          ImGui::TextColored(t.accent.vec4(), "%s", c.c_str());
          if (ImGui::IsItemClicked()) open_link(c);
        } else {
          ImGui::TextColored(t.text_muted.vec4(), "%s", c.c_str());
        }
      }
    } else {
      ImGui::PushTextWrapPos(0);
      ImGui::TextUnformatted(m.text.c_str());
      ImGui::PopTextWrapPos();
    }
    ImGui::Spacing();
    ImGui::PopID();
  }
  if (s.busy) components::spinner(14, t.accent);
  if (s.progress) {
    ImGui::SameLine();
    ImGui::TextColored(t.text_muted.vec4(), "%s", s.progress->c_str());
  }
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  render_plot_inspector(t, ui.expanded_plot);
}

void issue_window(const FrameContext& ctx, ChatState& ui, const Snapshot& s) {
  input::drain_file_pick(ui);
  ImGui::SetNextWindowSize(ImVec2(420, 0), ImGuiCond_Always);
  bool open = true;
  if (ImGui::Begin("Report Issue", &open, ImGuiWindowFlags_NoCollapse)) {
    ImGui::TextColored(ctx.theme.text_muted.vec4(), "Description");
    ImGui::InputTextMultiline("##issue_description", &ui.issue_description,
                              ImVec2(-1, ImGui::GetTextLineHeight() * 5 + 8));
    input::render_attachment_list(ctx.theme, ui.issue_attachments);
    ImGui::BeginDisabled(ui.file_pick.in_progress);
    if (ImGui::Button("Attach Files"))
      ui.file_pick.start(input::PickTarget::IssueReport, [&shell = ctx.shell] { shell.request_repaint(); });
    ImGui::EndDisabled();
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 64));
    if (accent_button(ctx.theme, "Submit", !s.busy && !util::trim(ui.issue_description).empty())) {
      send(ctx,
           ChatCommand::ReportIssue{std::string(util::trim(ui.issue_description)), std::move(ui.issue_attachments)});
      ui.issue_attachments.clear();
      ui.issue_description.clear();
      ui.report_issue_open = false;
    }
  }
  ImGui::End();
  if (!open) ui.report_issue_open = false;
}

void input_area(const FrameContext& ctx, ChatState& ui, const Snapshot& s) {
  const Theme& t = ctx.theme;
  input::drain_file_pick(ui);
  if (!s.auth.signed_in) {
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImGui::TextColored(t.text_muted.vec4(), "Log in above to start chatting.");
    return;
  }
  bool request = false;
  ImGui::BeginDisabled(s.busy);
  if (ui.focus_prompt) {
    ImGui::SetKeyboardFocusHere();
    ui.focus_prompt = false;
  }
  float lines = std::clamp(static_cast<float>(std::count(ui.prompt.begin(), ui.prompt.end(), '\n') + 1), 4.0f, 5.0f);
  ImGui::InputTextMultiline("##chat_prompt", &ui.prompt, ImVec2(-1, ImGui::GetTextLineHeight() * lines + 12));
  if (ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) && !ImGui::GetIO().KeyShift)
    request = true;
  if (ui.prompt.empty() && !ImGui::IsItemActive()) {
    ImVec2 r = ImGui::GetItemRectMin();
    ImGui::GetWindowDrawList()->AddText(ImVec2(r.x + 6, r.y + 4), ImGui::GetColorU32(t.text_muted.vec4()),
                                        "Ask Mirel\u2026  (Enter to send, Shift+Enter for newline)");
  }
  ImGui::EndDisabled();
  if (ui.attach_notice) {
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImGui::TextColored(t.dark ? ImVec4(0.86f, 0.24f, 0.24f, 1) : ImVec4(0.69f, 0.13f, 0.13f, 1), "%s",
                       ui.attach_notice->c_str());
  }
  input::render_attachment_list(t, ui.prompt_attachments);
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::BeginDisabled(s.busy);
  if (ImGui::Button("Report Issue", ImVec2(104, 32))) ui.report_issue_open = true;
  ImGui::EndDisabled();
  bool has_content = !util::trim(ui.prompt).empty() || !ui.prompt_attachments.empty();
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
  if (request && !s.busy && has_content) {
    send(ctx, ChatCommand::Ask{std::string(util::trim(ui.prompt)), std::move(ui.prompt_attachments)});
    ui.prompt_attachments.clear();
    ui.prompt.clear();
    ui.focus_prompt = true;
  }
  if (ui.report_issue_open) issue_window(ctx, ui, s);
}

}  // namespace

std::string truncate(std::string_view text, std::size_t n) {
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    char32_t c = 0;
    i += util::decode_utf8(text, i, c);
    if (chars + 1 == n - 1 || n <= 1) cut = i;
  }
  if (chars <= n) return std::string(text);
  return std::string(util::trim_end(text.substr(0, cut))) + "\u2026";
}

void reset_for_switch(ChatState& ui) {
  bool refresh = ui.refresh_sent;
  bool open = ui.open;
  auto placement = ui.placement;
  release_quality_images(ui.quality_images);
  ui = ChatState{};
  ui.refresh_sent = refresh;
  ui.open = open;
  ui.placement = placement;
}

bool take_snapshot(const FrameContext& ctx, ChatState& ui) {
  bool development = false;
  {
    auto st = ctx.read_state();
    if (!ui.snapshot || ui.snapshot_revision != st->chat_state.revision) {
      ui.snapshot = std::make_shared<const Snapshot>(st->chat_state);
      ui.snapshot_revision = st->chat_state.revision;
    }
    development = st->development;
  }
  if (!ui.refresh_sent) {
    ui.refresh_sent = true;
    send(ctx, ChatCommand::Refresh{});
  }
  // A pending sign-in ends on a newer revision (two identical failures still settle it).
  if (ui.login_pending) {
    const Snapshot& s = *ui.snapshot;
    if (s.auth.signed_in || (ui.login_revision && s.revision > *ui.login_revision && s.error)) {
      ui.login_pending = false;
      ui.login_revision.reset();
    }
  }
  return development;
}

void show(const FrameContext& ctx, ChatState& ui) {
  bool development = take_snapshot(ctx, ui);
  std::shared_ptr<const Snapshot> keep = ui.snapshot;
  const Snapshot& s = *keep;
  ImGui::PushStyleColor(ImGuiCol_Text, ctx.theme.text.vec4());
  header(ctx, ui, s);
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ctx.theme.surface.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::BeginChild(
      "##chat_status",
      ImVec2(0, (s.auth.signed_in ? 66.0f : 124.0f) + (s.error ? 40.0f : 0.0f) + (development ? 78.0f : 0.0f)), false,
      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  status_area(ctx, ui, s, development);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 6));
  float input_h = s.auth.signed_in ? ImGui::GetTextLineHeight() * 5 + 12 + 32 + 24 + (ui.attach_notice ? 18.0f : 0.0f) +
                                         18.0f * static_cast<float>(ui.prompt_attachments.size())
                                   : 24.0f;
  transcript(ctx, ui, s, ImGui::GetContentRegionAvail().y - input_h);
  input_area(ctx, ui, s);
  ImGui::PopStyleColor();
}

}  // namespace plexa::ui::views::chat
