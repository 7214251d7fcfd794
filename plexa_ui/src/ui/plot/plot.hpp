#pragma once
// A small plot on ImDrawList: fixed height, bounds set each frame, plot<->screen transforms, hover,
// solid/dashed/dotted polylines, horizontal and vertical lines, texts, and optional axes with a grid.
// Lines are clipped to the visible x range before drawing and reuse one scratch buffer, so a steady
// frame allocates nothing per sample.
#include <imgui.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace plexa::ui::plot {

struct Range {
  double min = 0.0;
  double max = 1.0;
  double span() const { return max - min; }
};

struct Margins {
  float left = 0, top = 0, right = 0, bottom = 0;
};

enum class Dash : unsigned char { Solid, Dashed, Dotted };

struct LineStyle {
  ImU32 color = IM_COL32_WHITE;
  float width = 1.0f;
  Dash dash = Dash::Solid;
  float dash_length = 8.0f;  // Dashed: on and off pieces
  float dot_spacing = 4.0f;  // Dotted: distance between dots
};

struct PlotPoint {
  double x = 0.0, y = 0.0;
};

// Maps a plot rectangle (screen) to the x and y ranges; y grows upwards on screen.
struct Transform {
  ImVec2 min{0, 0}, max{1, 1};
  Range x, y;
  ImVec2 to_screen(double px, double py) const;
  PlotPoint to_plot(ImVec2 p) const;
  bool contains(ImVec2 p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }
};

struct PlotOptions {
  float height = 100.0f;  // <= 0: all the height left
  Range x, y;
  Margins margins;
  bool axes = false;  // tick labels along the bottom and the left edge (inside the margins)
  bool grid = false;
  ImU32 background = 0;
  ImU32 grid_color = IM_COL32(128, 128, 128, 60);
  ImU32 axis_text = IM_COL32(160, 160, 160, 255);
};

// "Nice" tick positions (1, 2, 5 × 10^k steps) inside [min, max], about `target` of them.
std::vector<double> nice_ticks(double min, double max, int target);
// Tick label with as many decimals as the step needs.
std::string tick_label(double value, double step);

class Plot {
 public:
  // Lays out an item of the full available width and the given height, identified by `id`.
  Plot(std::string_view id, const PlotOptions& opts);
  ~Plot();
  Plot(const Plot&) = delete;
  Plot& operator=(const Plot&) = delete;

  const Transform& transform() const { return tf_; }
  bool hovered() const { return hovered_; }
  // Plot coordinates under the pointer, when over the plot.
  std::optional<PlotPoint> mouse() const;
  ImDrawList& draw_list() const { return *dl_; }

  // A line through the points; non-finite y values break it.
  void line(std::span<const std::array<float, 2>> points, const LineStyle& style);
  void line(std::span<const double> xs, std::span<const double> ys, const LineStyle& style);
  void hline(double y, ImU32 color, float width);
  void vline(double x, ImU32 color, float width);
  // Text at a plot point; `anchor` (0..1, 0..1) is the point of the text box placed there.
  void text(double x, double y, std::string_view s, ImU32 color, ImVec2 anchor = {0.5f, 0.5f}, float size = 0.0f);

 private:
  void flush(const LineStyle& style);
  ImDrawList* dl_ = nullptr;
  Transform tf_;
  bool hovered_ = false;
  std::vector<ImVec2>& run_;
};

// The points of a run drawn as pieces: Solid one polyline, Dashed on/off pieces, Dotted dots.
void draw_styled_polyline(ImDrawList& dl, std::span<const ImVec2> pts, const LineStyle& style);

}  // namespace plexa::ui::plot
