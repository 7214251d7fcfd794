#pragma once
// The viewer's sections, each drawn into a fixed-height child area by render_sections.
#include "ui/views/viewer/sections/layout.hpp"

#include "platform/window_shell.hpp"
#include "ui/plot/plot.hpp"

#include <imgui.h>

namespace plexa::ui::views::viewer::sections {

using sections::layout::SectionContext;

// Header, minimap, scope (label column and EXG plot), time axis and footer, stacked in the area left.
void render_sections(const SectionContext& ctx, ViewerState& vs, bool& open_marker_modal, platform::Shell& shell);

void render_header(const SectionContext& ctx, ViewerState& vs, bool& open_marker_modal);
// The toolbar with a working copy of the active tab's profile, written back after it has drawn.
void render_toolbar(const SectionContext& ctx, ViewerState& vs, platform::TempStorage& temp);
void render_minimap(const SectionContext& ctx, ViewerState& vs, float height);
// With show_psd, the spectra and their divider sit right of the plot unless extra_psd_height > 0
// (a column of their own spanning scope and motion panel).
void render_scope(const SectionContext& ctx, ViewerState& vs, float height, bool show_psd = false,
                  float extra_psd_height = 0.0f);
// The divider between plots and spectra: drags the width ratio; `base` is the plots' width.
void psd_splitter(const char* id, ViewerState& vs, const ViewerColors& c, float height, float base);
void render_exg_plot(const SectionContext& ctx, ViewerState& vs, float width, float height);
void render_axis(const SectionContext& ctx, ViewerState& vs);
void render_footer(const SectionContext& ctx, ViewerState& vs);

// Transport button of kind 0..5 (step back fine, step back, follow, pause, step forward, fine); true on click.
bool transport_btn(const char* id, int kind, const char* label, bool primary, const ViewerColors& c);
void kbd_pill(const char* key, const ViewerColors& c);
// The footer's five transport buttons at the cursor; they move `rt` as the arrow keys do.
void transport_row(const ViewerColors& c, ScreenRuntime& rt, double window_sec, double min_view_end,
                   double timeline_end, bool at_live_edge);

ImU32 u32(theme::Color32 c);
// The plot widget's dash for a trace style's.
plot::Dash dash_of(plexa::viewer::LineDash d);
// Trace i's line in its resolved style, `width_scale` times as wide; the plot's default line past the
// styles' end.
plot::LineStyle trace_line(const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles, std::size_t i,
                           float width_scale = 1.0f);
// One line of proportional text in a colour and size.
void text_line(const char* s, theme::Color32 c, float size);

}  // namespace plexa::ui::views::viewer::sections
