#include "ui/views/viewer/keys.hpp"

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

std::optional<std::string> handle(ScreenRuntime& rt, const plexa::viewer::ViewerPrefs& prefs, double start,
                                  double end) {
  if (ImGui::GetIO().WantTextInput) return std::nullopt;
  Presses p;
  p.space = ImGui::IsKeyPressed(GLFW_KEY_SPACE, true);
  p.left = ImGui::IsKeyPressed(GLFW_KEY_LEFT, true);
  p.right = ImGui::IsKeyPressed(GLFW_KEY_RIGHT, true);
  navigate(rt, p, prefs.window_sec, start, end);
  // A marker goes into the recording: only its own key, never a key held with a modifier.
  const ImGuiIO& io = ImGui::GetIO();
  if (io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper) return std::nullopt;
  return markers::fired_marker(prefs.marker_presets, [](int key) { return ImGui::IsKeyPressed(key, true); });
}

}  // namespace plexa::ui::views::viewer::keys
