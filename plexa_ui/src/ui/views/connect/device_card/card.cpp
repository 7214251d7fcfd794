/*
 * Draws one source as a card, with its info and firmware windows. show_with_action_label copies
 * the state it needs into a Snapshot, then lays the cells out from the right edge, each taking its
 * width from a RowCursor, and gives the title what is left. Whether a window is open lives in the
 * shell's temporary storage under keys made from the card's ID, so cells and later frames see the
 * same flag. A per-thread map stamps cards that have an open window with the frame number;
 * close_windows_of_vanished_cards reads those stamps and has to run after the frame's cards are
 * drawn.
 */
#include "backend/zmq_client/commands.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/rules.hpp"
#include "ui/style.hpp"
#include "util/text.hpp"
#include "logging/log.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>

namespace plexa::ui::views::connect::device_card {

namespace {

// Copied from the shared state so that the cells agree within the frame and this guard is not held
// while they draw.
struct Snapshot {
  std::optional<double> live_battery;
  std::optional<state::FirmwareInfo> firmware;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> fw_error;
  bool fw_under_way = false;                 // an update was asked for and may be running: no second one is offered
  std::optional<std::string> corvana_model;  // of the card's template, for a source not connected
  bool pending = false;
};

// corvana_model stays empty on a connected card. The firmware fields come from separate maps and
// are filled independently: an error can be present without an offered update.
Snapshot take_snapshot(const FrameContext& ctx, const CardArgs& a) {
  Snapshot s;
  auto g = ctx.read_state();
  if (a.connected) {
    if (auto it = g->live.signal_buffers.find(a.source_id); it != g->live.signal_buffers.end()) {
      const auto& names = *it->second.channel_names;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The first channel named battery in any letter case decides, and its newest sample is
        // used. The search stops there even when it has no samples yet, which leaves live_battery
        // empty.
        if (!util::ascii_iequals(names[i], "battery")) continue;
        if (i < it->second.samples.size() && it->second.samples[i].size() > 0)
          s.live_battery = it->second.samples[i].back();
        break;
      }
    }
  } else if (auto it = g->template_records().find(a.template_name); it != g->template_records().end()) {
    s.corvana_model = it->second.corvana_model;
  }
  const auto& fs = g->firmware_state;
  if (auto it = fs.available.find(a.source_id); it != fs.available.end()) s.firmware = it->second;
  if (auto it = fs.progress.find(a.source_id); it != fs.progress.end()) s.progress = it->second;
  if (auto it = fs.errors.find(a.source_id); it != fs.errors.end()) s.fw_error = it->second;
  s.fw_under_way = backend::zmq_client::commands::update_under_way(fs, a.source_id);
  s.pending = g->connection.pending_connection.has_value();
  return s;
}

// Fills of the firmware buttons, which carry white text in both themes.
constexpr theme::Color32 kRetryFill = theme::Color32::rgb(192, 57, 43);
constexpr theme::Color32 kUpdateFill = theme::Color32::rgb(211, 84, 0);

bool colored_button(const char* text, theme::Color32 fill, ImVec2 size,
                    theme::Color32 text_colour = theme::Color32::white()) {
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, text_colour.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, style::kControlRounding);
  bool c = ImGui::Button(text, size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  return c;
}

// Places the cursor at x (window-relative) on the row's top line.
void at(float row_x, float row_y, float x) { ImGui::SetCursorScreenPos(ImVec2(row_x + x, row_y)); }

// Shortens an ID to its first and last three characters: "ABCDEFGHIJ" becomes "ABC...HIJ", while
// six characters or fewer are returned whole. Counting character starts instead of bytes keeps a
// multi-byte character from being cut.
std::string short_id(const std::string& id) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (util::is_char_boundary(id, i)) starts.push_back(i);
  if (starts.size() <= 6) return id;
  return id.substr(0, starts[3]) + "..." + id.substr(starts[starts.size() - 3]);
}

// The order of the tests decides: impedance wins over the test signal when both are set, and a
// connected source without a record falls through to the plain OK text.
void status_cell(const FrameContext& ctx, const CardArgs& a, float width) {
  const bool impedance = a.device && a.device->impedance;
  const bool test_signal = a.device && a.device->test_signal;
  const char* text;
  theme::Color32 colour;
  const char* tip = nullptr;
  float size = 12.f;
  if (!a.connected) {
    text = "Available", colour = ctx.theme.text_muted, tip = "Not connected \u2014 use Connect to start streaming";
  } else if (impedance) {
    text = "Impedance", colour = ctx.palette.caution, tip = "Streaming electrode impedance, not signal";
  } else if (test_signal) {
    text = "Test signal", colour = ctx.palette.caution, tip = "Streaming the device's square-wave test signal, not EEG";
  } else {
    text = "[ OK ]", colour = ctx.palette.success, size = 15.f;
  }
  fonts::Scope f(fonts::Family::Proportional, size);
  float tw = ImGui::CalcTextSize(text).x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, (width - tw) / 2.f));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 7.f);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  if (tip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip);
}

void battery_cell(const FrameContext& ctx, const CardArgs& a, const Snapshot& s, float width) {
  // The record's level, else the live battery channel's; NaN when neither is known.
  double v = a.device && a.device->battery_level ? *a.device->battery_level : s.live_battery.value_or(NAN);
  ImVec2 p = ImGui::GetCursorScreenPos();
  if (std::isnan(v)) {
    float tw = ImGui::CalcTextSize("--").x;
    ImGui::SetCursorScreenPos(ImVec2(p.x + (width - tw) / 2.f, p.y + 7.f));
    common::label("--", 15.f, ctx.theme.text_muted);
    return;
  }
  v = std::clamp(v, 0.0, 100.0);  // a level is a percentage, whatever the record says
  // The limits are exclusive: 60 is still caution and 20 is already red.
  theme::Color32 c = v > 60 ? ctx.palette.success : v > 20 ? ctx.palette.caution : common::error_red(ctx.theme);
  std::string text = fmt::format("{}%", rules::round_clamped(v));
  float tw = ImGui::CalcTextSize(text.c_str()).x;
  // The icon is 23 wide (20 for the body, 3 for the tip), with 4 before the text. The margin is
  // rounded to 1/32 pixel: width 70 and text 30.3 leave 12.7, half is 6.35, and 203.2/32 becomes
  // 203/32 = 6.34375.
  float lead = std::round(std::max(0.f, (width - (23.f + 4.f + tw)) / 2.f) * 32.f) / 32.f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 o(p.x + lead, p.y + 9.f);
  dl->AddRect(o, ImVec2(o.x + 20, o.y + 12), c.u32(), 2.f, 0, 1.5f);
  dl->AddRectFilled(ImVec2(o.x + 20, o.y + 3), ImVec2(o.x + 23, o.y + 9), c.u32(), 1.f);
  // The fill is 15 wide at 100 percent, which leaves 2.5 inside the body on each side; 50 percent
  // gives 7.5, and at 0 nothing is drawn.
  float bar = 15.f * std::clamp(static_cast<float>(v) / 100.f, 0.f, 1.f);
  if (bar > 0) dl->AddRectFilled(ImVec2(o.x + 2.5f, o.y + 2.5f), ImVec2(o.x + 2.5f + bar, o.y + 9.5f), c.u32(), 1.f);
  ImGui::SetCursorScreenPos(ImVec2(o.x + 27.f, p.y + 7.f));
  common::label(text, 15.f, c);
}

// Cards whose window is open, with the frame that last drew them: a window lives only while its
// card is drawn, so a device that leaves takes its window along and returning does not reopen it.
struct OpenWindow {
  std::string source_id;
  int frame = 0;
};
std::map<ImGuiID, OpenWindow>& open_windows() {
  thread_local std::map<ImGuiID, OpenWindow> m;
  return m;
}

platform::TempKey<bool> info_open_key(ImGuiID card) { return platform::TempKey<bool>("info_open", card); }
platform::TempKey<bool> fw_open_key(ImGuiID card) { return platform::TempKey<bool>("fw_open", card); }

}  // namespace

// Call it once the cards of the frame are drawn: an entry whose stamp is not the current frame
// counts as vanished, so an earlier call would close the windows of cards still to come. A card
// stamped in frame 100 and not drawn in 101 is closed in 101, and both stored flags are reset so
// that it returns without a window.
void close_windows_of_vanished_cards(const FrameContext& ctx) {
  const int frame = ImGui::GetFrameCount();
  auto& m = open_windows();
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.frame == frame) {
      ++it;
      continue;
    }
    ctx.shell.temp().insert(info_open_key(it->first), false);
    ctx.shell.temp().insert(fw_open_key(it->first), false);
    logging::info("plexa_ui::connect", "Connect: {} is no longer listed; its window was closed", it->second.source_id);
    it = m.erase(it);
  }
}

bool has_open_window(const std::string& source_id) {
  for (const auto& [id, w] : open_windows())
    if (w.source_id == source_id) return true;
  return false;
}

// Made from the source ID and not from ImGui's ID stack, so code outside the card's ID scope
// arrives at the same key.
platform::TempKey<InfoTab> info_tab_key(const std::string& source_id) {
  return platform::TempKey<InfoTab>("device_info_tab", platform::temp_key_hash(source_id));
}

namespace copy {

platform::TempKey<double> feedback_key(const Key& key) {
  ImGuiID seed = platform::temp_key_hash(key.first);
  seed = platform::temp_key_hash(key.second, seed);
  return platform::TempKey<double>("copy_feedback", seed);
}

void copy(const FrameContext& ctx, const Key& key, const std::string& text) {
  ctx.shell.set_clipboard(text);
  ctx.shell.temp().insert(feedback_key(key), ImGui::GetTime());
}

bool recently_copied(const FrameContext& ctx, const Key& key) {
  auto* t = ctx.shell.temp().get(feedback_key(key));
  if (!t) return false;
  // Feedback lasts 1.5 seconds. Copied at 10.0 and asked at 10.5, 1.0 remains and a repaint is
  // requested in 1000 ms; without it an idle window could go on showing the old text. Rounding up
  // keeps the requested delay from ending before the feedback does.
  double remaining = *t + 1.5 - ImGui::GetTime();
  if (remaining <= 0) return false;
  ctx.shell.request_repaint_after(std::chrono::milliseconds(static_cast<long>(std::ceil(remaining * 1000.0))));
  return true;
}

}  // namespace copy

namespace {

// One card row being laid out from the right: each cell takes its width off `x`, then a gap.
struct RowCursor {
  float rx = 0, ry = 0, x = 0;
  rules::CardColumns cols;
  // Left edge of the next cell of width `w`, which it takes with the gap after it.
  float take(float w) {
    // With x at 600, a width of 100 and a gap of 10, the cell starts at 500 and the next one ends
    // at 490. Nothing here stops x from going below zero.
    x -= w;
    const float left = x;
    x -= cols.gap;
    return left;
  }
};

// The window flags a card keeps in temporary storage.
struct CardWindows {
  ImGuiID card_id = 0;
  bool info_open = false;
  bool info_changed = false;
  void set_info(bool open) {
    info_open = open;
    info_changed = true;
  }
};

CardClick action_cell(const FrameContext& ctx, const CardArgs& a, const Snapshot& snap, RowCursor& row) {
  CardClick out;
  const float w = row.cols.action;
  const float left = row.take(w);
  if (a.connected) {
    // 142 is both buttons and the space between them: 30 + 8 + 104.
    float lead = std::round(std::max(0.f, (w - 142.f) / 2.f) * 32.f) / 32.f;
    at(row.rx, row.ry, left + lead);
    if (colored_button(icons::kEye, ctx.theme.surface, ImVec2(30, 30), ctx.theme.text)) out.open_viewer = true;
    common::probe_last_item("eye:" + a.source_id);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Open viewer in a separate window");
    ImGui::SameLine(0, 8.f);
    if (colored_button("Disconnect", ctx.theme.surface, ImVec2(104, 30), ctx.theme.text)) out.action = true;
    common::probe_last_item("action:" + a.source_id);
    return out;
  }
  at(row.rx, row.ry, left);
  ImGui::BeginDisabled(snap.pending);
  if (colored_button(a.action_label.c_str(), ctx.theme.surface, ImVec2(std::max(100.f, w), 30), ctx.theme.text))
    out.action = true;
  common::probe_last_item("action:" + a.source_id);
  ImGui::EndDisabled();
  // ImGui reports no hover for a disabled item unless the flag asks for it, and the tooltip is
  // wanted just when the button is disabled.
  if (snap.pending && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("Finish the current connection first");
  return out;
}

void source_id_cell(const FrameContext& ctx, const CardArgs& a, RowCursor& row) {
  const float w = row.cols.source_id;
  const float left = row.take(w);
  copy::Key ck{"lsl_id_cell", a.source_id};
  std::string text = copy::recently_copied(ctx, ck) ? "Copied" : short_id(a.source_id);
  float tw = ImGui::CalcTextSize(text.c_str()).x;
  at(row.rx, row.ry + 7.f, left + std::max(0.f, (w - tw) / 2.f));
  ImGui::PushStyleColor(ImGuiCol_Text, ctx.theme.text_muted.vec4());
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    components::peer_tooltip(a.source_id + "\nClick to copy");
  }
  if (ImGui::IsItemClicked()) copy::copy(ctx, ck, a.source_id);
}

void template_column(const FrameContext& ctx, const CardArgs& a, const Snapshot& snap, RowCursor& row,
                     CardWindows& win) {
  // On a stacked card's second line the template gives up room before the row would run past its left edge.
  const float w = std::max(std::min(row.cols.template_cell, row.x), 1.f);
  at(row.rx, row.ry, row.take(w));
  // An empty result leaves the info flag as it was; a value goes through set_info and is stored at
  // the end of the card.
  std::optional<bool> out;
  ImGui::PushItemWidth(w);
  if (a.connected) {
    out = template_cell::render_connected(ctx, win.info_open, a.template_name, a.device);
    common::probe_last_item("template_link:" + a.source_id);
  } else {
    if (snap.corvana_model)
      out = template_cell::render_chip(ctx, a.source_id, a.template_name, *snap.corvana_model, w);
    else
      out = template_cell::render_edit_button(a.template_name, win.info_open);
    common::probe_last_item("edit:" + a.source_id);
  }
  ImGui::PopItemWidth();
  if (out) win.set_info(*out);
}

// The order of the cases matters. An error comes first, then a missing offer, then progress, then
// an update that may be running, and the update button is left for when none of these holds. With
// an offer, an error and a progress value all present, the cell shows Retry and no bar.
void firmware_cell(const FrameContext& ctx, const CardArgs& a, const Snapshot& snap, RowCursor& row,
                   const CardWindows& win) {
  const float w = row.cols.firmware;
  at(row.rx, row.ry, row.take(w));
  auto& temp = ctx.shell.temp();
  const auto fw_key = fw_open_key(win.card_id);
  const bool offered = snap.firmware && snap.firmware->update_available;
  bool fw_open = temp.get(fw_key) ? *temp.get(fw_key) : false;
  ImVec2 bsize(w - 4.f, 30.f);
  if (snap.fw_error && !offered) {
    // Nothing on offer to retry with: the cell explains the failure instead of a button that opens nothing.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (bsize.y - ImGui::GetTextLineHeight()) / 2);
    ImGui::PushStyleColor(ImGuiCol_Text, ctx.palette.error.vec4());
    components::fit_text(rules::firmware_error_message(*snap.fw_error), bsize.x);
    ImGui::PopStyleColor();
    common::probe_last_item("fw_error:" + a.source_id);
  } else if (snap.fw_error) {
    if (colored_button("Retry", kRetryFill, bsize)) fw_open = true;
    common::probe_last_item("fw_retry:" + a.source_id);
    if (ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      components::peer_tooltip(rules::firmware_error_message(*snap.fw_error));
    }
  } else if (!offered) {
    ImGui::Dummy(bsize);
  } else if (snap.progress) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8.f);
    if (*snap.progress >= 100) {
      ImGui::ProgressBar(1.f, ImVec2(bsize.x, 14.f), "");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Firmware transferred \u2014 device is restarting");
    } else {
      // A negative fraction makes ImGui draw a moving bar without a measure, and the growing time
      // value drives it.
      ImGui::ProgressBar(-1.f * static_cast<float>(ImGui::GetTime()), ImVec2(bsize.x, 14.f), "");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Transferring firmware\u2026");
    }
  } else if (snap.fw_under_way) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (bsize.y - ImGui::GetTextLineHeight()) / 2);
    ImGui::PushStyleColor(ImGuiCol_Text, ctx.palette.warning.vec4());
    components::fit_text("Update may be under way", bsize.x);
    ImGui::PopStyleColor();
    common::probe_last_item("fw_under_way:" + a.source_id);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("An update of this device was asked for and may be running; its progress will show here.");
    // Shuts the window even if the stored flag said open, so no second update can be started from
    // it while one may be running.
    fw_open = false;
  } else {
    if (colored_button("FW \u2191", kUpdateFill, bsize)) fw_open = true;
    if (ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip("Firmware update: %s \u2192 %s", snap.firmware->current_version.c_str(),
                        snap.firmware->latest_version.c_str());
    }
  }
  if (offered) {
    if (fw_open && show_firmware_modal(ctx, a.source_id, snap.fw_error, *snap.firmware, fw_open)) fw_open = false;
    temp.insert(fw_key, fw_open);
  } else if (!snap.fw_error) {
    // With neither offer nor error the flag is cleared, so a later offer does not open the window
    // by itself.
    temp.insert(fw_key, false);
  }
}

std::string joined(const std::vector<std::string>& v) {
  std::string o;
  for (const auto& s : v) o += (o.empty() ? "" : ", ") + s;
  return o;
}

// The chip beside the title when the record lists missing metadata; opens the Metadata tab.
void metadata_chip(const FrameContext& ctx, const CardArgs& a, const state::records::MissingReport& missing,
                   const char* chip, float x, const RowCursor& row, CardWindows& win) {
  const bool required = !missing.first.empty();
  const theme::Color32 text = required ? ctx.palette.warning_text : ctx.theme.text_muted;
  const theme::Color32 base = required ? ctx.palette.warning : ctx.theme.text_muted;
  const theme::Color32 fill = theme::Color32::rgba_unmultiplied(base.r, base.g, base.b, required ? 41 : 28);
  at(row.rx, row.ry + 5.f, x);
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, text.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.f);
  bool clicked;
  {
    fonts::Scope f(fonts::Family::Proportional, 12.f);
    clicked = ImGui::Button(chip);
  }
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(required ? "Metadata incomplete" : "Metadata partial");
    std::string lines;
    if (required) lines += fmt::format("Missing (required): {}", joined(missing.first));
    if (!missing.second.empty())
      lines += fmt::format("{}Missing (recommended): {}", lines.empty() ? "" : "\n", joined(missing.second));
    ImGui::TextUnformatted(lines.c_str());
    ImGui::TextUnformatted("Click for details");
    ImGui::EndTooltip();
  }
  if (clicked) {
    win.set_info(true);
    // The tab is stored before the window is drawn later in the same frame, so the window can open
    // on it.
    ctx.shell.temp().insert(info_tab_key(a.source_id), InfoTab::Metadata);
  }
}

// The title takes what the cells on its right left over.
void title_cell(const FrameContext& ctx, const CardArgs& a, const RowCursor& row, CardWindows& win) {
  const state::records::MissingReport* missing = nullptr;
  if (a.connected && a.device && a.device->metadata_missing) missing = &*a.device->metadata_missing;
  const char* chip = nullptr;
  float chip_w = 0;
  if (missing) {
    chip = missing->first.empty() ? "Metadata" : "\u26a0 Metadata";
    fonts::Scope f(fonts::Family::Proportional, 12.f);
    // Adds the chip's side padding of 6 twice, and the gap before it, so the title is cut short
    // before the chip would run into the cells on its right. The font size has to match the one
    // metadata_chip draws with.
    chip_w = ImGui::CalcTextSize(chip).x + 12.f + row.cols.gap;
  }
  const float title_w = std::max(0.f, row.x - chip_w);
  at(row.rx, row.ry + 6.f, 0);
  {
    fonts::Scope f(fonts::Family::Proportional, 16.f);
    ImGui::PushStyleColor(ImGuiCol_Text, ctx.theme.text.vec4());
    components::fit_text(a.display_name, std::max(title_w, 1.f));
    ImGui::PopStyleColor();
  }
  // A short title has the chip right behind it, a long one at its cut edge: with 200 for the title
  // and a gap of 10, a text 120 wide puts the chip at 130 and one 300 wide at 210.
  if (chip)
    metadata_chip(ctx, a, *missing, chip,
                  std::min(title_w, ImGui::CalcTextSize(a.display_name.c_str()).x) + row.cols.gap, row, win);
}

}  // namespace

CardClick show_with_action_label(const FrameContext& ctx, const CardArgs& a) {
  Snapshot snap = take_snapshot(ctx, a);
  ImGui::PushID(a.source_id.c_str());
  auto& temp = ctx.shell.temp();
  CardWindows win;
  win.card_id = ImGui::GetID("card");
  const auto info_key = info_open_key(win.card_id);
  win.info_open = temp.get(info_key) ? *temp.get(info_key) : false;

  const float full = ImGui::GetContentRegionAvail().x;
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  // 15 of padding on each side: a card 630 wide has 600 for its cells.
  const float inner = full - 30.f;
  const bool stacked = rules::card_stacks(inner, a.connected);
  const float h = rules::card_height(stacked);
  ImGui::GetWindowDrawList()->AddRectFilled(p0, ImVec2(p0.x + full, p0.y + h), ctx.theme.surface_alt.u32(), 8.f);
  // A narrow card keeps the title and the status cells on its first line and moves the controls below.
  RowCursor row{p0.x + 15.f, p0.y + 10.f, inner, rules::card_columns(inner)};
  // The second line has its own x, so on a stacked card the controls take nothing from the title's
  // line. Otherwise controls refers to row itself, and what they take is gone from the title.
  RowCursor second{row.rx, row.ry + 38.f, inner, row.cols};
  RowCursor& controls = stacked ? second : row;

  // The cells are called from right to left because each takes its place at the current right end;
  // changing the order of the calls moves them on the card.
  const CardClick clicked = action_cell(ctx, a, snap, controls);
  if (a.connected && (!stacked || rules::stacked_card_shows_source_id(inner))) source_id_cell(ctx, a, controls);
  template_column(ctx, a, snap, controls, win);
  at(row.rx, row.ry, row.take(row.cols.status));
  status_cell(ctx, a, row.cols.status);
  if (a.connected) {
    at(row.rx, row.ry, row.take(row.cols.battery));
    battery_cell(ctx, a, snap, row.cols.battery);
    firmware_cell(ctx, a, snap, row, win);
  }
  title_cell(ctx, a, row, win);

  // The cells left the cursor somewhere inside the card; going back to its corner and reserving
  // the full size makes the next item start below it.
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(full, h));

  if (win.info_open) {
    bool open = win.info_open;
    modal::show(ctx, a, open);
    if (open != win.info_open) win.set_info(open);
  }
  if (win.info_changed) temp.insert(info_key, win.info_open);
  // Read again because firmware_cell may have changed the flag in this frame.
  const auto fw_key = fw_open_key(win.card_id);
  const bool fw_open_now = temp.get(fw_key) && *temp.get(fw_key);
  // The stamp must be renewed in each frame the card is drawn. A card with both windows shut loses
  // its entry here, or close_windows_of_vanished_cards would take the old stamp for a vanished
  // device.
  if (win.info_open || fw_open_now)
    open_windows()[win.card_id] = OpenWindow{a.source_id, ImGui::GetFrameCount()};
  else
    open_windows().erase(win.card_id);
  ImGui::PopID();
  return clicked;
}

}  // namespace plexa::ui::views::connect::device_card
