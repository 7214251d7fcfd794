#pragma once
// Plain rules of the Connect page shared by its lists: connect error texts, column widths, list
// heights, number formatting and the clamps every float-to-integer conversion goes through.
// No ImGui here.
#include "state/records.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::ui::views::connect::rules {

// The user message of a failed connect: a non-blank detail wins, then the code table, then the code
// itself, then "Connection error".
std::string connection_error_text(std::string_view code, const std::optional<std::string>& detail);

// Column widths of one card row (and of the list header), from the right: action, source id,
// template, status, battery, firmware; `gap` between cells. Narrower than 698 points the cells
// other than the action narrow too.
struct CardColumns {
  float t = 0.f;
  float gap = 8.f;
  float action = 144.f;
  float source_id = 70.f;
  float template_cell = 144.f;
  float status = 64.f;
  float battery = 70.f;
  float firmware = 48.f;
};
CardColumns card_columns(float available_width);
// Whether a card row of this inner width puts its controls on a second line, below the title and
// the status cells (a connected card has six cells, the others three).
bool card_stacks(float inner_width, bool connected);
// Height of a card row, one line or stacked.
float card_height(bool stacked);
// Whether a stacked card's second line has room for the LSL ID beside the action and the template
// (else the ID is shown in the information window only).
bool stacked_card_shows_source_id(float inner_width);
// The narrowest content width the Connect page lays itself out in without a horizontal scroll bar.
float min_page_width();

// Height of a list area: rows × row height, at most 300, or 36 when nothing matches.
inline constexpr float kListMaxHeight = 300.f;
float list_height(std::size_t matched, float row_height);

// Shortest decimal text that reads back as the same double, no exponent, no ".0" when whole; a
// number whose text would run past 12 characters (a peer's 1e300) as six significant digits.
std::string shortest_number(double v);
// A claimed count: in full up to a million, else as six significant digits.
std::string count_text(std::uint64_t n);

// Clamped conversions: NaN gives 0, values beyond the target's range its bounds.
template <class Int>
Int clamp_to(double v) {
  if (!(v == v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}
// Rounds half away from zero, then clamps.
std::int64_t round_clamped(double v);
// A JSON integer (signed or unsigned, never a float) within int64; absent otherwise.
std::optional<std::int64_t> json_int(const nlohmann::json& v);
// A JSON non-negative integer as u64; absent otherwise.
using state::records::json_uint;

// ASCII lower-casing and the list filters' search text (trimmed, lower-cased).
using util::ascii_lower;
std::string search_text(std::string_view filter);
bool contains(std::string_view hay, std::string_view needle);

// "59s", "1m 00s", "2m 05s".
std::string last_seen_text(std::int64_t seconds);

// The user message for a raw firmware error text (first keyword that matches, ASCII case ignored).
std::string firmware_error_message(std::string_view error);

}  // namespace plexa::ui::views::connect::rules
