#include "ui/components/item_probe.hpp"

#include "ui/components/layout_probe.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cstdio>
#include <map>

namespace plexa::ui::components::item_probe {

namespace {

std::FILE* g_log = nullptr;

// The GUI thread is the only caller; the rectangles seen last keep the file to one line per change.
void write_changes(const std::string& name, float x0, float y0, float x1, float y1) {
  static std::map<std::string, std::array<float, 4>> seen;
  std::array<float, 4> r{x0, y0, x1, y1};
  auto it = seen.find(name);
  if (it != seen.end() && it->second == r) return;
  seen[name] = r;
  std::fprintf(g_log, "%s %.0f %.0f %.0f %.0f\n", name.c_str(), x0, y0, x1, y1);
  std::fflush(g_log);
}

}  // namespace

ItemProbe& hook() {
  static ItemProbe probe = nullptr;
  return probe;
}

void probe_last_item(std::string_view name) {
  layout_probe::note_item(name);
  // A control scrolled out of its list, or in a window not shown this frame (a popup's first frame
  // measures it at a place it is not drawn), cannot be clicked, so it is not reported.
  if (!hook() || !ImGui::IsItemVisible() || ImGui::GetCurrentWindowRead()->Hidden) return;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  hook()(std::string(name), a.x, a.y, b.x, b.y);
}

void probe_rect(std::string_view name, float x0, float y0, float x1, float y1) {
  if (hook()) hook()(std::string(name), x0, y0, x1, y1);
}

bool log_to_file(const std::string& path) {
  g_log = std::fopen(path.c_str(), "a");
  if (!g_log) return false;
  hook() = write_changes;
  layout_probe::enable(path);
  return true;
}

}  // namespace plexa::ui::components::item_probe
