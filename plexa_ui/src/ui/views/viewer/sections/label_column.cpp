/*
 * Ties an ImGui child window to an object's lifetime: the constructor pushes the styles and opens
 * the child, rows are drawn through its draw list, and the destructor rules the edge and undoes
 * the pushes. Swatches are placed from the row geometry and handed to the trace style editor with
 * the channel map.
 */
#include "ui/views/viewer/sections/label_column.hpp"

#include "ui/views/viewer/modals/trace_style_editor.hpp"
#include "ui/views/viewer/sections/sections.hpp"

namespace plexa::ui::views::viewer::sections::label_column {

Frame::Frame(const char* id, const ViewerColors& colors, float height) : colors_(colors), height_(height) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, u32(colors.surface2));
  ImGui::BeginChild(id, ImVec2(kWidth, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  dl_ = ImGui::GetWindowDrawList();
  origin_ = ImGui::GetCursorScreenPos();
}

Frame::~Frame() {
  // The position has to be read while the child is still current; after EndChild the same call
  // would answer for the enclosing window.
  const ImVec2 wmin = ImGui::GetWindowPos();
  dl_->AddLine(ImVec2(wmin.x + kWidth - 0.5f, wmin.y), ImVec2(wmin.x + kWidth - 0.5f, wmin.y + height_),
               u32(colors_.faint_border), 0.5f);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

void swatch(ImDrawList* dl, const Row& row, const char* panel_tag, std::size_t i, const std::string& name,
            const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles,
            std::map<std::string, plexa::viewer::ChannelStyle>& channels) {
  // The style list may be shorter than the rows, so a row without an entry draws no swatch.
  if (i >= styles.size()) return;
  const auto& st = styles[i];
  const float x = row.a.x;
  modals::trace_style_editor::channel_swatch(dl, ImVec2(x + 8, row.cy - 4), ImVec2(x + 16, row.cy + 4), panel_tag, i,
                                             name, plexa::viewer::Rgba{st.colour.r, st.colour.g, st.colour.b, 255},
                                             st.width, channels);
}

}  // namespace plexa::ui::views::viewer::sections::label_column
