#include "ui/views/viewer/sections/sections.hpp"

#include "ui/components/item_probe.hpp"
#include "ui/views/viewer/sections/readout.hpp"
#include "ui/fonts.hpp"
#include "ui/plot/plot.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <fmt/format.h>

namespace plexa::ui::views::viewer::sections {

ImU32 u32(theme::Color32 c) { return IM_COL32(c.r, c.g, c.b, c.a); }

plot::Dash dash_of(plexa::viewer::LineDash d) {
  switch (d) {
    case plexa::viewer::LineDash::Dashed: return plot::Dash::Dashed;
    case plexa::viewer::LineDash::Dotted: return plot::Dash::Dotted;
    default: return plot::Dash::Solid;
  }
}

plot::LineStyle trace_line(const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles, std::size_t i,
                           float width_scale) {
  plot::LineStyle ls;
  ls.width *= width_scale;
  if (i < styles.size()) {
    const auto& st = styles[i];
    ls.color = IM_COL32(st.colour.r, st.colour.g, st.colour.b, st.colour.a);
    ls.width = width_scale * st.width;
    ls.dash = dash_of(st.dash);
  }
  return ls;
}

void text_line(const char* s, theme::Color32 c, float size) {
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(c));
  ImGui::TextUnformatted(s);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

namespace {
using plexa::viewer::signal::PreparedTraces;
using Envelope = std::vector<std::array<float, 2>>;

// The row separators, the probe over the rows and the Stable sweep's write line.
void draw_rows(plot::Plot& pl, const ViewerColors& c, const PreparedTraces& p, const std::vector<double>& xs,
               bool stable) {
  const std::size_t n_disp = p.traces.size();
  const double n = n_disp < 2 ? 1.0 : static_cast<double>(n_disp);
  for (std::size_t k = 0; k <= n_disp; ++k) pl.hline(static_cast<double>(k) - 0.5, u32(c.strong_border), 0.5f);
  if (components::item_probe::hook()) {
    const auto& tf = pl.transform();
    components::item_probe::probe_rect("exg:rows", tf.min.x, tf.to_screen(0.0, n - 0.5).y, tf.max.x, tf.max.y);
  }
  if (stable && !xs.empty()) {
    theme::Color32 w = c.warning;
    pl.vline(xs[p.sweep_rotation % xs.size()], IM_COL32(w.r, w.g, w.b, 190), 1.5f);
  }
}

// Each trace's envelope points. They stay valid while the prepared record does (same key, same
// source window); a rebuilt record refills them, every trace, in place.
// The buckets of the plot's pixel columns, remade when the time axis, the x range or the width changed.
const sections::layout::Buckets& plot_buckets(plexa::viewer::ViewerCaches& cache, const PreparedTraces& p,
                                              const std::vector<double>& xs, plot::Range x, float columns,
                                              bool& changed) {
  const std::array<double, 3> frame{x.min, x.max, static_cast<double>(columns)};
  changed = !p.time_axis || cache.buckets_axis != p.time_axis || cache.buckets_frame != frame ||
            cache.envelope_buckets.n != xs.size();
  if (changed) {
    sections::layout::pixel_buckets(xs, x.min, x.max, columns, cache.envelope_buckets);
    cache.buckets_axis = p.time_axis;
    cache.buckets_frame = frame;
  }
  return cache.envelope_buckets;
}

const std::vector<const Envelope*>& refresh_envelopes(plexa::viewer::ViewerCaches& cache, const PreparedTraces& p,
                                                      const std::vector<double>& xs,
                                                      const sections::layout::Buckets& buckets, bool new_buckets) {
  const std::size_t n_disp = p.traces.size();
  const bool rebuilt = new_buckets || &p != (cache.prepared.prepared ? &*cache.prepared.prepared : nullptr) ||
                       !cache.envelopes_source || cache.envelopes_source != cache.prepared.source ||
                       cache.envelopes_key != cache.prepared.key;
  static thread_local std::vector<const Envelope*> lines;
  static thread_local std::string name;
  lines.assign(n_disp, nullptr);
  if (rebuilt) {
    if (cache.envelopes.size() > n_disp) cache.envelopes.clear();
    cache.envelopes_key = 0;
    cache.envelopes_source.reset();
  }
  // A record built from the one the envelopes hold, on the same time axis, changes only where
  // its new samples land: those buckets are refilled, the others keep their points.
  const bool follows = rebuilt && !new_buckets && p.previous_generation != 0 &&
                       cache.envelopes_generation == p.previous_generation && p.time_axis &&
                       cache.envelopes_axis == p.time_axis;
  for (std::size_t i = 0; i < n_disp; ++i) {
    name.assign(std::to_string(i)).append("|").append(p.traces[i].label);
    auto it = cache.envelopes.find(name);
    bool fill = rebuilt, created = false;
    if (it == cache.envelopes.end()) {
      it = cache.envelopes.emplace(name, Envelope{}).first;
      fill = created = true;
    }
    // Hidden traces are not drawn, so not thinned either.
    if (i < p.hidden.size() && p.hidden[i]) {
      if (fill) it->second.clear();
      lines[i] = &it->second;
      continue;
    }
    // One shown again after it was hidden has no points yet.
    fill = fill || (it->second.empty() && !p.traces[i].samples.empty());
    if (fill) {
      const auto& ys = p.traces[i].samples;
      bool done = false;
      if (follows && !created && i < p.partial.size() && p.partial[i] && ys.size() >= p.nan_prefix) {
        const std::size_t len = ys.size() - p.nan_prefix, from = p.changed_from, count = p.changed_count;
        if (from < len && count <= len) {
          const std::size_t head = std::min(count, len - from);
          done = sections::layout::envelope_update(xs, ys, buckets, it->second, p.nan_prefix + from, head) &&
                 sections::layout::envelope_update(xs, ys, buckets, it->second, p.nan_prefix, count - head);
        }
      }
      if (!done) sections::layout::envelope_points(xs, ys, buckets, it->second);
    }
    lines[i] = &it->second;
  }
  cache.envelopes_generation = p.generation;
  cache.envelopes_axis = p.time_axis;
  if (rebuilt && &p == (cache.prepared.prepared ? &*cache.prepared.prepared : nullptr)) {
    cache.envelopes_key = cache.prepared.key;
    cache.envelopes_source = cache.prepared.source;
  }
  return lines;
}

// The shown traces in their styles; a gap in the time stamps breaks the line: the samples on its
// two sides are not joined.
void draw_traces(plot::Plot& pl, const PreparedTraces& p, const std::vector<const Envelope*>& lines,
                 const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles,
                 const sections::layout::Buckets& buckets) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < p.hidden.size() && p.hidden[i]) continue;
    const auto& pts = *lines[i];
    const plot::LineStyle ls = trace_line(styles, i);
    std::size_t from = 0;
    for (std::size_t q : p.line_breaks) {
      const std::size_t cut = std::min(sections::layout::points_before(buckets, q), pts.size());
      if (cut <= from) continue;
      pl.line(std::span(pts).subspan(from, cut - from), ls);
      from = cut;
    }
    pl.line(std::span(pts).subspan(from), ls);
  }
}

// The window's markers: a line each, and labels in lanes along the top where they do not overlap.
void draw_marker_lanes(plot::Plot& pl, const plexa::viewer::WindowData& w, const PreparedTraces& p,
                       const std::vector<double>& xs, plot::Range x_range, double W,
                       const std::vector<plexa::viewer::MarkerPreset>& presets, bool probe_labels) {
  double E = w.end;
  const auto& tf = pl.transform();
  ImDrawList& dl = pl.draw_list();
  ImFont* font = ImGui::GetFont();
  const float size = sections::layout::kMarkerLabelSize;
  static thread_local std::vector<sections::layout::LabelBox> boxes;
  static thread_local std::vector<std::pair<std::string, ImU32>> texts;
  boxes.clear();
  texts.clear();
  std::optional<ImVec2> mouse;
  if (pl.hovered()) mouse = ImGui::GetIO().MousePos;
  std::string near;
  // The window is the seconds [E - W, E]; a marker in a gap inside it shows in the gap.
  for (const auto& m : w.markers) {
    if (m.time < E - W || m.time > E) continue;
    double x = sections::readout::marker_x(w, p, xs, m.time, W);
    if (!(x >= x_range.min && x <= x_range.max)) continue;  // a sample off the plot (before a gap, in Flow)
    theme::Color32 mc = sections::layout::resolve_marker_color(m.text, presets);
    pl.vline(x, u32(mc), 2.5f);
    std::string label = sections::layout::marker_label(m.text);
    const float sx = tf.to_screen(x, 0.0).x;
    const float tw = font->CalcTextSizeA(size, FLT_MAX, 0, label.c_str()).x;
    // The label stays inside the plot: one at an edge is pushed in rather than cut.
    const float x0 = std::clamp(sx - tw * 0.5f, tf.min.x, std::max(tf.min.x, tf.max.x - tw));
    boxes.push_back({x0, x0 + tw, sections::layout::marker_lane(m.time, w.all_markers.get())});
    if (mouse && std::abs(mouse->x - sx) <= 4.0f) near.append(near.empty() ? "" : "\n").append(label);
    texts.emplace_back(std::move(label), u32(mc));
  }
  const auto shown = sections::layout::shown_labels(boxes);
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    if (!shown[k]) continue;
    const float y = tf.min.y + 2.0f + sections::layout::kMarkerLanePitch * static_cast<float>(boxes[k].lane);
    dl.AddText(font, size, ImVec2(boxes[k].x0, y), texts[k].second, texts[k].first.c_str());
    if (components::item_probe::hook() && probe_labels)
      components::item_probe::probe_rect("exg:marker:" + texts[k].first, boxes[k].x0, y, boxes[k].x1, y + size);
  }
  // Labels left out (and the others) show while the pointer is on their line.
  if (!near.empty()) ImGui::SetTooltip("%s", near.c_str());
}

// The fraction across the window and the channel row under the pointer.
void track_hover(const plot::Plot& pl, const SectionContext& ctx, ScreenRuntime& rt, double W) {
  if (auto m = pl.mouse()) {
    rt.hover_fraction = std::clamp((m->x + W) / W, 0.0, 1.0);
    std::size_t cnt = ctx.traces ? ctx.traces->size() : 0;
    if (cnt == 0) {
      rt.hover_channel.reset();
    } else {
      double yr = std::clamp(std::round(m->y), 0.0, static_cast<double>(cnt - 1));
      rt.hover_channel = (cnt - 1) - static_cast<std::size_t>(yr);
    }
  } else {
    rt.hover_fraction.reset();
    rt.hover_channel.reset();
  }
}

// Scrolling moves a paused view through history; 400 points of scroll are one window.
void scroll_history(const plot::Plot& pl, const SectionContext& ctx, ScreenRuntime& rt, double W) {
  if (!pl.hovered()) return;
  ImGuiIO& io = ImGui::GetIO();
  double dx = io.MouseWheelH, dy = io.MouseWheel;
  if (!(std::abs(dx - dy) > 0.5)) return;
  io.MouseWheel = io.MouseWheelH = 0;
  if (rt.follow_live) {
    rt.paused_view_end = ctx.timeline_end;
    rt.follow_live = false;
  }
  // ImGui reports wheel notches; one notch counts as 40 points.
  rt.paused_view_end =
      std::clamp(rt.paused_view_end + W * (dx - dy) * 40.0 / 400.0, ctx.min_view_end, ctx.timeline_end);
  if (rt.paused_view_end >= ctx.timeline_end - 0.05) rt.follow_live = true;
}
}  // namespace

void render_exg_plot(const SectionContext& ctx, ViewerState& vs, float width, float height) {
  auto& s = vs.settings;
  auto& rt = vs.rt;
  const auto& c = ctx.colors;
  const double W = s.prefs.window_sec;
  const bool stable = s.prefs.dynamics == plexa::viewer::DynamicsMode::Stable;
  const PreparedTraces& p = *ctx.prepared;
  const double n = p.traces.size() < 2 ? 1.0 : static_cast<double>(p.traces.size());

  ImGui::PushStyleColor(ImGuiCol_Text, u32(c.text));
  ImGui::PushFont(fonts::get(fonts::Family::Monospace, 13));
  ImGui::BeginChild("##exg_plot", ImVec2(width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  plot::PlotOptions opts;
  opts.height = height;
  opts.x = stable ? plot::Range{-W - 0.05, 0.05} : plot::Range{-W, 0.0};
  // The marker band above the rows: the y range grows by the band's share of the scope.
  const float band = sections::layout::marker_band(ctx.window.get(), height);
  const double band_rows = band > 0.0f && height > band ? n * band / (height - band) : 0.0;
  opts.y = {-0.5, (n - 1) + 0.5 + band_rows};
  opts.background = u32(c.dimmed_surface);
  {
    plot::Plot pl(fmt::format("exg:{}:{}", s.runtime.selected_stream, rt.plot_epoch), opts);
    static const std::vector<double> kNoX;
    const std::vector<double>& xs = p.time_axis ? *p.time_axis : kNoX;
    draw_rows(pl, c, p, xs, stable);
    bool new_buckets = false;
    const float columns = std::max(std::floor(pl.transform().max.x - pl.transform().min.x), 1.0f);
    const auto& buckets = plot_buckets(s.caches, p, xs, opts.x, columns, new_buckets);
    draw_traces(pl, p, refresh_envelopes(s.caches, p, xs, buckets, new_buckets), ctx.styles, buckets);
    if (ctx.window) draw_marker_lanes(pl, *ctx.window, p, xs, opts.x, W, s.prefs.marker_presets, !rt.follow_live);
    const auto& tf = pl.transform();
    rt.plot_span = std::pair{tf.to_screen(-W, 0.0).x, tf.to_screen(0.0, 0.0).x};
    track_hover(pl, ctx, rt, W);
    scroll_history(pl, ctx, rt, W);
  }
  ImGui::EndChild();
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

}  // namespace plexa::ui::views::viewer::sections
