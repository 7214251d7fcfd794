#include "ui/components/fit_text.hpp"
#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/helpers.hpp"
#include "ui/views/viewer/screen/view/page.hpp"
#include "device_meta/device_meta.hpp"
#include "util/text.hpp"
#include "logging/log.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>

namespace plexa::ui::views::connect::device_card {

using nlohmann::json;

namespace {

theme::Color32 good(const theme::Theme& t) {
  return t.dark ? theme::Color32::rgb(50, 200, 50) : theme::Color32::rgb(30, 126, 52);
}
theme::Color32 low(const theme::Theme& t) {
  return t.dark ? theme::Color32::rgb(220, 180, 0) : theme::Color32::rgb(184, 134, 11);
}
constexpr theme::Color32 kAmber = theme::Color32::rgb(216, 170, 0);
constexpr theme::Color32 kRetry = theme::Color32::rgb(192, 57, 43);
constexpr theme::Color32 kFwUp = theme::Color32::rgb(211, 84, 0);

struct Snapshot {
  std::optional<double> live_battery;
  std::optional<state::FirmwareInfo> firmware;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> fw_error;
  bool pending = false;
};

Snapshot take_snapshot(const FrameContext& ctx, const CardArgs& a) {
  Snapshot s;
  auto g = ctx.read_state();
  if (a.connected) {
    if (auto it = g->signal_buffers.find(a.source_id); it != g->signal_buffers.end()) {
      const auto& names = *it->second.channel_names;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!util::ascii_iequals(names[i], "battery")) continue;
        if (i < it->second.samples.size() && it->second.samples[i].size() > 0)
          s.live_battery = it->second.samples[i].back();
        break;
      }
    }
  }
  const auto& fs = g->firmware_state;
  if (auto it = fs.available.find(a.source_id); it != fs.available.end()) s.firmware = it->second;
  if (auto it = fs.progress.find(a.source_id); it != fs.progress.end()) s.progress = it->second;
  if (auto it = fs.errors.find(a.source_id); it != fs.errors.end()) s.fw_error = it->second;
  s.pending = g->connection.pending_connection.has_value();
  return s;
}

bool colored_button(const char* text, theme::Color32 fill, ImVec2 size,
                    theme::Color32 text_colour = theme::Color32::white()) {
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, text_colour.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.f);
  bool c = ImGui::Button(text, size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  return c;
}

// Places the cursor at x (window-relative) on the row's top line.
void at(float row_x, float row_y, float x) { ImGui::SetCursorScreenPos(ImVec2(row_x + x, row_y)); }

std::string short_id(const std::string& id) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (util::is_char_boundary(id, i)) starts.push_back(i);
  if (starts.size() <= 6) return id;
  return id.substr(0, starts[3]) + "..." + id.substr(starts[starts.size() - 3]);
}

void status_cell(const theme::Theme& theme, const CardArgs& a, float width) {
  bool impedance = false, test_signal = false;
  if (a.record && a.record->is_object()) {
    if (auto u = a.record->find("channels_unit"); u != a.record->end() && u->is_array())
      for (const auto& e : *u)
        if (e.is_string() && helpers::ascii_lower(e.get_ref<const std::string&>()).find("ohm") != std::string::npos)
          impedance = true;
    if (auto t = a.record->find("test_signal"); t != a.record->end() && t->is_boolean()) test_signal = t->get<bool>();
  }
  const char* text;
  theme::Color32 colour;
  const char* tip = nullptr;
  float size = 12.f;
  if (!a.connected) {
    text = "Available", colour = theme.text_muted, tip = "Not connected \u2014 use Connect to start streaming";
  } else if (impedance) {
    text = "Impedance", colour = kAmber, tip = "Streaming electrode impedance, not signal";
  } else if (test_signal) {
    text = "Test signal", colour = kAmber, tip = "Streaming the device's square-wave test signal, not EEG";
  } else {
    text = "[ OK ]", colour = good(theme), size = 15.f;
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

void battery_cell(const theme::Theme& theme, const CardArgs& a, const Snapshot& s, float width) {
  std::optional<double> v;
  if (a.record && a.record->is_object())
    if (auto b = a.record->find("battery_level"); b != a.record->end() && b->is_number()) v = b->get<double>();
  if (!v) v = s.live_battery;
  if (v && std::isnan(*v)) v.reset();
  if (v) v = std::clamp(*v, 0.0, 100.0);  // a level is a percentage, whatever the record says
  ImVec2 p = ImGui::GetCursorScreenPos();
  if (!v) {
    float tw = ImGui::CalcTextSize("--").x;
    ImGui::SetCursorScreenPos(ImVec2(p.x + (width - tw) / 2.f, p.y + 7.f));
    common::label("--", 15.f, theme.text_muted);
    return;
  }
  theme::Color32 c = *v > 60 ? good(theme) : *v > 20 ? low(theme) : common::error_red(theme);
  std::string text = fmt::format("{}%", helpers::round_clamped(*v));
  float tw = ImGui::CalcTextSize(text.c_str()).x;
  float lead = std::round(std::max(0.f, (width - (23.f + 4.f + tw)) / 2.f) * 32.f) / 32.f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 o(p.x + lead, p.y + 9.f);
  dl->AddRect(o, ImVec2(o.x + 20, o.y + 12), c.u32(), 2.f, 0, 1.5f);
  dl->AddRectFilled(ImVec2(o.x + 20, o.y + 3), ImVec2(o.x + 23, o.y + 9), c.u32(), 1.f);
  float bar = 15.f * std::clamp(static_cast<float>(*v) / 100.f, 0.f, 1.f);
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
  double remaining = *t + 1.5 - ImGui::GetTime();
  if (remaining <= 0) return false;
  ctx.shell.request_repaint_after(std::chrono::milliseconds(static_cast<long>(std::ceil(remaining * 1000.0))));
  return true;
}

}  // namespace copy

bool show_with_action_label(const FrameContext& ctx, const CardArgs& a) {
  const theme::Theme& theme = ctx.theme;
  Snapshot snap = take_snapshot(ctx, a);
  ImGui::PushID(a.source_id.c_str());
  ImGuiID card_id = ImGui::GetID("card");
  auto info_key = info_open_key(card_id);
  auto fw_key = fw_open_key(card_id);
  auto& temp = ctx.shell.temp();
  bool info_open = temp.get(info_key) ? *temp.get(info_key) : false;
  bool info_changed = false;
  bool clicked = false;

  float full = ImGui::GetContentRegionAvail().x;
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  float h = 10.f + 30.f + 10.f;
  ImGui::GetWindowDrawList()->AddRectFilled(p0, ImVec2(p0.x + full, p0.y + h), theme.surface_alt.u32(), 8.f);
  float inner = full - 30.f;
  auto cols = helpers::card_columns(inner);
  float rx = p0.x + 15.f, ry = p0.y + 10.f;
  float x = inner;

  // Action cell.
  x -= cols.action;
  at(rx, ry, x);
  if (a.connected) {
    float lead = std::round(std::max(0.f, (cols.action - 142.f) / 2.f) * 32.f) / 32.f;
    at(rx, ry, x + lead);
    if (colored_button(icons::kEye, theme.surface, ImVec2(30, 30), theme.text)) {
      auto key = viewer::screen::view::page::toggle_queue_id();
      auto* q = temp.get(key);
      if (!q) {
        temp.insert(key, viewer::screen::view::page::ToggleQueue{});
        q = temp.get(key);
      }
      q->push_back(a.source_id);
      ctx.shell.request_repaint();
    }
    common::probe_last_item("eye:" + a.source_id);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Open viewer in a separate window");
    ImGui::SameLine(0, 8.f);
    if (colored_button("Disconnect", theme.surface, ImVec2(104, 30), theme.text)) clicked = true;
    common::probe_last_item("action:" + a.source_id);
  } else {
    ImGui::BeginDisabled(snap.pending);
    if (colored_button(a.action_label.c_str(), theme.surface, ImVec2(std::max(100.f, cols.action), 30), theme.text))
      clicked = true;
    common::probe_last_item("action:" + a.source_id);
    ImGui::EndDisabled();
    if (snap.pending && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("Finish the current connection first");
  }
  x -= cols.gap;

  // Source-id cell.
  if (a.connected) {
    x -= cols.source_id;
    copy::Key ck{"lsl_id_cell", a.source_id};
    std::string text = copy::recently_copied(ctx, ck) ? "Copied" : short_id(a.source_id);
    float tw = ImGui::CalcTextSize(text.c_str()).x;
    at(rx, ry + 7.f, x + std::max(0.f, (cols.source_id - tw) / 2.f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme.text_muted.vec4());
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip("%s\nClick to copy", a.source_id.c_str());
    }
    if (ImGui::IsItemClicked()) copy::copy(ctx, ck, a.source_id);
    x -= cols.gap;
  }

  // Template cell.
  x -= cols.template_cell;
  at(rx, ry, x);
  {
    std::optional<bool> out;
    ImGui::PushItemWidth(cols.template_cell);
    if (a.connected) {
      out = template_cell::render_connected(ctx, info_open, a.template_name, a.record);
      common::probe_last_item("template_link:" + a.source_id);
    } else {
      std::optional<std::string> model;
      {
        auto g = ctx.read_state();
        if (auto it = g->all_templates.find(a.template_name); it != g->all_templates.end() && it->second.is_object()) {
          const json& t = it->second;
          if (t.value("device", json()).is_string() && t["device"] == "Corvana" && t.contains("template") &&
              t["template"].is_string())
            model = t["template"].get<std::string>();
        }
      }
      if (model)
        out = template_cell::render_chip(ctx, a.source_id, a.template_name, *model, cols.template_cell);
      else
        out = template_cell::render_edit_button(a.template_name, info_open);
      common::probe_last_item("edit:" + a.source_id);
    }
    ImGui::PopItemWidth();
    if (out) {
      info_open = *out;
      info_changed = true;
    }
  }
  x -= cols.gap;

  // Status cell.
  x -= cols.status;
  at(rx, ry, x);
  status_cell(theme, a, cols.status);
  x -= cols.gap;

  if (a.connected) {
    x -= cols.battery;
    at(rx, ry, x);
    battery_cell(theme, a, snap, cols.battery);
    x -= cols.gap;

    // Firmware cell.
    x -= cols.firmware;
    at(rx, ry, x);
    bool offered = snap.firmware && snap.firmware->update_available;
    bool fw_open = temp.get(fw_key) ? *temp.get(fw_key) : false;
    ImVec2 bsize(cols.firmware - 4.f, 30.f);
    if (snap.fw_error && !offered) {
      // Nothing on offer to retry with: the cell explains the failure instead of a button that opens nothing.
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (bsize.y - ImGui::GetTextLineHeight()) / 2);
      ImGui::PushStyleColor(ImGuiCol_Text, ctx.palette.error.vec4());
      components::fit_text(helpers::firmware_error_message(*snap.fw_error), bsize.x);
      ImGui::PopStyleColor();
      common::probe_last_item("fw_error:" + a.source_id);
    } else if (snap.fw_error) {
      if (colored_button("Retry", kRetry, bsize)) fw_open = true;
      common::probe_last_item("fw_retry:" + a.source_id);
      if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", helpers::firmware_error_message(*snap.fw_error).c_str());
      }
    } else if (!offered) {
      ImGui::Dummy(bsize);
    } else if (snap.progress) {
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8.f);
      if (*snap.progress >= 100) {
        ImGui::ProgressBar(1.f, ImVec2(bsize.x, 14.f), "");
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Firmware transferred \u2014 device is restarting");
      } else {
        ImGui::ProgressBar(-1.f * static_cast<float>(ImGui::GetTime()), ImVec2(bsize.x, 14.f), "");
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Transferring firmware\u2026");
      }
    } else {
      if (colored_button("FW \u2191", kFwUp, bsize)) fw_open = true;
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
      temp.insert(fw_key, false);
    }
    x -= cols.gap;
  }

  // Title cell and metadata chip.
  {
    std::optional<stream_metadata::MissingReport> missing;
    if (a.connected && a.record) missing = device_meta::metadata_missing(*a.record);
    const char* chip = nullptr;
    float chip_w = 0;
    if (missing) {
      chip = missing->first.empty() ? "Metadata" : "\u26a0 Metadata";
      fonts::Scope f(fonts::Family::Proportional, 12.f);
      chip_w = ImGui::CalcTextSize(chip).x + 12.f + cols.gap;
    }
    float title_w = std::max(0.f, x - chip_w);
    at(rx, ry + 6.f, 0);
    {
      fonts::Scope f(fonts::Family::Proportional, 16.f);
      ImGui::PushStyleColor(ImGuiCol_Text, theme.text.vec4());
      components::fit_text(a.display_name, std::max(title_w, 1.f));
      ImGui::PopStyleColor();
    }
    if (chip) {
      bool req = !missing->first.empty();
      theme::Color32 tc =
          req ? (theme.dark ? theme::Color32::rgb(239, 159, 39) : theme::Color32::rgb(140, 82, 0)) : theme.text_muted;
      theme::Color32 fc =
          req ? (theme.dark ? theme::Color32::rgba_unmultiplied(239, 159, 39, 41)
                            : theme::Color32::rgba_unmultiplied(166, 99, 0, 41))
              : theme::Color32::rgba_unmultiplied(theme.text_muted.r, theme.text_muted.g, theme.text_muted.b, 28);
      at(rx, ry + 5.f, std::min(title_w, ImGui::CalcTextSize(a.display_name.c_str()).x) + cols.gap);
      ImGui::PushStyleColor(ImGuiCol_Button, fc.vec4());
      ImGui::PushStyleColor(ImGuiCol_Text, tc.vec4());
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 2));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.f);
      bool c;
      {
        fonts::Scope f(fonts::Family::Proportional, 12.f);
        c = ImGui::Button(chip);
      }
      ImGui::PopStyleVar(2);
      ImGui::PopStyleColor(2);
      if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(req ? "Metadata incomplete" : "Metadata partial");
        std::string lines;
        auto join = [](const std::vector<std::string>& v) {
          std::string o;
          for (const auto& s : v) o += (o.empty() ? "" : ", ") + s;
          return o;
        };
        if (!missing->first.empty()) lines += "Missing (required): " + join(missing->first);
        if (!missing->second.empty())
          lines += (lines.empty() ? "" : "\n") + ("Missing (recommended): " + join(missing->second));
        ImGui::TextUnformatted(lines.c_str());
        ImGui::TextUnformatted("Click for details");
        ImGui::EndTooltip();
      }
      if (c) {
        info_open = true;
        info_changed = true;
        temp.insert(info_tab_key(a.source_id), InfoTab::Metadata);
      }
    }
  }

  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(full, h));

  if (info_open) {
    bool before = info_open;
    modal::show(ctx, a, info_open);
    if (info_open != before) info_changed = true;
  }
  if (info_changed) temp.insert(info_key, info_open);
  const bool fw_open_now = temp.get(fw_key) && *temp.get(fw_key);
  if (info_open || fw_open_now)
    open_windows()[card_id] = OpenWindow{a.source_id, ImGui::GetFrameCount()};
  else
    open_windows().erase(card_id);
  ImGui::PopID();
  return clicked;
}

}  // namespace plexa::ui::views::connect::device_card
