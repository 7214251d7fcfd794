/*
 * Draws the middle area of the viewer: a column of channel labels, the EXG plot and, on request, a
 * splitter with the spectra to the right. A window with impedance data replaces all of this with
 * the impedance view, and in the other case `ctx.traces` and `ctx.prepared` must both be set.
 * Labels and plot receive the same height and leave the same marker band free, which keeps each
 * label level with its trace. A click on a row's button only edits the set of hidden channels in
 * the preferences; the signal pipeline reads that set when it prepares traces.
 */
#include "ui/views/viewer/sections/sections.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"
#include "ui/views/viewer/panels/impedance.hpp"
#include "ui/views/viewer/panels/spectrum.hpp"
#include "ui/views/viewer/modals/trace_style_editor.hpp"
#include "ui/views/viewer/sections/label_column.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace plexa::ui::views::viewer::sections {

namespace {
void draw_labels(const SectionContext& ctx, ViewerState& vs, float height) {
  const auto& c = ctx.colors;
  auto& s = vs.settings;
  const label_column::Frame column("##labels", c, height);
  ImDrawList* dl = column.draw_list();
  ImVec2 o = column.origin();
  // The rows start below the plot's marker band, level with the plot's rows.
  const float band = sections::layout::marker_band(ctx.window.get(), height);
  o.y += band;
  height -= band;
  const auto& traces = *ctx.traces;
  const plexa::viewer::signal::PreparedTraces& p = *ctx.prepared;
  std::size_t n = traces.size();
  // Also keeps the division below from running with zero rows.
  if (n == 0) return;
  float r = height / static_cast<float>(n);
  // The text shrinks with the rows: 480 px for 32 channels gives 15 px rows and 11 px text, for 60
  // channels 8 px rows and 9 px text.
  const float part_size = r < 14 ? 9.0f : r < 24 ? 11.0f : 13.0f;
  ImFont* mono = fonts::get(fonts::Family::Monospace, part_size);
  ImFont* mono10 = fonts::get(fonts::Family::Monospace, 10);
  // Six pixels less than the row, within 11 to 17: a 20 px row gives 14. The fit of each row can
  // reduce it further when the glyph is drawn.
  float btn_size = std::clamp(r - 6.0f, 11.0f, 17.0f);
  ImFont* prop = fonts::get(fonts::Family::Proportional, btn_size);
  const std::size_t stride = sections::layout::name_stride(r, part_size);
  ImFont* tick_font = fonts::get(fonts::Family::Monospace, sections::layout::kStrideNameSize);
  // Window tests read the drawn names and amplitudes through the probe.
  const bool probing = components::item_probe::hook() != nullptr;
  label_column::rows(dl, o.x, o.y, o.y + height, n, r, [&](std::size_t i, const label_column::Row& row) {
    const ImVec2 a = row.a, b = row.b;
    const float h = row.h, cy = row.cy, L = a.x, R = b.x;
    // The prepared lists are read by index with a size check, and a channel past the end of
    // `hidden` counts as visible.
    bool hidden = i < p.hidden.size() && p.hidden[i];
    const std::string& name = traces[i].label;
    label_column::swatch(dl, row, "scope", i, name, ctx.styles, s.prefs.trace_style.channels);
    // The row clips its contents: a name is drawn whole at a size its row holds, or not at all
    // (then it shows on hover).
    const sections::layout::RowLabel fit = sections::layout::fit_row_label(h, part_size);
    // With the PTP line at the bottom the name takes the space above it.
    const bool ptp = r >= 26 && i < p.peak_to_peak.size();
    // The PTP line takes the lowest 13 px. For a row from y 100 to 130 the name gets 101 to 117,
    // so it is at most 16 px high and centred no lower than 109.
    const float name_top = a.y + 1, name_bottom = ptp ? b.y - 13 : b.y - 1;
    const float name_size = std::min(fit.name_size, std::floor(name_bottom - name_top));
    const float name_cy = std::min(cy, (name_top + name_bottom) * 0.5f);
    // Too small for every name: every stride-th row's name spans the rows around it.
    const bool ticked = stride > 1 && i % stride == 0;
    if (name_size >= sections::layout::kMinNameSize) {
      ImVec2 ts = mono->CalcTextSizeA(name_size, FLT_MAX, 0, name.c_str());
      dl->AddText(mono, name_size, ImVec2(L + 22, name_cy - ts.y * 0.5f), u32(hidden ? c.muted_text : c.text),
                  name.c_str());
      if (probing)
        components::item_probe::probe_rect("scope:name:" + name, L + 22, name_cy - ts.y * 0.5f, L + 22 + ts.x,
                                           name_cy + ts.y * 0.5f);
    } else if (ticked) {
      const float size = sections::layout::kStrideNameSize;
      ImVec2 ts = tick_font->CalcTextSizeA(size, FLT_MAX, 0, name.c_str());
      // Kept within the rows' area, so that names at the top and bottom are not cut in half.
      const ImVec2 at(L + 22, std::clamp(cy - ts.y * 0.5f, o.y, o.y + height - ts.y));
      // The `false` replaces the row's own clip instead of narrowing it, which is what lets this
      // name reach over its neighbours. The right limit keeps it clear of the contact dot and the
      // button.
      dl->PushClipRect(ImVec2(L + 18, o.y), ImVec2(R - 60, o.y + height), false);
      dl->AddText(tick_font, size, at, u32(hidden ? c.muted_text : c.text), name.c_str());
      dl->PopClipRect();
      if (probing) components::item_probe::probe_rect("scope:name:" + name, at.x, at.y, at.x + ts.x, at.y + ts.y);
    }
    // Applies to each row too low for its own name, including those whose name is drawn across
    // several rows.
    if (name_size < sections::layout::kMinNameSize && ImGui::IsWindowHovered() &&
        ImGui::IsMouseHoveringRect(ImVec2(L + 18, a.y), ImVec2(R - 60, b.y))) {
      components::peer_tooltip(name);
    }
    // A channel without a level gets the middle one, as in the pipeline, where 2 is best and 0 is
    // worst or hidden.
    int level = i < p.contact_levels.size() ? p.contact_levels[i] : 1;
    if (fit.dot_radius > 0)
      dl->AddCircleFilled(ImVec2(R - 52, cy), fit.dot_radius, u32(contact_level_color(level)), 16);
    // Show/hide button
    ImGui::SetCursorScreenPos(ImVec2(R - 24 - 11, cy - 11));
    // The button's label is the same in each row, so the row index has to make its ID unique;
    // without it ImGui could not tell the rows' buttons apart.
    ImGui::PushID(static_cast<int>(i));
    bool clicked = ImGui::InvisibleButton("##vis", ImVec2(22, 22));
    bool hov = ImGui::IsItemHovered();
    ImGui::PopID();
    const char* glyph = hidden ? "\xE2\x80\x94" : icons::kEye;
    const float glyph_size = std::min(btn_size, fit.glyph_limit);
    ImVec2 gs = prop->CalcTextSizeA(glyph_size, FLT_MAX, 0, glyph);
    // In very low rows the glyph is left out, but the button above still takes clicks.
    if (glyph_size >= sections::layout::kMinRowGlyph)
      dl->AddText(prop, glyph_size, ImVec2(R - 24 - gs.x * 0.5f, cy - gs.y * 0.5f),
                  u32(hov      ? c.text
                      : hidden ? c.muted_text
                               : c.secondary_text),
                  glyph);
    if (clicked) {
      // Must have the same stream|tab|label form that run_pipeline builds for its lookup, or the
      // channel would not be hidden.
      std::string key = s.runtime.selected_stream + "|" + s.runtime.active_tab + "|" + name;
      // `erase` returns 0 when the key was not in the set, meaning the channel was visible and is
      // now to be hidden.
      if (!s.prefs.hidden_channels.erase(key)) s.prefs.hidden_channels.insert(std::move(key));
    }
    if (ptp) {
      // Already in microvolts. A hidden channel is not measured by the pipeline and reads 0.0.
      std::string t = fmt::format("PTP {:.1f} uV", p.peak_to_peak[i]);
      ImVec2 tz = mono10->CalcTextSizeA(10, FLT_MAX, 0, t.c_str());
      dl->AddText(mono10, 10, ImVec2(L + 22, b.y - 7 - tz.y * 0.5f), u32(c.secondary_text), t.c_str());
      // The probe log takes a reading when its text changes, which a steady live one rarely does.
      if (probing)
        components::item_probe::probe_rect("scope:ptp:" + name + " " + t, L + 22, b.y - 7 - tz.y * 0.5f, L + 22 + tz.x,
                                           b.y - 7 + tz.y * 0.5f);
    }
  });
}
}  // namespace

void render_scope(const SectionContext& ctx, ViewerState& vs, float height, bool show_psd, float extra_psd_height) {
  const auto& c = ctx.colors;
  ImVec2 o = ImGui::GetCursorScreenPos();
  float avail = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddLine(o, ImVec2(o.x + avail, o.y), u32(c.border), 0.5f);
  // This branch pops its own style changes and returns before the spacing push below, so the
  // pushes and pops stay paired on both paths.
  if (ctx.window && ctx.window->has_impedance) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, u32(c.dimmed_surface));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##impedance_frame", ImVec2(0, height), false, ImGuiWindowFlags_NoScrollbar);
    if (components::item_probe::hook()) {
      const ImVec2 at = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
      components::item_probe::probe_rect("exg:impedance", at.x, at.y, at.x + size.x, at.y + size.y);
    }
    panels::render_impedance_scope(ctx.window->impedance, c, height);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    return;
  }
  // Without spacing the columns touch, and the width sums below need to count only the 4 px of the
  // splitter.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  draw_labels(ctx, vs, height);
  ImGui::SameLine(0, 0);
  // Taken after the label column, so the spectrum ratio applies to what plot and spectra share.
  float a = ImGui::GetContentRegionAvail().x;
  if (!show_psd) {
    render_exg_plot(ctx, vs, std::max(a, 100.0f), height);
  } else {
    float p = std::max(a * vs.settings.prefs.psd_width_ratio, 80.0f);
    // With 900 px and a ratio of 0.25 the spectrum is given 225 and the plot 671, the splitter
    // taking the last 4. The plot is narrowed even when the spectra are drawn elsewhere, because
    // their column covers that space.
    render_exg_plot(ctx, vs, std::max(a - p - 4, 100.0f), height);
    if (extra_psd_height <= 0.0f) {
      ImGui::SameLine(0, 0);
      // `a` is the same width the ratio was multiplied with above, so dragging and layout use one
      // base.
      psd_splitter("##scope_psd_split", vs, c, height, a);
      ImGui::SameLine(0, 0);
      // Takes the width that is really left, which can be less than planned when the plot was
      // raised to its 100 px minimum.
      panels::spectrum::render_exg_psd(ctx, vs, std::max(ImGui::GetContentRegionAvail().x, 1.0f), height);
    }
  }
  ImGui::PopStyleVar();
}

}  // namespace plexa::ui::views::viewer::sections
