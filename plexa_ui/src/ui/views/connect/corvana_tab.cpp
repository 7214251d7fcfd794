/*
 * Lists the Corvana devices found by the Bluetooth scan and starts a connection to the one
 * clicked. Each frame copies what it needs from the state under one read guard, releases it and
 * draws from the copy, so a click can take a guard of its own. Two callbacks serve the filtered
 * list: one counts matches, the other builds the rows without the connected devices and draws
 * them. A click on a card, or on Retry after an error, goes through connect, which picks the
 * template and sends the request.
 */
#include "device_meta/device_meta.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/rules.hpp"
#include "ui/views/connect/lists.hpp"
#include "ui/views/connect/row_status.hpp"
#include "ui/views/connect/tabs.hpp"

#include <imgui.h>

namespace plexa::ui::views::connect::corvana {

namespace {

// The launch options of one card, kept in temporary storage between frames; a card without a
// stored entry starts with Signal and no digital input.
struct Choice {
  state::ConnectMode mode = state::ConnectMode::Signal;
  bool digital_input = false;
};

struct CorvanaSnapshot {
  std::vector<state::BtScanDevice> devices;
  std::optional<std::string> scan_error;
  ConnectSnapshot conn;
  // Points into the per-thread cache of known_devices, so it outlives the guard, but the set
  // changes when that cache is rebuilt.
  const std::set<std::string>* known_ports = nullptr;
  std::map<std::string, std::string> selected_templates;
  bool family_device_connected = false;
  bool scan_active = false;
  bool debug_mode = false;
};

void connect(const FrameContext& ctx, const CorvanaSnapshot& s, const std::string& name, const Choice& ch) {
  std::string key = model_template_key(name);
  std::optional<std::string> chosen;
  if (auto it = s.selected_templates.find(name); it != s.selected_templates.end()) chosen = it->second;
  std::string tpl;
  {
    // The guard lives in its own block, so it is released before request_connect runs. A template
    // chosen for this name is handed to the resolver; without one it gets nullopt and works from
    // the key and the templates.
    auto g = ctx.read_state();
    tpl = device_meta::resolve_family_template(key, chosen ? std::optional<std::string_view>(*chosen) : std::nullopt,
                                               g->all_templates());
  }
  // A stored digital input tick counts only while debug mode is on.
  common::request_connect(ctx.backend, name, tpl, "Corvana", ch.mode, s.debug_mode && ch.digital_input,
                          "connect Corvana device", s.conn.releasing.contains(name));
}

// What the tab derives from the device list, made again only when the list changes: with thousands
// of devices listed, building it every frame took most of the frame.
struct KnownDevices {
  bool built = false;
  std::uint64_t rev = 0;
  std::set<std::string> ports;
  bool family_connected = false;
};

const KnownDevices& known_devices(const state::AppState& st) {
  thread_local KnownDevices k;
  // built covers the first call: rev starts at 0 and could equal the state's revision while
  // nothing has been derived yet.
  if (!k.built || k.rev != st.devices_info_rev()) {
    k.ports = device_meta::connected_port_set(st.devices_info());
    k.family_connected = family_device_connected(st.device_records());
    k.rev = st.devices_info_rev();
    k.built = true;
  }
  return k;
}

}  // namespace

void show_corvana_subtab(const FrameContext& ctx) {
  const theme::Theme& theme = ctx.theme;
  CorvanaSnapshot s;
  {
    auto g = ctx.read_state();
    s.devices = g->bt_scan.devices;
    s.scan_error = g->bt_scan.error;
    s.conn = ConnectSnapshot::from(*g);
    const KnownDevices& known = known_devices(*g);
    s.known_ports = &known.ports;
    s.selected_templates = g->selected_templates;
    s.family_device_connected = known.family_connected;
    // A request counts as active before scanning starts, so the scan button goes away once it has
    // been clicked.
    s.scan_active = g->bt_scan.scan_requested || g->bt_scan.scanning;
    s.debug_mode = g->debug_mode;
  }
  bool pending = s.conn.pending_port.has_value();
  common::label(status_line(pending, s.family_device_connected, s.scan_active), 15.f, theme.text_muted);
  if (!pending && s.family_device_connected && !s.scan_active) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Button, theme.accent.vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, theme::Color32::white().vec4());
    if (ImGui::Button("Scan for more devices")) ctx.write_state()->bt_scan.scan_requested = true;
    ImGui::PopStyleColor(2);
  }
  if (s.scan_error) common::label("Bluetooth Error: " + *s.scan_error, 15.f, common::error_red(theme));
  ImGui::Dummy(ImVec2(0, 10));

  auto matches = [](const state::BtScanDevice& d, const std::string& q) {
    return q.empty() || rules::contains(rules::ascii_lower(d.name), q);
  };
  common::ListSpec spec{
      "corvana",       84.f, false, "No nearby Corvana devices detected yet.", "No devices match the filter.",
      s.devices.size()};
  common::show_filtered_device_list(
      ctx, spec,
      [&](const std::string& q) {
        std::size_t n = 0;
        for (const auto& d : s.devices) n += matches(d, q) ? 1 : 0;
        return n;
      },
      [&](const std::string& q) {
        std::vector<const state::BtScanDevice*> rows;
        for (const auto& d : s.devices)
          if (matches(d, q) && !s.known_ports->contains(d.name)) rows.push_back(&d);
        auto row = [&](std::size_t i) {
          const auto& d = *rows[i];
          // Queued is tested first, so a device that is both queued and pending shows the waiting
          // text.
          if (s.conn.queued_port == d.name) {
            common::show_pending_card(theme, "Waiting for previous disconnect\u2026");
          } else if (s.conn.pending_port == d.name) {
            common::show_pending_card(theme, "Connecting to " + d.name + "\u2026");
          } else {
            ImGui::PushID(d.name.c_str());
            platform::TempKey<Choice> ck("corvana_choice", ImGui::GetID("choice"));
            Choice ch = ctx.shell.temp().get(ck) ? *ctx.shell.temp().get(ck) : Choice{};
            // The alpha pushed here is popped under the second stale check further down; both must
            // test the same flag or the style stack goes out of balance.
            if (d.stale) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.45f);
            ImGui::Indent(common::kCardInset);
            common::label("Launch:", 13.f, theme.text_muted);
            for (auto m : {state::ConnectMode::Signal, state::ConnectMode::Impedance, state::ConnectMode::TestSignal}) {
              ImGui::SameLine();
              const char* t = mode_text(m);
              // The selected mode sits on the strong accent fill: white reads on it in both themes.
              const bool selected = ch.mode == m;
              // selected was fixed before the Selectable can change ch.mode, so the push and the
              // pop agree even on the click. Going from Signal to Impedance, both entries keep
              // their old look until the next frame.
              if (selected) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
              if (ImGui::Selectable(t, selected, 0, ImVec2(ImGui::CalcTextSize(t).x, 0))) ch.mode = m;
              if (selected) ImGui::PopStyleColor();
              common::probe_last_item("mode:" + d.name + ":" + t);
              if (m == state::ConnectMode::TestSignal && ImGui::IsItemHovered())
                ImGui::SetTooltip(
                    "Device streams its built-in square-wave test signal instead of electrode data. "
                    "Use to verify the signal chain; not EEG.");
            }
            if (s.debug_mode) {
              ImGui::SameLine();
              ImGui::TextDisabled("|");
              ImGui::SameLine();
              ImGui::Checkbox("Digital input", &ch.digital_input);
              if (ImGui::IsItemHovered())
                ImGui::SetTooltip(
                    "Debug: also stream the headset's digital input (0/1 per sample) as channel "
                    "\"Digital\". Needs firmware 3.8.1 or newer; older firmware streams 0.");
            }
            ImGui::Unindent(common::kCardInset);
            device_card::CardArgs a{d.name, false, model_template_key(d.name), d.name, nullptr, action_label(ch.mode)};
            bool clicked = device_card::show_with_action_label(ctx, a).action;
            ImGui::Indent(common::kCardInset);
            if (s.conn.releasing.contains(d.name)) common::label("Disconnecting\u2026", 13.f, theme.text_muted);
            if (s.conn.error && s.conn.error->first == d.name) {
              common::label("  ! " + rules::connection_error_text(s.conn.error->second, s.conn.error_detail), 14.f,
                            common::error_red(theme));
              ImGui::SameLine();
              if (ImGui::Button("Retry")) clicked = true;
            }
            if (d.stale) {
              auto age = std::chrono::duration_cast<std::chrono::seconds>(state::Clock::now() - d.last_seen).count();
              common::label("Last seen " + rules::last_seen_text(age) + " ago", 13.f, theme.text_muted);
              ImGui::PopStyleVar();
            }
            ImGui::Unindent(common::kCardInset);
            ctx.shell.temp().insert(ck, ch);
            ImGui::PopID();
            // The card disables its own button while a connection is pending, but Retry is drawn
            // enabled, so the click is checked again here.
            if (clicked && !pending) connect(ctx, s, d.name, ch);
          }
          ImGui::Dummy(ImVec2(0, 5));
        };
        // Rows with an open window are pointed out to clipped_rows because
        // close_windows_of_vanished_cards shuts the window of a card that was not drawn in the
        // frame.
        common::clipped_rows(rows.size(), row,
                             [&](std::size_t i) { return device_card::has_open_window(rows[i]->name); });
        return rows.size();
      });
}

}  // namespace plexa::ui::views::connect::corvana
