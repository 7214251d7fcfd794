/*
 * Draws the firmware update window of one source: the last error if there is one, the installed
 * and the available version, a warning, and the button that sends the update command. It keeps no
 * state between frames; the caller passes in the error, the versions and the open flag. The return
 * value tells the caller that the window is done, either because the command was sent or because
 * the user closed it.
 */
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/views/connect/rules.hpp"

#include <imgui.h>

#include <cfloat>

namespace plexa::ui::views::connect::device_card {

bool show_firmware_modal(const FrameContext& ctx, const std::string& source_id, const std::optional<std::string>& error,
                         const state::FirmwareInfo& info, bool& open) {
  bool closed = false;
  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Auto-resize fits the height; the width stays the window's own 400.
  ImGui::SetNextWindowSizeConstraints(ImVec2(400, 0), ImVec2(400, FLT_MAX));
  // ImGui takes the ID from the part after ###, so each source has a window of its own under the
  // same visible title.
  std::string title = "Firmware Update###fw_" + source_id;
  bool keep = true;
  if (ImGui::Begin(title.c_str(), &keep,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::Dummy(ImVec2(0, 8));
    if (error) {
      ImGui::TextColored(theme::Color32::rgb(192, 57, 43).vec4(), "\u26a0  Update failed");
      ImGui::Dummy(ImVec2(0, 4));
      components::peer_text_wrapped(rules::firmware_error_message(*error));
      ImGui::Dummy(ImVec2(0, 8));
    }
    auto shown = [](const std::string& v) { return v.empty() ? std::string("unknown") : v; };
    if (ImGui::BeginTable("fw_versions", 2)) {
      ImGui::TableNextColumn();
      ImGui::TextColored(ctx.theme.text_muted.vec4(), "Device firmware:");
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(shown(info.current_version).c_str());
      ImGui::TableNextColumn();
      ImGui::TextColored(ctx.theme.text_muted.vec4(), "Available:");
      ImGui::TableNextColumn();
      if (info.latest_version.empty())
        ImGui::TextUnformatted("unknown");
      else
        ImGui::TextColored(theme::Color32::rgb(39, 174, 96).vec4(), "%s", info.latest_version.c_str());
      ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 10));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::TextColored(ctx.theme.text_muted.vec4(), "\u26a0  The device will stop streaming during the update.");
    ImGui::TextColored(ctx.theme.text_muted.vec4(), "Do not power off the device until the update completes.");
    ImGui::Dummy(ImVec2(0, 12));
    const char* label = error ? "Retry Firmware Update" : "Start Firmware Update";
    // Centres the 200 wide button: in the 400 wide window it starts at (400 - 200) / 2 = 100.
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - 200.f) / 2.f);
    ImGui::PushStyleColor(ImGuiCol_Button, theme::Color32::rgb(41, 128, 185).vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, theme::Color32::white().vec4());
    // A failed send leaves the window up, so the user can press again. This path does not touch
    // `open`; the caller learns of it from the return value alone.
    if (ImGui::Button(label, ImVec2(200, 32))) {
      if (ctx.backend.send_ui_command("start firmware update", state::UiCommand::FirmwareUpdate{source_id, info.model}))
        closed = true;
    }
    ImGui::PopStyleColor(2);
  }
  // Begin needs its End even when it returned false, so this stands outside the if.
  ImGui::End();
  if (!keep) {
    open = false;
    closed = true;
  }
  return closed;
}

}  // namespace plexa::ui::views::connect::device_card
