/*
 * Draws the viewer's header and the minimap strip below it, and turns input on them into changes
 * of the viewer state. The header measures as it goes: each part of the left group is set beside
 * the previous one if it fits before the icon buttons, else on a new line, and the final height
 * follows from that. The minimap maps the whole timeline onto a strip, where the visible window
 * can be dragged or moved by a click. Both end with an empty item that fixes their height for the
 * layout around them.
 */
#include "ui/views/viewer/sections/readout.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/views/viewer/sections/sections.hpp"

#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace plexa::ui::views::viewer::sections {

namespace {
// Uses an invisible button for the hit test and paints over it, with the icon centred by its
// measured size. The 38 pixel side is repeated in render_header's positions and must change with
// them.
bool icon_btn_sized(const char* id, const char* icon, const char* tip, const ViewerColors& c) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(id, ImVec2(38, 38));
  bool hov = ImGui::IsItemHovered();
  if (hov) ImGui::SetTooltip("%s", tip);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + 38, p.y + 38), u32(hov ? c.secondary_fill : c.chip), 6);
  ImFont* f = fonts::get(fonts::Family::Proportional, 17);
  ImVec2 ts = f->CalcTextSizeA(17, FLT_MAX, 0, icon);
  dl->AddText(f, 17, ImVec2(p.x + 19 - ts.x * 0.5f, p.y + 19 - ts.y * 0.5f), u32(hov ? c.text : c.secondary_text),
              icon);
  return clicked;
}

// Falls back to the key itself when there is no label map or no entry for it, so a stream always
// has something to show.
std::string label_of(const SectionContext& ctx, const std::string& key) {
  if (ctx.stream_labels) {
    if (auto it = ctx.stream_labels->find(key); it != ctx.stream_labels->end()) return it->second;
  }
  return key;
}
}  // namespace

// Lays out the left group first, then the icon buttons at fixed places from the right edge. The
// buttons only set flags: two in the viewer state and one through open_marker_modal, which is set
// to true here and never cleared.
void render_header(const SectionContext& ctx, ViewerState& vs, bool& open_marker_modal) {
  const auto& c = ctx.colors;
  auto& s = vs.settings;
  const ImVec2 wp = ImGui::GetWindowPos();
  const float right = wp.x + ImGui::GetWindowSize().x - 14;
  const float y = wp.y + 10;
  // The left group stops short of the icon buttons: its row wraps and its status line breaks
  // between parts, so nothing runs under them in a narrow column.
  const float limit = std::max(right - (38 * 3 + 12) - 10, wp.x + 14 + 60);
  // Reads the rectangle of the last item, so it must be called straight after the part that the
  // next one would stand beside.
  auto fits_beside = [&](float w) { return ImGui::GetItemRectMax().x + 8 + w <= limit; };
  ImGui::SetCursorPos(ImVec2(14, 10));
  ImGui::BeginGroup();
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, 10));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(c.muted_text));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("DEVICE");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  std::string label = label_of(ctx, s.runtime.selected_stream);
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, 14));
  if (ctx.streams.size() < 2) {
    if (fits_beside(ImGui::CalcTextSize(label.c_str()).x)) ImGui::SameLine(0, 8);
    ImGui::PushStyleColor(ImGuiCol_Text, u32(c.text));
    // One line, cut at the icons: a long name shows whole on hover, never as a taller header.
    components::fit_text(label, std::max(limit - ImGui::GetCursorScreenPos().x, 1.0f));
    ImGui::PopStyleColor();
  } else {
    // The combo stays beside the caption when at least 120 pixels are left, else it takes a line
    // of its own; either way it is at most 260 wide. With the limit at 250 and the caption ending
    // at 60, it gets 250 - 68 = 182.
    const float beside = limit - (ImGui::GetItemRectMax().x + 8);
    float w = 260;
    if (beside >= 120)
      ImGui::SameLine(0, 8), w = std::min(w, beside);
    else
      w = std::min(w, limit - (wp.x + 14));
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo("##stream", label.c_str())) {
      for (const auto& k : ctx.streams) {
        bool sel = k == s.runtime.selected_stream;
        // Labels are for display only; the comparison and the stored selection use the stream key.
        if (ImGui::Selectable(label_of(ctx, k).c_str(), sel) && !sel) s.runtime.selected_stream = k;
      }
      ImGui::EndCombo();
    }
  }
  ImGui::PopFont();
  const bool imp = ctx.window && ctx.window->has_impedance;
  const bool test = ctx.window && ctx.window->test_signal;
  const char* pill = sections::readout::state_pill(imp, test, ctx.is_recording);
  // Impedance and test signal take precedence over recording in the fill, while the three share
  // the warning colour. With none of them the pill is a muted outline without fill.
  theme::Color32 tc = imp || test || ctx.is_recording ? c.warning : c.muted_text;
  theme::Color32 fill = imp || test ? c.red_tint : ctx.is_recording ? c.red_wash : theme::Color32::transparent();
  ImFont* f12 = fonts::get(fonts::Family::Proportional, 12);
  ImVec2 ts = f12->CalcTextSizeA(12, FLT_MAX, 0, pill);
  ImVec2 size(ts.x + 18, ts.y + 6);
  if (fits_beside(size.x)) ImGui::SameLine(0, 8);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), u32(fill), size.y * 0.5f);
  dl->AddRect(p, ImVec2(p.x + size.x, p.y + size.y), u32(tc), size.y * 0.5f, 0, 0.5f);
  dl->AddText(f12, 12, ImVec2(p.x + 9, p.y + 3), u32(tc), pill);

  // Impedance data has its own channel list; otherwise the traces are counted, or zero when there
  // are none.
  std::size_t channels = imp ? ctx.window->impedance.size() : (ctx.traces ? ctx.traces->size() : 0);
  std::string line = sections::readout::status_line(
      imp, test, channels, ctx.sample_rate, ctx.montage_label, ctx.timeline_start, ctx.timeline_end,
      ctx.window ? ctx.window->battery : std::nullopt, ctx.stalled_since, ctx.claimed_rate);
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(c.secondary_text));
  {
    // Whole parts to a line, as many as fit.
    const float room = limit - ImGui::GetCursorScreenPos().x;
    ImGui::PushTextWrapPos(limit - wp.x);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    ImVec2 b = a;
    std::string row;
    // Draws the collected row and widens the probe's box to it: b keeps the furthest right edge
    // and the latest bottom. An empty row is skipped, so an empty status line adds no item.
    auto emit = [&] {
      if (row.empty()) return;
      // A part wider than the room (a long template name) is cut to it, whole on hover.
      components::fit_text(row, std::max(room, 1.0f));
      b = ImVec2(std::max(b.x, ImGui::GetItemRectMax().x), ImGui::GetItemRectMax().y);
      row.clear();
    };
    constexpr std::string_view kBar = " | ";
    std::string_view rest = line;
    // Fills rows greedily. If "A | B" fits but "A | B | C" is too wide, the first row is "A | B"
    // and C starts the next, the bar between them being dropped.
    while (!rest.empty()) {
      std::size_t cut = rest.find(kBar);
      std::string_view part = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + kBar.size());
      std::string joined = row.empty() ? std::string(part) : row + std::string(kBar) + std::string(part);
      // A part alone on its row is never sent back, even if too wide, because breaking before it
      // would gain nothing; emit cuts it instead.
      if (!row.empty() && ImGui::CalcTextSize(joined.c_str()).x > room) {
        emit();
        joined = std::string(part);
      }
      row = std::move(joined);
    }
    emit();
    ImGui::PopTextWrapPos();
    if (components::item_probe::hook()) components::item_probe::probe_rect("header:status:" + line, a.x, a.y, b.x, b.y);
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::EndGroup();
  // Read before the icon buttons are laid, because each of them replaces the last item rectangle.
  float bottom = ImGui::GetItemRectMax().y;
  if (components::item_probe::hook()) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    components::item_probe::probe_rect("header:left", a.x, a.y, b.x, b.y);
    components::item_probe::probe_rect("header:icons", right - 38 * 3 - 12, y, right, y + 38);
  }

  // Right group, right to left.
  ImGui::SetCursorScreenPos(ImVec2(right - 38, y));
  if (icon_btn_sized("##settings", icons::kGear, "Viewer settings (colours, line width, snapshot folder)", c)) {
    vs.rt.settings_modal_open = true;
  }
  ImGui::SetCursorScreenPos(ImVec2(right - 38 * 2 - 6, y));
  if (icon_btn_sized("##markers", icons::kPin, "Configure marker presets & keys (press M to drop one)", c)) {
    open_marker_modal = true;
  }
  ImGui::SetCursorScreenPos(ImVec2(right - 38 * 3 - 12, y));
  if (icon_btn_sized("##snapshot", icons::kCamera, "Capture & save a screenshot", c)) {
    vs.rt.snapshot_modal_open = true;
    // Drops the status left from an earlier snapshot as the dialog is asked to open.
    s.snapshot.status.reset();
  }
  // The measured height is what the left group used plus the bottom margin.
  ImGui::SetCursorScreenPos(ImVec2(wp.x, std::max(bottom, y + 38) + 10));
  // ImGui counts the moved cursor towards the content size only once an item follows. With a left
  // group no taller than the buttons the header comes to 10 + 38 + 10 = 58.
  ImGui::Dummy(ImVec2(0, 0));
}

// Draws the texts, strip, window box and markers first, then handles the mouse, so a drag or click
// shows in the strip on the next frame.
void render_minimap(const SectionContext& ctx, ViewerState& vs, float) {
  const auto& c = ctx.colors;
  auto& rt = vs.rt;
  const double W = vs.settings.prefs.window_sec;
  const double span = ctx.timeline_span;
  ImVec2 wp = ImGui::GetWindowPos();
  ImVec2 ws = ImGui::GetWindowSize();
  float x0 = wp.x + 14, x1 = wp.x + ws.x - 14, w = x1 - x0;
  float y = wp.y + 9;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImFont* f12 = fonts::get(fonts::Family::Proportional, 12);
  double E = ctx.window ? ctx.window->end : ctx.timeline_end;
  // The strip is at least a window long so the box fits; the texts say how much is held.
  const double held = std::isfinite(ctx.timeline_end - ctx.timeline_start)
                          ? std::max(ctx.timeline_end - ctx.timeline_start, 0.0)
                          : span;
  std::string mid = sections::readout::minimap_status(rt.follow_live, held, W, E, ctx.timeline_start);
  std::string rtext = sections::readout::duration_text(held) + " |";
  dl->AddText(f12, 12, ImVec2(x0, y), u32(c.muted_text), "00:00");
  ImVec2 ms = f12->CalcTextSizeA(12, FLT_MAX, 0, mid.c_str());
  dl->AddText(f12, 12, ImVec2(x0 + w * 0.5f - ms.x * 0.5f, y), u32(c.secondary_text), mid.c_str());
  ImVec2 rs = f12->CalcTextSizeA(12, FLT_MAX, 0, rtext.c_str());
  dl->AddText(f12, 12, ImVec2(x1 - rs.x, y), u32(c.muted_text), rtext.c_str());
  float y0 = y + ms.y + 8, y1 = y0 + 20;
  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  ImGui::InvisibleButton("##strip", ImVec2(std::max(w, 1.0f), 20));
  bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  bool active = ImGui::IsItemActive();
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), u32(c.chip), 6);
  auto box = sections::readout::minimap_box(rt.follow_live, W, span, rt.paused_view_end, ctx.timeline_start);
  // The box's start and width are fractions of the strip, scaled here to pixels; the same edges
  // decide below whether a press grabs the box.
  float bl = x0 + w * static_cast<float>(box.start), br = x0 + w * static_cast<float>(box.start + box.width);
  dl->AddRectFilled(ImVec2(bl, y0), ImVec2(br, y1), u32(c.red_tint), 6);
  dl->AddLine(ImVec2(bl, y0), ImVec2(bl, y1), u32(c.warning), 1.5f);
  dl->AddLine(ImVec2(br, y0), ImVec2(br, y1), u32(c.warning), 1.5f);
  if (span > 0 && ctx.window && ctx.window->all_markers) {
    // Caches one colour per distinct marker text, so the presets are searched once for each text
    // and not for each marker. The keys are views into the marker list, which must not change
    // during the loop.
    std::map<std::string_view, ImU32> colours;
    for (const auto& m : *ctx.window->all_markers) {
      auto it = colours.find(m.text);
      if (it == colours.end()) {
        it = colours
                 .emplace(m.text, u32(sections::layout::resolve_marker_color(m.text, vs.settings.prefs.marker_presets)))
                 .first;
      }
      // A marker 25 seconds into a 100 second span lands a quarter of the way along; one outside
      // the span is held at the nearer end.
      float x = x0 + w * static_cast<float>(std::clamp((m.time - ctx.timeline_start) / span, 0.0, 1.0));
      dl->AddLine(ImVec2(x, y0 + 1), ImVec2(x, y1 - 1), it->second, 3);
    }
  }
  ImGuiStorage* st = ImGui::GetStateStorage();
  ImGuiID grab = ImGui::GetID("##strip_grab");
  ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsItemActivated()) {
    ImVec2 m = io.MouseClickedPos[0];
    // Decided once, at the press, with 4 pixels of slack around the box, and kept in window
    // storage for the rest of the drag. It must be set before `grabbed` is read, or a press on the
    // box would count as a click on the strip in its first frame.
    st->SetInt(grab, (m.x >= bl - 4 && m.x <= br + 4 && m.y >= y0 - 4 && m.y <= y1 + 4) ? 1 : 0);
  }
  bool grabbed = st->GetInt(grab, 0) == 1;
  if (ImGui::IsItemDeactivated()) st->SetInt(grab, 0);
  if (grabbed && active) {
    // A press on the box without movement changes nothing, so live following goes on until the
    // mouse really moves.
    if (io.MouseDelta.x != 0 && w > 0) {
      rt.follow_live = false;
      // Pixels become time by the strip's scale: 600 seconds over 300 pixels move the view 2
      // seconds per pixel.
      rt.paused_view_end =
          std::clamp(rt.paused_view_end + span * io.MouseDelta.x / w, ctx.min_view_end, ctx.timeline_end);
      // Dragging to within 0.05 of the timeline's end resumes live following.
      if (rt.paused_view_end >= ctx.timeline_end - 0.05) rt.follow_live = true;
    }
  } else if ((clicked || active) && w > 0) {
    // A press outside the box moves the view to the pointer, and keeps doing so while the button
    // is held. Unlike a drag of the box, it leaves the view paused even at the end.
    rt.follow_live = false;
    rt.paused_view_end = sections::readout::minimap_click_end((io.MousePos.x - x0) / w, ctx.timeline_start, span,
                                                              ctx.min_view_end, ctx.timeline_end);
  }
  ImGui::SetCursorScreenPos(ImVec2(wp.x, y1 + 9));
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace plexa::ui::views::viewer::sections
