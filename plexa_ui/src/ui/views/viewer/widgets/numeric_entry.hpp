#pragma once
// The viewer's one numeric entry: a label, a 64-point text box checked against a range, and the
// range in red while the text is not acceptable. A value is handed back only when editing ends.
#include "platform/temp_storage.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plexa::ui::views::viewer::widgets {

// The number an entry text stands for: white space trimmed, commas read as points, then an optional
// sign, digits with an optional fraction (".5" and "5." included) and an optional exponent. None
// when the text is anything else ("inf", "nan", "0x10", "1_0", "1e").
std::optional<double> parse_entry_number(std::string_view text);
// The parsed number when it is finite and within [min, max].
std::optional<double> acceptable_entry(std::string_view text, double min, double max);
// `v` with exactly `decimals` fraction digits, rounded.
std::string format_fixed(double v, unsigned decimals);
// "min–max", each with `decimals` fraction digits.
std::string range_hint(double min, double max, unsigned decimals);

// Red of an unacceptable entry text and of its range hint.
struct EntryColours {
  static constexpr unsigned char dark[3] = {220, 60, 60};
  static constexpr unsigned char light[3] = {176, 32, 32};
};

// Draws the row in the current window; the text buffer lives in `temp` under an id made from the
// window's id stack and `key`. Returns the value in the frame the user commits an acceptable one.
std::optional<double> numeric_entry_row(platform::TempStorage& temp, std::string_view key, std::string_view label,
                                        double min, double max, unsigned decimals, double value, bool dark);

}  // namespace plexa::ui::views::viewer::widgets
