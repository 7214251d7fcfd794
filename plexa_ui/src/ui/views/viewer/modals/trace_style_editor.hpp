#pragma once
// How traces are drawn: the scheme, width and opacity section of "Viewer Settings", and the channel
// swatch whose popup edits one channel's own colour, width and dash.
#include "ui/views/viewer/colors.hpp"
#include "viewer/types.hpp"

#include <imgui.h>

#include <cstddef>
#include <map>
#include <string>

namespace plexa::ui::views::viewer::modals::trace_style_editor {

// Name and hover help of a scheme, as the picker shows them.
const char* scheme_name(plexa::viewer::ColorScheme s);
const char* scheme_help(plexa::viewer::ColorScheme s);
// "No channel has its own style.", "1 channel has its own style.", "<n> channels have their own style."
std::string exceptions_text(std::size_t n);

// The "Colours" / "Line width" / "Opacity" grid and the exceptions line with "Reset channels".
void settings_section(plexa::viewer::TraceStyle& style, const ViewerColors& c);

// The popup's content, editing `edit` (a copy of the channel's style); `colour` and `width` are
// what the channel is drawn with now, taken over when "Own colour" / "Own line width" is ticked.
void channel_editor(const std::string& label, plexa::viewer::ChannelStyle& edit, plexa::viewer::Rgba colour,
                    float width);

// Paints the swatch in `rect_min`..`rect_max`, clickable 4 points around it; a click toggles the
// popup, whose changes go to `channels` at once. The id is (panel tag, index) under the current
// ImGui id, so each panel keeps its own popup. Answers whether the swatch was clicked.
bool channel_swatch(ImDrawList* dl, ImVec2 rect_min, ImVec2 rect_max, const char* panel_tag, std::size_t index,
                    const std::string& label, plexa::viewer::Rgba colour, float width,
                    std::map<std::string, plexa::viewer::ChannelStyle>& channels);

}  // namespace plexa::ui::views::viewer::modals::trace_style_editor
