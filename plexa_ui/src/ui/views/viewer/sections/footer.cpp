/*
 * Paints two bands on ImGui draw lists: the footer, with its transport buttons, cursor readout and
 * key hints, and the time axis with its ticks and labels. Both are redrawn from the section
 * context on each call; what must outlast a frame sits in the viewer state or in ImGui's window
 * storage. The footer handles the buttons first, as a click there changes the follow and pause
 * state, then measures its texts, asks footer_layout where they go, and places them. Widths
 * measured for the layout must match those used in drawing, or the parts run into each other.
 */
#include "ui/views/viewer/sections/readout.hpp"
#include "ui/views/viewer/sections/footer_layout.hpp"
#include "ui/views/viewer/sections/sections.hpp"

#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace plexa::ui::views::viewer::sections {

// Lays an invisible 38 by 38 button for the hit test and paints its look on the draw list. The
// corner is read before the button is laid, because the button moves the cursor. Returns true on
// the frame of the click and changes no viewer state itself.
bool transport_btn(const char* id, int kind, const char* label, bool primary, const ViewerColors& c) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(id, ImVec2(38, 38));
  bool hov = ImGui::IsItemHovered();
  if (hov) ImGui::SetTooltip("%s", label);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImU32 fill, glyph;
  if (primary) {
    theme::Color32 f = c.selected_fill;
    if (hov) {
      // Darkens the hovered primary button to 85 percent, alpha included: 200 becomes 170, and an
      // opaque 255 becomes 217.
      auto m = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255.0, std::round(v * 0.85))); };
      f = theme::Color32{m(f.r), m(f.g), m(f.b), m(f.a)};
    }
    fill = u32(f);
    glyph = IM_COL32_WHITE;
  } else {
    fill = u32(hov ? c.secondary_fill : c.chip);
    glyph = u32(hov ? c.text : c.secondary_text);
  }
  dl->AddRectFilled(p, ImVec2(p.x + 38, p.y + 38), fill, 6);
  // Glyph points are offsets from the button's centre, with y growing downward, so P(-3, 0) is the
  // tip of a chevron that points left.
  ImVec2 q(p.x + 19, p.y + 19);
  auto P = [&](float dx, float dy) { return ImVec2(q.x + dx, q.y + dy); };
  // 0 and 5 are thin chevrons, 1 and 4 doubled triangles, 2 is play and 3 is pause. 5 has no case
  // of its own and comes through default, as would an unknown kind.
  switch (kind) {
    case 0: {
      ImVec2 pts[] = {P(3, -6), P(-3, 0), P(3, 6)};
      dl->AddPolyline(pts, 3, glyph, ImDrawFlags_None, 2);
      break;
    }
    case 1:
      dl->AddTriangleFilled(P(0, -6), P(-8, 0), P(0, 6), glyph);
      dl->AddTriangleFilled(P(8, -6), P(0, 0), P(8, 6), glyph);
      break;
    case 2: dl->AddTriangleFilled(P(-5, -7), P(7, 0), P(-5, 7), glyph); break;
    case 3:
      dl->AddRectFilled(P(-6, -7), P(-2, 7), glyph, 1);
      dl->AddRectFilled(P(2, -7), P(6, 7), glyph, 1);
      break;
    case 4:
      dl->AddTriangleFilled(P(0, -6), P(8, 0), P(0, 6), glyph);
      dl->AddTriangleFilled(P(-8, -6), P(0, 0), P(-8, 6), glyph);
      break;
    default: {
      ImVec2 pts[] = {P(-3, -6), P(3, 0), P(-3, 6)};
      dl->AddPolyline(pts, 3, glyph, ImDrawFlags_None, 2);
      break;
    }
  }
  return clicked;
}

// Draws a key cap at the cursor and reserves its box with a Dummy, since draw list calls alone do
// not move the layout. The box is 10 wider than the text, 5 on each side; render_footer adds the
// same 10 when it measures caps, so the two must change together.
void kbd_pill(const char* key, const ViewerColors& c) {
  ImFont* f = fonts::get(fonts::Family::Proportional, 10);
  ImVec2 ts = f->CalcTextSizeA(10, FLT_MAX, 0, key);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImVec2 size(ts.x + 10, ts.y + 2);
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), u32(c.card), 4);
  dl->AddRect(p, ImVec2(p.x + size.x, p.y + size.y), u32(c.accent), 4, 0, 0.5f);
  dl->AddText(f, 10, ImVec2(p.x + 5, p.y + 1), u32(c.secondary_text), key);
}

namespace {
// Draws at the current cursor, so the caller positions it first, as place_right does. Callers
// measure the same font at size 10, the default here.
void small_text(const char* s, theme::Color32 col, float size = 10) {
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(col));
  ImGui::TextUnformatted(s);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}
}  // namespace

// Passes clicks through apply_transport on a local copy of the position and writes it back once,
// after the loop. The button table is built before that, so the toggle's glyph and tooltip change
// on the next frame.
void transport_row(const ViewerColors& c, ScreenRuntime& rt, double window_sec, double min_view_end,
                   double timeline_end, bool at_live_edge) {
  sections::readout::Position pos{rt.follow_live, rt.paused_view_end};
  struct Btn {
    int kind;
    const char* label;
    sections::readout::Transport t;
  };
  const Btn btns[] = {{0, "Step back (fine)", sections::readout::Transport::StepBackFine},
                      {1, "Step back", sections::readout::Transport::StepBack},
                      {rt.follow_live ? 3 : 2, rt.follow_live ? "Pause to browse history" : "Follow live data",
                       sections::readout::Transport::Toggle},
                      {4, "Step forward", sections::readout::Transport::StepForward},
                      {5, "Step forward (fine)", sections::readout::Transport::StepForwardFine}};
  // Runs parallel to btns: entry i names button i, so a button added or moved there must be
  // matched here and in the loop's bound.
  static const char* const kProbe[] = {"transport:back_fine", "transport:back", "transport:toggle", "transport:forward",
                                       "transport:forward_fine"};
  for (int i = 0; i < 5; ++i) {
    if (i > 0) ImGui::SameLine(0, 6);
    // The buttons share one id string; the pushed index is what keeps their ImGui ids apart.
    ImGui::PushID(i);
    if (transport_btn("##transport", btns[i].kind, btns[i].label, i == 2, c)) {
      pos = sections::readout::apply_transport(pos, btns[i].t, window_sec, min_view_end, timeline_end, at_live_edge);
    }
    components::item_probe::probe_last_item(kProbe[i]);
    ImGui::PopID();
  }
  rt.follow_live = pos.follow_live;
  rt.paused_view_end = pos.paused_view_end;
}

void render_footer(const SectionContext& ctx, ViewerState& vs) {
  const auto& c = ctx.colors;
  auto& rt = vs.rt;
  const double W = vs.settings.prefs.window_sec;
  ImVec2 o = ImGui::GetWindowPos();
  ImVec2 sz = ImGui::GetWindowSize();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(o, ImVec2(o.x + sz.x, o.y + sz.y), u32(c.surface));
  dl->AddLine(ImVec2(o.x + 12, o.y + 1), ImVec2(o.x + sz.x - 12, o.y + 1), u32(c.border), 0.5f);
  // A third of the band inside its 12 pixel margins: a 924 pixel footer gives columns of 300.
  const float col_w = (sz.x - 24) / 3.0f;
  const float left = o.x + 12;

  // Transport row
  ImGui::SetCursorScreenPos(ImVec2(left, o.y + (sz.y - 38) * 0.5f));
  transport_row(c, rt, W, ctx.min_view_end, ctx.timeline_end, ctx.at_live_edge);

  // Cursor readout
  std::string label;
  // The label stays empty when the trace is hovered but there is no window; lines_of then yields
  // no lines and no text is drawn.
  theme::Color32 col = c.text;
  if (!rt.hover_fraction) {
    label = "Hover the trace to read time and voltage";
    col = c.muted_text;
  } else if (ctx.window) {
    const auto& w = *ctx.window;
    const std::vector<double>* axis = ctx.prepared ? ctx.prepared->time_axis.get() : nullptr;
    auto cs = sections::readout::cursor_sample(*rt.hover_fraction, w.times.size(), ctx.pad_samples, ctx.sweep_offset,
                                               w.end, W, w.times, axis, w.srate);
    const plexa::viewer::ChannelTrace* hovered = nullptr;
    const auto* hidden = ctx.prepared ? &ctx.prepared->hidden : nullptr;
    // The hovered channel is used only if its index lies inside the current traces and is not
    // flagged hidden. A hidden list too short to cover the index counts as not hidden.
    if (rt.hover_channel && ctx.traces && *rt.hover_channel < ctx.traces->size() &&
        !(hidden && *rt.hover_channel < hidden->size() && (*hidden)[*rt.hover_channel])) {
      hovered = &(*ctx.traces)[*rt.hover_channel];
    }
    label = sections::readout::cursor_label(cs, ctx.timeline_start, hovered, ctx.gate_by_contact);
  }
  ImFont* f13 = fonts::get(fonts::Family::Proportional, 13);
  auto width13 = [&](const char* b, const char* e) { return f13->CalcTextSizeA(13, FLT_MAX, 0, b, e).x; };
  const float right = o.x + sz.x - 12;
  // Five buttons of 38 and four gaps of 6, 214 in all. The sizes repeat those in transport_btn and
  // transport_row and must follow them, or the readout's room starts in the wrong place.
  const float transport_right = left + 5 * 38 + 4 * 6;
  constexpr float kGap = 12;

  // Hints, laid out from the right edge. In a narrow column they fold from the left, into the
  // marker group's tooltip: first the step and navigate keys, then the marker caption and key cap,
  // leaving the status dot. The choice follows the idle readout, so hovering does not move them.
  ImFont* f10 = fonts::get(fonts::Family::Proportional, 10);
  auto tw = [&](const char* s) { return f10->CalcTextSizeA(10, FLT_MAX, 0, s).x; };
  auto pw = [&](const char* s) { return tw(s) + 10; };
  using footer_layout::Hints;
  // In file review the marker keys send nothing: the hint says where markers come from instead.
  const bool live_marks = !ctx.file_mode;
  constexpr const char* kReviewNote = "markers are recorded live";
  // Adds up the widths and 4 pixel gaps that place_right walks below, starting from the 8 pixel
  // dot. A hint changed in one place must be changed in the other, or the readout's room no longer
  // ends where the hints begin.
  auto hints_width = [&](Hints h) {
    float w = 8;
    if (h == Hints::Dot) return w;
    w += live_marks ? 4 + pw("M") + 4 + tw("mark") : 4 + tw(kReviewNote);
    if (h == Hints::Marker) return w;
    return w + 4 + tw("|") + 4 + pw("Space") + 4 + tw("navigate") + 4 + tw("|") + 4 + pw("<-/->") + 4 + tw("step");
  };
  // Must stay the same text as the idle label above, because the layout is measured from this
  // copy.
  const char* idle = "Hover the trace to read time and voltage";
  const float idle_w = width13(idle, nullptr);
  const float line_h = 13;
  // Whole 13 pixel lines in the height less 2, at least one: a 54 pixel footer gives 52 / 13 = 4.
  const float rows = std::max(std::floor((sz.y - 2) / line_h), 1.0f);
  // Lines of `text` (cut at blanks) that fit `w`.
  auto lines_of = [&](const std::string& text, float w) {
    // Each pair marks the start and end of a line inside `text`, which is not copied, so the
    // string must outlive the use of the pointers.
    std::vector<std::pair<const char*, const char*>> out;
    const char* s = text.c_str();
    const char* end = s + text.size();
    while (s < end) {
      const char* cut = f13->CalcWordWrapPositionA(13 / f13->FontSize, s, end, std::max(w, 1.0f));
      // If the wrap makes no progress, one whole UTF-8 character is taken anyway; otherwise the
      // loop would never end.
      if (cut == s) {
        unsigned int ch = 0;
        cut = s + std::max(ImTextCharFromUtf8(&ch, s, end), 1);
      }
      // Blanks at the cut belong to neither line: left in, they would count in the width and shift
      // the centred text.
      const char* e = cut;
      while (e > s && e[-1] == ' ') --e;
      out.emplace_back(s, e);
      s = cut;
      while (s < end && *s == ' ') ++s;
    }
    return out;
  };
  footer_layout::Measures m;
  m.left = left;
  m.col_w = col_w;
  m.right = right;
  m.transport_right = transport_right;
  m.gap = kGap;
  m.idle_w = idle_w;
  for (Hints h : {Hints::All, Hints::Marker, Hints::Dot}) m.hints[static_cast<int>(h)] = hints_width(h);
  m.rows = rows;
  // Only the count is taken, as the lines point into a temporary string made from idle.
  const auto lay = footer_layout::lay_out(m, [&](float w) { return lines_of(idle, w).size(); });
  const Hints hints = lay.hints;
  const float lo = lay.lo;

  // Cursor readout: centred in the middle column while it fits there, else in the room left.
  {
    const float hi = lay.hi;
    auto lines = lines_of(label, hi - lo);
    // A width is needed only for a single line; readout_centre uses the middle of the room for any
    // other count.
    const float one = lines.size() == 1 ? width13(lines[0].first, lines[0].second) : 0.f;
    const float centre = footer_layout::readout_centre(lay, lines.size(), one);
    float top = o.y + (sz.y - line_h * static_cast<float>(lines.size())) * 0.5f;
    // Text that still exceeds its room, such as a long label wrapped to more lines than the band
    // holds, is cut here instead of running over its neighbours.
    ImGui::PushClipRect(ImVec2(lo, o.y), ImVec2(hi, o.y + sz.y), true);
    // Grows outward from the centre to the widest line, so the probe gets the box around the text
    // before clipping.
    float x0 = centre, x1 = centre;
    const float y0 = top;
    for (const auto& [b, e] : lines) {
      const float w = width13(b, e);
      dl->AddText(f13, 13, ImVec2(centre - w * 0.5f, top), u32(col), b, e);
      x0 = std::min(x0, centre - w * 0.5f), x1 = std::max(x1, centre + w * 0.5f);
      top += line_h;
    }
    ImGui::PopClipRect();
    if (components::item_probe::hook()) {
      components::item_probe::probe_rect("footer:readout", x0, y0, x1, top);
      components::item_probe::probe_rect("footer:readout:" + label, x0, y0, x1, top);  // what it reads
    }
  }

  float x = right;
  float y = o.y + std::max(std::round((sz.y - 20) * 0.5f * 32) / 32, 0.0f);
  // Steps x left by the part's width, puts the cursor there, then leaves a 4 pixel gap for the
  // next part. Parts are therefore placed in reverse reading order, and x ends 4 to the left of
  // the last one.
  auto place_right = [&](float w) {
    x -= w;
    ImGui::SetCursorScreenPos(ImVec2(x, y + 3));
    x -= 4;
  };
  ImGuiStorage* store = ImGui::GetStateStorage();
  // Holds the time at which the marker stream was first seen ready, or -1 while it is not.
  ImGuiID stamp_id = ImGui::GetID("##marker_stream_seen");
  theme::Color32 dot = c.muted_text;
  std::string tip =
      "Press M to start the marker stream. The first press initialises the stream and is NOT recorded; presses "
      "after that are recorded as markers.";
  if (!live_marks) {
    tip = "Markers are recorded live; while a file is reviewed the marker keys send nothing.";
  } else if (ctx.marker_stream_ready) {
    float seen = store->GetFloat(stamp_id, -1.0f);
    float now = static_cast<float>(ImGui::GetTime());
    if (seen < 0) store->SetFloat(stamp_id, seen = now);
    // Fully opaque white text is taken to mean a dark theme, which gets the lighter amber. The
    // amber lasts one second after the stream is first seen ready, then the dot turns green.
    bool white = c.text.r == 255 && c.text.g == 255 && c.text.b == 255 && c.text.a == 255;
    dot = now - seen < 1.0f ? (white ? theme::Color32::rgb(239, 159, 39) : theme::Color32::rgb(166, 99, 0))
                            : theme::Color32::rgb(93, 202, 165);
    tip = std::string("Press M to record a marker. Configure presets and keybindings from ") + icons::kPin +
          " in the viewer header.";
  } else {
    // Clearing the stamp lets the amber second run again if the stream goes away and comes back.
    store->SetFloat(stamp_id, -1.0f);
  }
  // The tooltip takes over the keys that were folded away. M is added only at Dot, since at Marker
  // its cap is still on screen.
  if (hints != Hints::All)
    tip = std::string(hints == Hints::Dot && live_marks ? "<-/-> step | Space navigate | M mark"
                                                        : "<-/-> step | Space navigate") +
          "\n\n" + tip;
  float group_right = x;
  x -= 8;
  dl->AddCircleFilled(ImVec2(x + 4, y + 10), 4, u32(dot), 12);
  x -= 4;
  if (hints != Hints::Dot && live_marks) {
    place_right(pw("M"));
    kbd_pill("M", c);
    place_right(tw("mark"));
    small_text("mark", c.secondary_text);
  } else if (hints != Hints::Dot) {
    place_right(tw(kReviewNote));
    small_text(kReviewNote, c.muted_text);
  }
  // Tested before the remaining hints move x further left, so the tooltip belongs to the dot and
  // the marker caption alone.
  if (ImGui::IsMouseHoveringRect(ImVec2(x, y), ImVec2(group_right, y + 20))) ImGui::SetTooltip("%s", tip.c_str());
  const bool probing = components::item_probe::hook() != nullptr;
  if (hints != Hints::All) {
    // The 4 added to x takes back the gap that was left after the last part.
    if (probing) components::item_probe::probe_rect("footer:hints", x + 4, y, group_right, y + 20);
    return;
  }
  place_right(tw("|"));
  small_text("|", c.muted_text);
  place_right(pw("Space"));
  kbd_pill("Space", c);
  place_right(tw("navigate"));
  small_text("navigate", c.secondary_text);
  place_right(tw("|"));
  small_text("|", c.muted_text);
  place_right(pw("<-/->"));
  kbd_pill("<-/->", c);
  place_right(tw("step"));
  small_text("step", c.secondary_text);
  if (probing) components::item_probe::probe_rect("footer:hints", x + 4, y, group_right, y + 20);
}

// Paints the band first, so it is there even when no labels follow, then spreads the labels evenly
// over the plot's span. It depends on plot_span in the viewer state for lining up with the traces.
void render_axis(const SectionContext& ctx, ViewerState& vs) {
  const auto& c = ctx.colors;
  ImVec2 o = ImGui::GetWindowPos();
  ImVec2 sz = ImGui::GetWindowSize();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(o, ImVec2(o.x + sz.x, o.y + sz.y), u32(c.dimmed_surface));
  dl->AddLine(o, ImVec2(o.x + sz.x, o.y), u32(c.border), 0.5f);
  float right = o.x + sz.x;
  // The ticks stand where the plot draws their times; before the plot was drawn, where it will be.
  float x0 = std::min(o.x + 122, right) + 14, x1 = right - 14;
  // An empty or reversed span is ignored in favour of the estimate above, and a span reaching past
  // the band is cut at its right edge.
  if (vs.rt.plot_span && vs.rt.plot_span->second > vs.rt.plot_span->first) {
    x0 = vs.rt.plot_span->first;
    x1 = std::min(vs.rt.plot_span->second, right);
  }
  const float w = x1 - x0;
  float y0 = o.y + 0.5f;
  const bool probing = components::item_probe::hook() != nullptr;
  if (probing) components::item_probe::probe_rect("axis:band", o.x, o.y, o.x + sz.x, o.y + sz.y);
  // Impedances have no time: the band stays (the layout does not jump), without labels.
  if (ctx.window && ctx.window->has_impedance) return;
  if (w <= 0 || o.y + sz.y - 0.5f - y0 <= 0) return;
  double end = ctx.window ? ctx.window->end : ctx.timeline_end;
  auto labels =
      sections::readout::axis_labels(w, vs.rt.follow_live, vs.settings.prefs.window_sec, end, ctx.timeline_start);
  ImFont* mono = fonts::get(fonts::Family::Monospace, 9);
  std::size_t n = labels.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (labels[i].empty()) continue;  // a time before the recording began
    // The first label stands at x0 and the last at x1: five labels over 400 pixels are 100 apart.
    // Skipped empty labels still count in i, so the others keep their places.
    float x = x0 + w * static_cast<float>(i) / static_cast<float>(n - 1);
    dl->AddLine(ImVec2(x, y0), ImVec2(x, y0 + 1.5f), u32(c.accent), 1);
    ImVec2 ts = mono->CalcTextSizeA(9, FLT_MAX, 0, labels[i].c_str());
    // A label at the band's edge is pushed in, its tick staying at its time.
    const float lx = std::clamp(x - ts.x * 0.5f, o.x, std::max(o.x, right - ts.x));
    dl->AddText(mono, 9, ImVec2(lx, y0 + 0.5f), u32(c.text), labels[i].c_str());
    if (probing) {
      components::item_probe::probe_rect("axis:label:" + labels[i], lx, y0 + 0.5f, lx + ts.x, y0 + 0.5f + ts.y);
      components::item_probe::probe_rect("axis:tick:" + labels[i], x, y0, x + 1.0f, y0 + 1.5f);
    }
  }
}

}  // namespace plexa::ui::views::viewer::sections
