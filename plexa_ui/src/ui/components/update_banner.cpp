/*
 * Lays out one row with a title, the installed and latest versions and three buttons at the right,
 * and returns the button pressed in this frame, or nothing.
 */
#include "ui/components/update_banner.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/fonts.hpp"
#include "util/semver.hpp"

#include <fmt/format.h>
#include <imgui.h>

namespace plexa::ui::components::update_banner {

// The light theme takes a darker shade than the dark one.
theme::Color32 amber(const theme::Theme& theme) {
  return theme.dark ? theme::Color32::rgb(239, 159, 39) : theme::Color32::rgb(166, 99, 0);
}

namespace {
// A text that parses is rebuilt from its three numbers. One that does not is kept when it starts
// with "v" or "V", and gets a "v" in front otherwise.
std::string version_text(std::string_view text) {
  if (auto v = util::parse_semver(text)) return fmt::format("v{}.{}.{}", (*v)[0], (*v)[1], (*v)[2]);
  if (text.starts_with('v') || text.starts_with('V')) return std::string(text);
  return fmt::format("v{}", text);
}
}  // namespace

std::string version_line(std::string_view installed, std::string_view latest) {
  return fmt::format("Corvana Plexa {} \u2192 {}", version_text(installed), version_text(latest));
}

std::optional<UpdateBannerAction> show(const theme::Theme& theme, std::string_view installed, std::string_view latest) {
  std::optional<UpdateBannerAction> action;
  {
    // The inner braces pop the title's font before the version line pushes its own.
    fonts::Scope f(fonts::Family::Proportional, 15);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored((theme.dark ? theme::Color32::rgb(239, 159, 39) : theme::Color32::rgb(140, 82, 0)).vec4(),
                       "Update available");
  }
  ImGui::SameLine(0, 8);
  {
    fonts::Scope f(fonts::Family::Proportional, 14);
    std::string line = version_line(installed, latest);
    ImGui::PushStyleColor(ImGuiCol_Text, theme.text.vec4());
    ImGui::AlignTextToFramePadding();
    // The line is cut at peer_text's default of 512 bytes, so a long version string stays bounded.
    components::peer_text(line);
    ImGui::PopStyleColor();
    const ImGuiStyle& st = ImGui::GetStyle();
    // Measured inside the same font scope that draws the buttons; the labels here must match the
    // ones below or the row no longer ends at the right edge.
    auto bw = [&](const char* t) { return ImGui::CalcTextSize(t).x + st.FramePadding.x * 2; };
    // Three padded labels have two gaps between them.
    float total = bw("Download") + bw("Remind me later") + bw("Skip this version") + st.ItemSpacing.x * 2;
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - total, ImGui::GetCursorPosX()));
    if (ImGui::Button("Skip this version")) action = UpdateBannerAction::SkipVersion;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Don't show this again for this version");
    ImGui::SameLine();
    if (ImGui::Button("Remind me later")) action = UpdateBannerAction::RemindLater;
    ImGui::SameLine();
    if (ImGui::Button("Download")) action = UpdateBannerAction::OpenDownloads;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Open the Corvana Plexa downloads page");
  }
  return action;
}

}  // namespace plexa::ui::components::update_banner
