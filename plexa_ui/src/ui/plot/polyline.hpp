#pragma once
// A polyline emitter that writes the very vertices and indices ImDrawList::AddPolyline writes
// (Dear ImGui 1.86) for the same input, in one pass and without its temporary buffers.
#include <imgui.h>

namespace plexa::ui::plot {

void add_polyline(ImDrawList& dl, const ImVec2* points, int points_count, ImU32 col, ImDrawFlags flags,
                  float thickness);

}  // namespace plexa::ui::plot
