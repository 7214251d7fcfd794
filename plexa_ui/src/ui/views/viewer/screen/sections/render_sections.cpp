/*
 * Stacks the viewer's sections from top to bottom in the available height and fits the header,
 * toolbar and minimap to what their content used. render_sections budgets with the heights stored
 * by an earlier frame, measures those three as it draws them, and on a relevant difference stores
 * the new heights and asks the shell to discard the frame. The scope, axis and footer are drawn
 * from the same budget without being measured.
 */
#include "ui/views/viewer/screen/sections/sections.hpp"

#include "ui/views/viewer/screen/toolbar/toolbar.hpp"

namespace plexa::ui::views::viewer::screen::sections {

namespace {
platform::TempKey<layout::ChromeHeights> chrome_key(ImGuiID id) { return platform::TempKey<layout::ChromeHeights>(id); }

// A fixed-height child of the full width; returns the height its content used.
template <class F>
float child(const char* id, float height, F&& draw, ImGuiWindowFlags extra = 0) {
  ImGui::BeginChild(id, ImVec2(0, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | extra);
  float top = ImGui::GetCursorScreenPos().y;
  draw();
  // The cursor has to be read before EndChild, while it still belongs to the child. The result may
  // exceed the given height, which is how a section that is too small gets to grow.
  float used = ImGui::GetCursorScreenPos().y - top;
  ImGui::EndChild();
  return used;
}
float luminance(Color32 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
}  // namespace

void render_toolbar(const SectionContext& ctx, ViewerState& vs, platform::TempStorage& temp) {
  auto& s = vs.settings;
  const std::size_t tab = toolbar::tab_index(s.runtime.active_tab);
  bool contact = false;
  if (ctx.traces) {
    // One trace with a contact value is enough.
    for (const auto& t : *ctx.traces) contact = contact || t.contact.has_value();
  }
  // A copy of the profile of the tab active when the frame began, written back into that tab.
  const std::string tab_name = s.runtime.active_tab;
  ModalityProfile profile = s.prefs.profiles.for_tab(tab_name);
  // Text brighter than the card marks a dark theme: white text (255) on a card of 30, 30, 30 (30)
  // gives true.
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
                            temp};
  toolbar::render(args);
  s.prefs.profiles.for_tab(tab_name) = profile;
}

void render_sections(const SectionContext& ctx, ViewerState& vs, bool& open_marker_modal, platform::Shell& shell) {
  auto& temp = shell.temp();
  // Zero vertical spacing makes the sections touch and keeps a trailing gap out of the heights
  // that child measures.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The id depends on ImGui's current id stack, so viewers in different windows keep separate
  // heights.
  auto key = chrome_key(ImGui::GetID("##viewer_chrome"));
  layout::ChromeHeights stored = temp.get(key) ? *temp.get(key) : layout::ChromeHeights{};
  auto b = layout::height_budget(ImGui::GetContentRegionAvail().y, stored, 0.0f);
  // Starting from the stored heights, a section with no budget is not drawn and keeps its old
  // value, so it does not count as a change.
  layout::ChromeHeights measured = stored;
  if (b.header > 0) measured.header = child("##header", b.header, [&] { render_header(ctx, vs, open_marker_modal); });
  if (b.toolbar > 0) measured.toolbar = child("##toolbar", b.toolbar, [&] { render_toolbar(ctx, vs, temp); });
  if (b.minimap > 0) measured.minimap = child("##minimap", b.minimap, [&] { render_minimap(ctx, vs, b.minimap); });
  // ImGui 1.86 cannot lay a frame out again: new heights apply from the next frame, which the
  // shell runs at once.
  if (layout::needs_relayout(stored, measured)) {
    temp.insert(key, measured);
    shell.request_discard("viewer chrome height changed");
  }
  if (b.scope > 0) child("##scope", b.scope, [&] { render_scope(ctx, vs, b.scope); });
  if (b.axis > 0) child("##axis", b.axis, [&] { render_axis(ctx, vs); });
  if (b.footer > 0) child("##footer", b.footer, [&] { render_footer(ctx, vs); });
  ImGui::PopStyleVar(2);
}

}  // namespace plexa::ui::views::viewer::screen::sections
