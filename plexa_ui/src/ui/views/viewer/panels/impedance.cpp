/*
 * Sorts impedance readings into five classes and draws them as a head map beside a value list. One
 * table of rows decides the class, and colour, status word and legend text are all looked up from
 * that class, so dots, list and legend agree. render_impedance_scope is the entry point: it shows
 * the banner if needed, splits the remaining width and hands the same channels to head_map and
 * value_list. The helpers for class, contrast, split and placement only compute from their
 * arguments, while the drawing functions need a current ImGui window.
 */
#include "ui/views/viewer/panels/impedance.hpp"

#include "ui/components/banner.hpp"
#include "ui/fonts.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numbers>

namespace plexa::ui::views::viewer::panels {

using sections::u32;

namespace {

enum class Cmp { Equal, Less, AtMost, Greater };
// One row serves both as the test for a class and as the source of its legend text, so the two
// cannot drift apart.
struct LegendRow {
  Cmp cmp;
  double threshold;
  int cls;
};
// Rows are tried from the top and the first match wins, so thresholds must not fall: 0 is class 0,
// 199 class 1, 200 class 2, 400 and 600 class 3, 601 class 4. Each cls must also equal its row
// index, because the legend colours entry i with impedance_color(i).
constexpr LegendRow kRows[5] = {
    {Cmp::Equal, 0, 0}, {Cmp::Less, 200, 1}, {Cmp::Less, 400, 2}, {Cmp::AtMost, 600, 3}, {Cmp::Greater, 600, 4}};

// NaN fails each of these comparisons, so it matches no row and impedance_class falls through to
// its last return.
bool holds(const LegendRow& r, double v) {
  switch (r.cmp) {
    case Cmp::Equal: return v == r.threshold;
    case Cmp::Less: return v < r.threshold;
    case Cmp::AtMost: return v <= r.threshold;
    case Cmp::Greater: return v > r.threshold;
  }
  return false;
}

// Weighted brightness on the 0 to 255 scale, cut in the middle; a card of (30, 30, 30) gives 30
// and counts as dark.
bool is_dark(const ViewerColors& c) { return 0.299 * c.card.r + 0.587 * c.card.g + 0.114 * c.card.b < 128.0; }
}  // namespace

int impedance_class(double v) {
  for (const auto& r : kRows)
    if (holds(r, v)) return r.cls;
  return 4;  // not a number
}

// The clamp keeps the index inside the array, but it also turns -1 into class 0. Callers must
// therefore deal with a channel without a reading before they ask.
const char* impedance_status(int cls) {
  static const char* const kText[5] = {"Shorted", "Good", "Check", "Poor", "No contact"};
  return kText[std::clamp(cls, 0, 4)];
}

// Classes 0 and 3 share the same red, so the colour alone does not tell them apart; the status
// text does.
theme::Color32 impedance_color(int cls) {
  static constexpr theme::Color32 kColor[5] = {theme::Color32::rgb(220, 60, 60), theme::Color32::rgb(0, 128, 0),
                                               theme::Color32::rgb(216, 170, 0), theme::Color32::rgb(220, 60, 60),
                                               theme::Color32::rgb(20, 20, 20)};
  return kColor[std::clamp(cls, 0, 4)];
}

namespace {
// Undoes the sRGB curve, since contrast is defined on linear light. Bytes up to 10 (10 / 255 is
// about 0.039) take the straight part, larger ones the power curve.
double channel_linear(std::uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
// The weights add up to 1, so black gives 0 and white gives 1. Alpha is not looked at.
double luminance(theme::Color32 c) {
  return 0.2126 * channel_linear(c.r) + 0.7152 * channel_linear(c.g) + 0.0722 * channel_linear(c.b);
}
constexpr double kLegible = 3.0;
}  // namespace

// Putting the lighter colour on top makes the order of the arguments irrelevant. The 0.05 keeps
// the divisor above zero: white on black is 1.05 / 0.05 = 21.
double contrast_ratio(theme::Color32 a, theme::Color32 b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Nothing is returned when the pair already reads well. Otherwise the better of two greys is
// taken, light on a tie: (20, 20, 20) on (30, 30, 30) has a ratio of about 1.1 and gets the light
// one.
std::optional<theme::Color32> legible_backing(theme::Color32 fg, theme::Color32 bg) {
  if (contrast_ratio(fg, bg) >= kLegible) return std::nullopt;
  const theme::Color32 light = theme::Color32::rgb(236, 236, 236), dark = theme::Color32::rgb(24, 24, 24);
  return contrast_ratio(fg, light) >= contrast_ratio(fg, dark) ? light : dark;
}

// Built from kRows, so a changed threshold shows up here by itself. Thresholds are printed without
// decimals.
std::array<std::string, 5> impedance_legend_texts() {
  std::array<std::string, 5> out;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& r = kRows[i];
    std::string range;
    switch (r.cmp) {
      case Cmp::Equal: range = fmt::format("{:.0f}", r.threshold); break;
      case Cmp::Less: range = fmt::format("<{:.0f}", r.threshold); break;
      case Cmp::AtMost: range = fmt::format("\u2264{:.0f}", r.threshold); break;
      case Cmp::Greater: range = fmt::format(">{:.0f}", r.threshold); break;
    }
    out[i] = fmt::format("{} {}", range, impedance_status(r.cls));
  }
  return out;
}

bool all_shorted(const std::vector<plexa::viewer::ImpedanceChannel>& channels) {
  bool any = false;
  for (const auto& ch : channels) {
    // Channels without a reading neither count for nor against; `any` makes an empty list, or one
    // without readings, answer false. A reading of 0.4 prints as 0 but is not class 0, so it ends
    // the search.
    if (!ch.kohm) continue;
    any = true;
    if (std::isnan(*ch.kohm) || impedance_class(*ch.kohm) != 0) return false;
  }
  return any;
}

// The map is served first with 120, and the list gets 34 % of the width, at most 360 and at most
// what the map leaves. 600 gives 396 and 204, 150 gives 120 and 30, and 100 gives 120 and no list.
// The inner max keeps m from going negative, which the clamp needs.
ImpedanceSplit impedance_split(float a) {
  const float m = std::min(std::max(a - 120.0f, 0.0f), 360.0f);
  const float b = std::clamp(0.34f * a, 0.0f, m);
  return {std::max(a - b, 120.0f), b};
}

HeadFit fit_head(const plexa::viewer::impedance::HeadTemplate& t, float w, float h, float cx, float cy) {
  // The floors keep a flat or empty template from dividing by zero.
  const float tw = std::max(t.max_x - t.min_x, 0.001f), th = std::max(t.max_y - t.min_y, 0.001f);
  HeadFit f;
  // The tighter axis decides, after a margin of 6 on each side: a template 2 units wide and high
  // in 212 x 212 gives 100, then 90 after the factor 0.9.
  f.scale = 0.9f * std::max(std::min((w - 12) / tw, (h - 12) / th), 1.0f);
  // Chosen so that the middle of the template lands on (cx, cy). The signs differ because
  // to_screen flips y: the template's y grows upwards, the screen's downwards.
  f.ox = cx - f.scale * (t.min_x + t.max_x) / 2;
  f.oy = cy + f.scale * (t.min_y + t.max_y) / 2;
  return f;
}

ElectrodePlace electrode_place(const plexa::viewer::impedance::PositionMap& positions, std::string_view label,
                               std::size_t i, std::size_t n) {
  // Trimming and upper-casing let " fp1 " find the entry "FP1".
  std::string key = util::ascii_upper(util::trim(label));
  if (auto it = positions.find(key); it != positions.end()) return {it->second, true};
  // Channels missing from the table are spread evenly by their index among all channels. With n =
  // 4 they sit at the bottom, right, top and left of the head, in that order.
  const double theta =
      2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1)) -
      std::numbers::pi / 2.0;
  return {{static_cast<float>(0.82 * std::cos(theta)), static_cast<float>(0.82 * std::sin(theta))}, false};
}

namespace {
void head_map(const std::vector<plexa::viewer::ImpedanceChannel>& channels, const ViewerColors& c, float w, float h) {
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  // Reserves the area in the layout, as drawing through the draw list does not move the cursor.
  ImGui::InvisibleButton("##head", ImVec2(std::max(w, 1.0f), std::max(h, 1.0f)), ImGuiButtonFlags_None);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Keeps labels and dots near the rim from spilling over the list beside the map.
  dl->PushClipRect(p0, ImVec2(p0.x + w, p0.y + h), true);
  const auto& tpl = plexa::viewer::impedance::head_template::TEMPLATE();
  const HeadFit fit = fit_head(tpl, w, h, p0.x + w / 2, p0.y + h / 2);
  const float s = fit.scale;
  std::vector<ImVec2> pts;
  for (const auto& pl : tpl.polylines) {
    pts.clear();
    for (const auto& p : pl.points) pts.push_back(fit.to_screen(p));
    const ImU32 col = u32(pl.width >= 0.01f ? c.accent : c.strong_border);
    dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), col, ImDrawFlags_None,
                    std::clamp(s * pl.width, 1.0f, 6.0f));
  }
  // Dots and labels grow with the head within limits: at a scale of 100 the radius is 7.5, and the
  // label size of 5.8 is raised to 9.
  const float r = std::clamp(0.075f * s, 4.0f, 12.0f);
  const float fs = std::clamp(0.058f * s, 9.0f, 11.0f);
  ImFont* font = fonts::get(fonts::Family::Monospace, fs);
  const auto& positions = plexa::viewer::impedance::channel_positions();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& ch = channels[i];
    const ElectrodePlace place = electrode_place(positions, ch.label, i, channels.size());
    const ImVec2 at = fit.to_screen(place.point);
    // -1 marks a channel without a reading and must be tested before impedance_color, whose clamp
    // would paint it as class 0.
    const int cls = ch.kohm ? impedance_class(*ch.kohm) : -1;
    const theme::Color32 fill = cls >= 0 ? impedance_color(cls) : c.muted_text;
    // Drawn before the dot and 2.5 wider, so it shows as a ring around it.
    if (auto back = legible_backing(fill, c.dimmed_surface)) dl->AddCircleFilled(at, r + 2.5f, u32(*back), 24);
    dl->AddCircleFilled(at, r, u32(fill), 24);
    // A thicker outline marks an electrode whose position did not come from the table.
    dl->AddCircle(at, r, u32(c.dimmed_surface), 24, place.placed ? 1.0f : 2.0f);
    std::string label;
    theme::Color32 lc = c.text;
    if (cls == 0) {
      label = fmt::format("{} Shorted", ch.label);
      lc = theme::Color32::rgb(220, 60, 60);
    } else if (ch.kohm) {
      label = fmt::format("{} {:.0f}", ch.label, *ch.kohm);
    } else {
      label = ch.label;
    }
    ImVec2 ts = font->CalcTextSizeA(fs, FLT_MAX, 0, label.c_str());
    dl->AddText(font, fs, ImVec2(at.x - ts.x / 2, at.y + r + 3), u32(lc), label.c_str());
  }
  dl->PopClipRect();
}

void value_list(const std::vector<plexa::viewer::ImpedanceChannel>& channels, const ViewerColors& c) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, u32(c.card));
  ImGui::PushStyleColor(ImGuiCol_Border, u32(c.border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::BeginChild("##imp_list", ImVec2(0, 0), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The child took these values when it began; popping them now keeps them away from its contents.
  // The counts must match the pushes above.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  {
    fonts::Scope f(fonts::Family::Proportional, 14);
    ImGui::PushStyleColor(ImGuiCol_Text, u32(c.text));
    ImGui::TextUnformatted("Impedance (kOhm)");
    ImGui::PopStyleColor();
  }
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 2.5f));
  if (ImGui::BeginTable("##imp_grid", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    // Only the fixed class colours get a backing; the theme's own colours read on its card.
    auto cell = [&c](const char* s, theme::Color32 col, bool class_colour = false) {
      ImGui::TableNextColumn();
      // The backing goes into the draw list first, so the text lands on top of it.
      if (auto back = class_colour ? legible_backing(col, c.card) : std::nullopt) {
        const ImVec2 p = ImGui::GetCursorScreenPos(), ts = ImGui::CalcTextSize(s);
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(p.x - 3, p.y - 1), ImVec2(p.x + ts.x + 3, p.y + ts.y + 1),
                                                  u32(*back), 3);
      }
      ImGui::PushStyleColor(ImGuiCol_Text, u32(col));
      ImGui::TextUnformatted(s);
      ImGui::PopStyleColor();
    };
    ImGui::TableNextRow();
    cell("Channel", c.muted_text);
    cell("Value", c.muted_text);
    cell("Status", c.muted_text);
    for (const auto& ch : channels) {
      ImGui::TableNextRow();
      cell(ch.label.c_str(), c.text);
      if (ch.kohm) {
        const int cls = impedance_class(*ch.kohm);
        // The temporary string lives until the call has returned, so its c_str() stays valid
        // inside the cell.
        cell(fmt::format("{:.0f}", *ch.kohm).c_str(), impedance_color(cls), true);
        cell(impedance_status(cls), impedance_color(cls), true);
      } else {
        cell("--", c.muted_text);
        cell("No data", c.muted_text);
      }
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 8));
  // Legend: a wrapping row of "●" and the class text.
  const auto legend = impedance_legend_texts();
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImFont* small = fonts::get(fonts::Family::Proportional, 10);
  for (int i = 0; i < 5; ++i) {
    const char* dot = "\u25CF";
    float need = ImGui::CalcTextSize(dot).x + 4 + small->CalcTextSizeA(10, FLT_MAX, 0, legend[i].c_str()).x;
    if (i > 0) {
      // SameLine moves the cursor to where the entry would start, which gives the position to
      // test. With the cursor at 250, a need of 60 and the edge at 300 the entry does not fit, and
      // NewLine starts the next row.
      ImGui::SameLine(0, 10);
      if (ImGui::GetCursorScreenPos().x + need > right) ImGui::NewLine();
    }
    ImGui::AlignTextToFramePadding();
    if (auto back = legible_backing(impedance_color(i), c.card)) {
      // A disc behind the dot glyph, centred on its ink.
      const ImVec2 p = ImGui::GetCursorScreenPos(), ts = ImGui::CalcTextSize(dot);
      // AlignTextToFramePadding shifts the text that follows but not the reported cursor, so the
      // shift is added by hand.
      const float y = p.y + ImGui::GetStyle().FramePadding.y + ts.y * 0.5f;
      ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + ts.x * 0.5f, y), ts.x * 0.5f + 1.5f, u32(*back), 20);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, u32(impedance_color(i)));
    ImGui::TextUnformatted(dot);
    ImGui::PopStyleColor();
    ImGui::SameLine(0, 4);
    ImGui::PushFont(small);
    ImGui::PushStyleColor(ImGuiCol_Text, u32(c.secondary_text));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(legend[i].c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::EndChild();
}
}  // namespace

void render_impedance_scope(const std::vector<plexa::viewer::ImpedanceChannel>& channels, const ViewerColors& c,
                            float height) {
  ImGui::BeginChild("##impedance_scope", ImVec2(0, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (all_shorted(channels)) {
    const theme::Theme theme = is_dark(c) ? theme::Theme::dark_theme() : theme::Theme::light();
    banners::render::Spec spec;
    spec.id = "impedance_all_shorted";
    spec.text = "All electrodes read 0 k\u03A9 \u2014 electrodes shorted or impedance not measured";
    spec.kind = banners::BannerKind::Warning;
    auto [fill, fg] = components::banner::colours(theme, spec.kind);
    (void)fg;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, fill.u32());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 5));
    ImGui::BeginChild("##imp_banner", ImVec2(0, components::banner::height(spec, ImGui::GetContentRegionAvail().x)),
                      false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
    components::banner::show(theme, spec);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }
  // Measured after the banner, so map and list share only the height it leaves.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImpedanceSplit split = impedance_split(avail.x);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("##imp_head", ImVec2(split.map, avail.y), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  head_map(channels, c, split.map, avail.y);
  ImGui::EndChild();
  // A child of width 0 would take the whole remaining width, so an absent list must be skipped.
  if (split.list > 0) {
    ImGui::SameLine(0, 0);
    ImGui::BeginChild("##imp_side", ImVec2(split.list, avail.y), false, ImGuiWindowFlags_NoScrollbar);
    // The zero spacing is only for joining the two children and must not reach the list. Each
    // branch pops it exactly once.
    ImGui::PopStyleVar();
    value_list(channels, c);
    ImGui::EndChild();
  } else {
    ImGui::PopStyleVar();
  }
  ImGui::EndChild();
}

}  // namespace plexa::ui::views::viewer::panels
