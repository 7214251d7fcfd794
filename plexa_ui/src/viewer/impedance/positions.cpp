/*
 * Turns two texts compiled into the program, a CSV electrode table and an SVG head drawing, into
 * 2D geometry. The table goes through build_positions, which flattens 3D coordinates onto a plane,
 * makes numbered left and right pairs symmetric and then moves the origin to CZ. The drawing goes
 * through head_template::parse, which reads path tags with tag_attr, splits their data with
 * tokenize and scales the resulting polylines by the largest one. Both sides read numbers through
 * parse_f32, and each built-in result is made on first use and kept in a function-local static.
 */
#include "viewer/impedance/positions.hpp"

#include "util/csv.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

namespace plexa::viewer::impedance {

namespace {
constexpr const char kTable[] =
#include "viewer/impedance/electrode_positions.inc"
    ;
constexpr const char kHead[] =
#include "viewer/impedance/head_outline.inc"
    ;

// Accepts a string only when the whole of it is a number, so "1.5mm" gives nothing.
// std::from_chars takes a leading minus but no plus, hence the prefix step below.
std::optional<float> parse_f32(std::string_view s) {
  float v = 0.0f;
  if (s.empty()) return std::nullopt;
  std::string_view t = s;
  if (t.front() == '+') t.remove_prefix(1);  // as a float parser that takes a leading sign
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}
}  // namespace

// The -1 leaves out the literal's terminating null character.
std::string_view electrode_table_csv() { return {kTable, sizeof kTable - 1}; }
std::string_view head_drawing_svg() { return {kHead, sizeof kHead - 1}; }

PositionMap build_positions(std::string_view csv) {
  struct Row {
    std::string key;
    float x, y, z;
  };
  // Rows are collected first because the centroid must be known before any of them can be
  // projected.
  std::vector<Row> rows;
  for (const auto& f : util::csv_data_rows(csv)) {
    // The fields are label, x, y, z and type; a row that is short, has an unreadable coordinate or
    // is not of type "eeg" is passed over without an error.
    if (f.size() < 5) continue;
    auto x = parse_f32(f[1]), y = parse_f32(f[2]), z = parse_f32(f[3]);
    if (!x || !y || !z) continue;
    if (!util::ascii_iequals(f[4], "eeg")) continue;
    std::string key = util::ascii_upper(util::trim(f[0]));
    // These labels are kept out of the centroid as well as out of the result, so adding or
    // removing one moves every projected electrode.
    static const std::set<std::string, std::less<>> kSkip = {"LPA", "RPA", "NAS", "INION", "NZ", "IZ"};
    if (kSkip.contains(key)) continue;
    rows.push_back({std::move(key), *x, *y, *z});
  }
  float sx = 0, sy = 0, sz = 0;
  for (const auto& r : rows) {
    sx += r.x;
    sy += r.y;
    sz += r.z;
  }
  // With no rows the divisor is 1, which avoids 0/0; the map then stays empty.
  const float count = rows.empty() ? 1.0f : static_cast<float>(rows.size());
  const float cx = sx / count, cy = sy / count, cz = sz / count;
  PositionMap map;
  for (const auto& r : rows) {
    const float dx = r.x - cx, dy = r.y - cy, dz = r.z - cz;
    // The floor keeps the division below defined for an electrode lying exactly on the centroid.
    const float len = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 1e-6f);
    // The arguments are x then y, so the angle runs from +y towards +x, and sine goes with x
    // below. For dx = 1, dy = 0 it is pi/2, which puts the point on the +x axis.
    const float az = std::atan2(dx, dy);
    const float theta = std::acos(std::clamp(dz / len, -1.0f, 1.0f));
    // Distance from the origin grows linearly with the angle from the vertical: 0 straight above
    // the centroid, about 0.95 level with it (theta = pi/2).
    const float rad = 0.6047888f * theta;
    // When a label occurs twice the later row wins, though both rows counted towards the centroid.
    map[r.key] = {rad * std::sin(az), rad * std::cos(az)};
  }
  // Mirror pairs from the projected values, so the order of the keys does not matter.
  const PositionMap projected = map;
  for (auto& [key, p] : map) {
    // Midline labels end in Z and are put exactly on x = 0.
    if (!key.empty() && key.back() == 'Z') p[0] = 0.0f;
  }
  // Holds the odd name of each pair already met, so the second member does not repeat the work.
  std::set<std::string> done;
  for (const auto& [key, p] : projected) {
    std::size_t d = key.size();
    while (d > 0 && key[d - 1] >= '0' && key[d - 1] <= '9') --d;
    if (d == key.size()) continue;
    std::uint32_t n = 0;
    auto r = std::from_chars(key.data() + d, key.data() + key.size(), n);
    // A number too large for 32 bits, or zero, belongs to no pair.
    if (r.ec != std::errc() || n == 0) continue;
    // Rounds up to the even member: 3 and 4 both give 4, so the pair is 3 and 4. The 64-bit type
    // keeps n + 1 from wrapping.
    const std::uint64_t e = (static_cast<std::uint64_t>(n) + 1) / 2 * 2;
    std::string prefix = key.substr(0, d);
    std::string odd = prefix + std::to_string(e - 1), even = prefix + std::to_string(e);
    if (!done.insert(odd).second) continue;
    auto io = projected.find(odd), ie = projected.find(even);
    // An electrode without its partner keeps its projected place.
    if (io == projected.end() || ie == projected.end()) continue;
    // The side comes from the number, odd to the left, and not from the sign in the table. With x
    // of -0.30 and 0.34, s is 0.64 and the two land at -0.32 and 0.32, at their mean y.
    const float s = std::abs(io->second[0]) + std::abs(ie->second[0]);
    const float ym = (io->second[1] + ie->second[1]) / 2.0f;
    map[odd] = {-s / 2.0f, ym};
    map[even] = {s / 2.0f, ym};
  }
  if (auto cz_it = map.find("CZ"); cz_it != map.end()) {
    // This has to be a copy: the loop also rewrites the CZ entry, and a reference would read as
    // zero for the keys after it.
    const Point c = cz_it->second;
    for (auto& [k, p] : map) p = {p[0] - c[0], p[1] - c[1]};
  }
  return map;
}

const PositionMap& channel_positions() {
  static const PositionMap map = build_positions(electrode_table_csv());
  return map;
}

std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
  // The leading space stops "d" from matching the end of an attribute such as id.
  std::string needle = fmt::format(" {}=\"", name);
  auto at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + needle.size();
  auto end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(start, end - start);
}

namespace head_template {

namespace {

struct Token {
  bool is_command;
  char command;
  float value;
};

std::vector<Token> tokenize(std::string_view d) {
  std::vector<Token> out;
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    // Text that does not parse as a number yields no token, so the numbers after it move up one
    // place.
    if (auto v = parse_f32(pending)) out.push_back({false, 0, *v});
    pending.clear();
  };
  std::size_t i = 0;
  while (i < d.size()) {
    char32_t c;
    std::size_t n = util::decode_utf8(d, i, c);
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      flush();
      out.push_back({true, static_cast<char>(c), 0.0f});
    } else if (util::is_unicode_whitespace(c) || c == ',') {
      flush();
    } else if (c == '-') {
      // A minus sign also separates numbers: "10-5" gives 10 and -5.
      if (!pending.empty() && pending.back() != 'e' && pending.back() != 'E') flush();
      pending.push_back('-');
    } else {
      pending.append(d.substr(i, n));
    }
    i += n;
  }
  flush();
  return out;
}

}  // namespace

HeadTemplate parse(std::string_view svg) {
  HeadTemplate t;
  auto defs = svg.find("</defs>");
  // Paths inside a defs block are definitions and not drawn shapes, so the search starts behind
  // it.
  std::size_t pos = defs == std::string_view::npos ? 0 : defs;
  while (true) {
    auto open = svg.find("<path", pos);
    if (open == std::string_view::npos) break;
    auto close = svg.find('>', open);
    if (close == std::string_view::npos) break;
    std::string_view tag = svg.substr(open, close - open);
    pos = close + 1;
    auto d = tag_attr(tag, "d");
    if (!d) continue;
    // Starts as the identity, so a matrix with fewer than six readable numbers keeps identity
    // values in the remaining places.
    float m[6] = {1, 0, 0, 1, 0, 0};
    if (auto tr = tag_attr(tag, "transform")) {
      auto a = tr->find("matrix(");
      auto b = a == std::string_view::npos ? a : tr->find(')', a + 7);
      if (a != std::string_view::npos && b != std::string_view::npos) {
        std::string_view inner = tr->substr(a + 7, b - a - 7);
        std::size_t k = 0, i = 0;
        while (i < inner.size() && k < 6) {
          while (i < inner.size() && (inner[i] == ' ' || inner[i] == '\t' || inner[i] == '\n' || inner[i] == ',')) ++i;
          std::size_t j = i;
          while (j < inner.size() && !(inner[j] == ' ' || inner[j] == '\t' || inner[j] == '\n' || inner[j] == ',')) ++j;
          if (j == i) break;
          auto v = parse_f32(inner.substr(i, j - i));
          if (!v) break;
          m[k++] = *v;
          i = j;
        }
      }
    }
    float stroke = 1.0f;
    if (auto sw = tag_attr(tag, "stroke-width"))
      if (auto v = parse_f32(*sw)) stroke = *v;
    auto apply = [&](float x, float y) -> Point { return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]}; };
    // The root of the determinant is the mean scale of the transform: factors 2 and 8 give 4, so a
    // stroke of 1 becomes 4 wide.
    const float width = stroke * std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2]));

    std::vector<Polyline> lines;
    Polyline cur;
    Point start{0, 0};
    auto finish = [&] {
      // A single point draws nothing and is dropped.
      if (cur.points.size() >= 2) lines.push_back(std::move(cur));
      cur = Polyline{};
    };
    auto toks = tokenize(*d);
    std::size_t i = 0;
    while (i < toks.size() && !toks[i].is_command) ++i;  // numbers before the first command
    while (i < toks.size()) {
      char cmd = static_cast<char>(toks[i].command & ~0x20);  // relative treated as absolute
      std::vector<float> nums;
      ++i;
      while (i < toks.size() && !toks[i].is_command) nums.push_back(toks[i++].value);
      if (cmd == 'M') {
        for (std::size_t k = 0; k + 1 < nums.size(); k += 2) {
          Point p = apply(nums[k], nums[k + 1]);
          // Only the first pair of a move starts a new line; further pairs continue it, as SVG
          // defines.
          if (k == 0) {
            finish();
            start = p;
          }
          cur.points.push_back(p);
        }
      } else if (cmd == 'L') {
        for (std::size_t k = 0; k + 1 < nums.size(); k += 2) cur.points.push_back(apply(nums[k], nums[k + 1]));
      } else if (cmd == 'C') {
        for (std::size_t k = 0; k + 5 < nums.size(); k += 6) {
          // The last point is already transformed, so the control points are transformed too
          // before the curve is sampled.
          Point p0 = cur.points.empty() ? Point{0, 0} : cur.points.back();
          Point p1 = apply(nums[k], nums[k + 1]), p2 = apply(nums[k + 2], nums[k + 3]),
                p3 = apply(nums[k + 4], nums[k + 5]);
          // Starts at 1 because the curve's first point is already in the line.
          for (int s = 1; s <= 40; ++s) {
            const float u = static_cast<float>(s) / 40.0f, v = 1.0f - u;
            const float b0 = v * v * v, b1 = 3 * v * v * u, b2 = 3 * v * u * u, b3 = u * u * u;
            cur.points.push_back(
                {b0 * p0[0] + b1 * p1[0] + b2 * p2[0] + b3 * p3[0], b0 * p0[1] + b1 * p1[1] + b2 * p2[1] + b3 * p3[1]});
          }
        }
      } else if (cmd == 'Z') {
        cur.points.push_back(start);
      }
    }
    finish();
    for (auto& l : lines) {
      l.width = width;
      t.polylines.push_back(std::move(l));
    }
  }
  // Leaves the default bounds of -1 to 1 in place instead of infinities.
  if (t.polylines.empty()) return t;
  std::size_t ref = 0;
  float best = -1.0f;
  std::array<float, 4> ref_box{};
  for (std::size_t i = 0; i < t.polylines.size(); ++i) {
    float x0 = std::numeric_limits<float>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (auto [x, y] : t.polylines[i].points) {
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    const float area = (x1 - x0) * (y1 - y0);
    // Among equal areas the last polyline wins.
    if (area >= best) {
      best = area;
      ref = i;
      ref_box = {x0, x1, y0, y1};
    }
  }
  (void)ref;
  const float cx = (ref_box[0] + ref_box[1]) / 2.0f, cy = (ref_box[2] + ref_box[3]) / 2.0f;
  // Half the reference width becomes the unit on both axes, which keeps the proportions; the floor
  // covers an outline without width.
  const float h = std::max((ref_box[1] - ref_box[0]) / 2.0f, 0.001f);
  t.min_x = t.min_y = std::numeric_limits<float>::infinity();
  t.max_x = t.max_y = -std::numeric_limits<float>::infinity();
  for (auto& l : t.polylines) {
    for (auto& p : l.points) {
      // SVG's y grows downwards, so it is flipped. For a box of x 100 to 300 and y 50 to 290, the
      // point (300, 50) becomes (1, 1.2).
      p = {(p[0] - cx) / h, (cy - p[1]) / h};
      t.min_x = std::min(t.min_x, p[0]), t.max_x = std::max(t.max_x, p[0]);
      t.min_y = std::min(t.min_y, p[1]), t.max_y = std::max(t.max_y, p[1]);
    }
    l.width /= h;
  }
  return t;
}

const HeadTemplate& TEMPLATE() {
  static const HeadTemplate t = parse(head_drawing_svg());
  return t;
}

}  // namespace head_template

}  // namespace plexa::viewer::impedance
