#include "ui/views/viewer/keys.hpp"

#include "ui/sidebar/routes.hpp"
#include "ui/views/viewer/markers.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>

namespace plexa::ui::views::viewer::keys {

void navigate(ScreenRuntime& rt, const Presses& p, double W, double start, double end) {
  double lo = std::min(start + W, end);
  auto clamp = [&](double v) { return std::min(std::max(v, lo), end); };
  if (p.space) {
    rt.follow_live = !rt.follow_live;
    rt.paused_view_end = end;
    if (rt.follow_live) return;
  }
  if (rt.follow_live) return;
  if (p.left) rt.paused_view_end = clamp(rt.paused_view_end - W);
  if (p.right) rt.paused_view_end = clamp(rt.paused_view_end + W);
}

bool shell_owns(int key, const Modifiers& m) {
  if (!m.ctrl) return false;
  if (!m.shift && !m.alt) {
    if (key == GLFW_KEY_B) return true;
    for (const auto& d : ui::sidebar::route_table())
      if (d.shortcut_key != 255 && d.route != 255 && key == d.shortcut_key) return true;
  }
  if (m.shift && !m.alt) return key == GLFW_KEY_D || key == GLFW_KEY_T;
  if (m.alt && !m.shift) return key == GLFW_KEY_D;
  return false;
}

std::optional<std::string> handle(ScreenRuntime& rt, const plexa::viewer::ViewerPrefs& prefs, double start,
                                  double end) {
  if (ImGui::GetIO().WantTextInput) return std::nullopt;
  Presses p;
  p.space = ImGui::IsKeyPressed(GLFW_KEY_SPACE, true);
  p.left = ImGui::IsKeyPressed(GLFW_KEY_LEFT, true);
  p.right = ImGui::IsKeyPressed(GLFW_KEY_RIGHT, true);
  navigate(rt, p, prefs.window_sec, start, end);
  // Modifiers do not change which preset a key sends; a combination the shell has as a shortcut
  // is the shell's alone (it also hides its press, but a page drawn first must not take it).
  const ImGuiIO& io = ImGui::GetIO();
  const Modifiers mods{io.KeyCtrl, io.KeyShift, io.KeyAlt};
  return markers::fired_marker(prefs.marker_presets,
                               [&](int key) { return !shell_owns(key, mods) && ImGui::IsKeyPressed(key, true); });
}

}  // namespace plexa::ui::views::viewer::keys
