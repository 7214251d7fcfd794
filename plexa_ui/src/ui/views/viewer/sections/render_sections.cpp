/*
 * Stacks the viewer's sections from top to bottom in one window, each drawn by a callback inside a
 * child area whose height comes from one height budget. The header, toolbar and minimap report the
 * height their content really used; when that differs enough from the stored heights, the new ones
 * are saved in temporary storage and a further frame is requested. Scope and motion panel share
 * the middle with an optional spectrum column, which either sits inside the scope or spans both.
 * The order of drawing is the layout, since each child starts where the cursor was left by the one
 * before.
 */
#include "ui/views/viewer/sections/sections.hpp"

#include "ui/views/viewer/panels/motion.hpp"
#include "ui/views/viewer/panels/spectrum.hpp"
#include "ui/views/viewer/toolbar/toolbar.hpp"

namespace plexa::ui::views::viewer::sections {

namespace {
platform::TempKey<sections::layout::ChromeHeights> chrome_key(ImGuiID id) {
  return platform::TempKey<sections::layout::ChromeHeights>(id);
}

// A fixed-height child of the full width; returns the height its content used.
template <class F>
float child(const char* id, float height, F&& draw, ImGuiWindowFlags extra = 0, float width = 0) {
  // Content taller than `height` is cut off, not scrolled. EndChild has to follow whatever
  // BeginChild returns, so its result is not looked at.
  ImGui::BeginChild(id, ImVec2(width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | extra);
  // The height is read from how far the cursor travels, not from the child's size: content that
  // needs 60 px in a 40 px child still returns 60, which is how a stored height can grow. `draw`
  // must therefore leave the cursor below its content.
  float top = ImGui::GetCursorScreenPos().y;
  draw();
  float used = ImGui::GetCursorScreenPos().y - top;
  ImGui::EndChild();
  return used;
}
// Weighted brightness of the raw channel values, without gamma correction; good enough for the one
// use here, telling whether the text is brighter than the card behind it.
float luminance(theme::Color32 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
}  // namespace

void render_toolbar(const SectionContext& ctx, ViewerState& vs, platform::TempStorage& temp) {
  auto& s = vs.settings;
  const std::size_t tab = toolbar::tab_index(s.runtime.active_tab);
  bool contact = false;
  // One trace with contact values is enough; without a trace list the flag stays false.
  if (ctx.traces) {
    for (const auto& t : *ctx.traces) contact = contact || t.contact.has_value();
  }
  // A copy of the profile of the tab active when the frame began, written back into that tab.
  const std::string tab_name = s.runtime.active_tab;
  plexa::viewer::ModalityProfile profile = s.prefs.profiles.for_tab(tab_name);
  // The initializers are matched to the fields of ToolbarArgs by position, so their order has to
  // follow the struct's.
  toolbar::ToolbarArgs args{ctx.colors,
                            ctx.window.get(),
                            ctx.timeline_end,
                            ctx.development,
                            s.runtime.shows_test_signal,
                            tab,
                            toolbar::filter::bandpass_limits(tab),
                            contact,
                            luminance(ctx.colors.text) > luminance(ctx.colors.card),
                            s.runtime.active_tab,
                            s.prefs.window_sec,
                            vs.rt.follow_live,
                            vs.rt.paused_view_end,
                            vs.rt.plot_epoch,
                            s.prefs.dynamics,
                            s.prefs.show_imu,
                            s.caches.toolbar_labels,
                            profile,
                            temp,
                            ctx.sample_rate};
  toolbar::render(args);
  // Looked up again by the saved name, so that a tab change during the call cannot put this
  // profile under another tab.
  s.prefs.profiles.for_tab(tab_name) = profile;
}

void render_sections(const SectionContext& ctx, ViewerState& vs, bool& open_marker_modal, platform::Shell& shell) {
  auto& temp = shell.temp();
  // With no vertical spacing the children touch, so their heights add up to the budget and no gap
  // enters the measured heights. Both pushes are undone by the PopStyleVar(2) at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  auto key = chrome_key(ImGui::GetID("##viewer_chrome"));
  sections::layout::ChromeHeights stored = temp.get(key) ? *temp.get(key) : sections::layout::ChromeHeights{};
  const bool show_psd = vs.settings.active_profile().show_psd;
  const bool show_motion = vs.settings.prefs.show_imu;
  // Impedance windows have no motion panel. The null test comes first because the other two read
  // the window.
  const bool motion_available = ctx.window && !ctx.window->motion.empty() && !ctx.window->has_impedance;
  const float motion_height = show_motion && motion_available ? 110.0f : 0.0f;
  const float full_width = ImGui::GetContentRegionAvail().x;
  auto b = sections::layout::height_budget(ImGui::GetContentRegionAvail().y, stored, motion_height);
  // Starts from the stored heights so that a section skipped for lack of room keeps its last
  // height and does not count as changed.
  sections::layout::ChromeHeights measured = stored;
  if (b.header > 0) measured.header = child("##header", b.header, [&] { render_header(ctx, vs, open_marker_modal); });
  if (b.toolbar > 0) measured.toolbar = child("##toolbar", b.toolbar, [&] { render_toolbar(ctx, vs, temp); });
  if (b.minimap > 0) measured.minimap = child("##minimap", b.minimap, [&] { render_minimap(ctx, vs, b.minimap); });
  // ImGui 1.86 cannot lay a frame out again: new heights apply from the next frame, which the
  // shell runs at once.
  if (sections::layout::needs_relayout(stored, measured)) {
    // Stored before the new frame is requested, because that frame reads its budget from here. The
    // rest of this frame goes on with the old budget.
    temp.insert(key, measured);
    shell.request_discard("viewer chrome height changed");
  }
  const auto cols = sections::layout::psd_columns(full_width, show_psd, vs.settings.prefs.psd_width_ratio,
                                                  motion_available, show_motion, b.motion);
  // Remembered because the spectrum column is placed back up here after the scope and motion panel
  // have moved the cursor down.
  const ImVec2 scope_top = ImGui::GetCursorScreenPos();
  // A positive last argument tells render_scope to leave the spectra out, since the spanning
  // column below draws them.
  if (b.scope > 0)
    child("##scope", b.scope, [&] { render_scope(ctx, vs, b.scope, show_psd, cols.spans ? b.motion : 0.0f); });
  if (motion_available && b.motion > 0) {
    auto& styles = vs.rt.motion_styles;
    const auto& ts = ctx.colors.secondary_text;
    styles = plexa::viewer::trace_style::resolve_trace_styles(
        vs.settings.prefs.trace_style, plexa::viewer::Rgba{ts.r, ts.g, ts.b, 255}, ctx.window->motion);
    const auto* p = ctx.prepared;
    child(
        "##motion", b.motion,
        [&] {
          if (show_motion)
            panels::motion::render_acc(ctx.colors, *ctx.window, styles, vs.settings, p ? p->time_axis : nullptr,
                                       ctx.sweep_offset, ctx.pad_samples);
        },
        0, cols.motion_width);
  }
  if (cols.spans) {
    // Splitter and spectrum column over scope and motion panel, at the right edge.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    // Measured from the right edge: with a width of 1000 and a 300 px spectrum, the splitter takes
    // x 696 to 700 and the spectrum 700 to 1000.
    const float x_r = scope_top.x + full_width, h = b.scope + b.motion;
    ImGui::SetCursorScreenPos(ImVec2(x_r - cols.psd - 4, scope_top.y));
    // In a child of its own: over the full-width scope child the parent's items get no hover.
    child(
        "##psd_column_split", h,
        [&] { psd_splitter("##split", vs, ctx.colors, h, std::max(full_width - 122.0f, 1.0f)); }, 0, 4);
    ImGui::SetCursorScreenPos(ImVec2(x_r - cols.psd, scope_top.y));
    child(
        "##psd_column", h, [&] { panels::spectrum::render_exg_psd(ctx, vs, cols.psd, h); }, 0, cols.psd);
    // Back below the motion panel; otherwise the axis would start under the spectrum column.
    ImGui::SetCursorScreenPos(after);
  }
  if (b.axis > 0) {
    // The time labels describe the traces: with spectra beside them the axis ends where the plot does.
    float axis_width = 0;
    if (cols.psd > 0 && !(ctx.window && ctx.window->has_impedance)) {
      const float a = std::max(full_width - 122.0f, 0.0f);
      // The 122 px left of the plot are kept, and the plot part gets at least 100 px. With a width
      // of 1000, a 300 px spectrum and a gap of 4, that is 122 + 574 = 696. The outer limit
      // matters in narrow windows, where the 100 px minimum would run past the edge.
      axis_width = std::min(122.0f + std::max(a - cols.psd - cols.gap, 100.0f), full_width);
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    child(
        "##axis", b.axis, [&] { render_axis(ctx, vs); }, 0, axis_width);
    // Fills the strip beside a shortened axis so the row looks continuous. A width of 0 means the
    // child took the full width and nothing is left to fill.
    if (axis_width > 0 && axis_width < full_width) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const ImVec2 lo(at.x + axis_width, at.y), hi(at.x + full_width, at.y + b.axis);
      dl->AddRectFilled(lo, hi, u32(ctx.colors.dimmed_surface));
      dl->AddLine(lo, ImVec2(hi.x, lo.y), u32(ctx.colors.border), 0.5f);
    }
  }
  if (b.footer > 0) child("##footer", b.footer, [&] { render_footer(ctx, vs); });
  ImGui::PopStyleVar(2);
}

}  // namespace plexa::ui::views::viewer::sections
