#pragma once
// Small drawing pieces of the Record page.
#include "theme/theme.hpp"
#include "ui/views/record/parts/logic/status.hpp"

#include <imgui.h>

#include <string>

namespace plexa::ui::views::record::parts::widgets {

struct InputResponse {
  bool changed = false;
  bool lost_focus = false;
  bool hovered = false;
};
// A single-line field; its border takes the error colour while `error` is set.
InputResponse styled_text_input(const char* id, std::string& text, const char* hint, bool error,
                                const theme::Palette& p, float width);
struct PillColours {
  theme::Color32 text, fill;
};
// The status pill's text (ready, warning or error colour) and its matching tint, per theme.
PillColours pill_colours(logic::status::SourceStatus s, const theme::Palette& p, bool dark);
void render_status_pill(logic::status::SourceStatus s, const theme::Palette& p, bool dark);
void render_source_icon(logic::status::SourceKind k, const theme::Palette& p, bool dark);
void render_section_title(const char* title, const theme::Palette& p);
ImU32 disk_colour(logic::status::DiskLevel level, const theme::Palette& p);
// A filled button of the given size; false while disabled.
bool filled_button(const char* label, ImVec2 size, theme::Color32 fill, bool enabled);

}  // namespace plexa::ui::views::record::parts::widgets
