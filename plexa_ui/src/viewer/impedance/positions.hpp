#pragma once
// The built-in electrode table and the head drawing, each turned once per process into the head
// frame: origin at the head centre, +x right, +y towards the nose, unit half the outline's width.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::viewer::impedance {

using Point = std::array<float, 2>;
using PositionMap = std::map<std::string, Point>;

// The built-in texts.
std::string_view electrode_table_csv();
std::string_view head_drawing_svg();

// Label (trimmed, ASCII upper-case) -> position of every scalp electrode of the table.
const PositionMap& channel_positions();
PositionMap build_positions(std::string_view csv);

// The text after ` name="` up to the next double quote.
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name);

struct Polyline {
  std::vector<Point> points;
  float width = 1.0f;
};

struct HeadTemplate {
  std::vector<Polyline> polylines;
  float min_x = -1.0f, max_x = 1.0f, min_y = -1.0f, max_y = 1.0f;
};

namespace head_template {
// The built-in drawing, built on first use.
const HeadTemplate& TEMPLATE();
HeadTemplate parse(std::string_view svg);
}  // namespace head_template

}  // namespace plexa::viewer::impedance
