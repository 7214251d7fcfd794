/*
 * Reads numbers typed by the user and draws the entry row that uses them. The text is checked for
 * shape by is_decimal, converted by parse_entry_number and held to a range by acceptable_entry.
 * numeric_entry_row keeps the typed text in temporary storage between frames and returns a number
 * only in the frame an edit ends with an acceptable text.
 */
#include "ui/views/viewer/widgets/numeric_entry.hpp"

#include "ui/fonts.hpp"
#include "ui/views/viewer/toolbar/controls.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plexa::ui::views::viewer::widgets {

namespace {
// Fixed ASCII sets, so the result does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the decimal number at the start of s, or 0 when there is none.
bool is_decimal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." and "+" do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up, so "5 Hz" is refused.
  return i == n;
}
}  // namespace

std::optional<double> parse_entry_number(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string s(text.substr(b, e - b));
  for (char& c : s) {
    // "1,5" becomes 1.5 and "1,000" becomes 1, not a thousand; "1,000.5" ends up with two points
    // and is refused.
    if (c == ',') c = '.';
  }
  if (!is_decimal(s)) return std::nullopt;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  bool negative = false;
  // from_chars takes no leading plus, so the sign is removed here and applied at the end. The text
  // is not empty, as is_decimal has accepted it.
  if (*first == '+' || *first == '-') {
    negative = *first == '-';
    ++first;
  }
  double v = 0.0;
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity, underflow zero, as strtod does (the text holds no locale-dependent part).
    std::string t(first, last);
    v = std::strtod(t.c_str(), nullptr);
  } else if (r.ec != std::errc{} || r.ptr != last) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<double> acceptable_entry(std::string_view text, double min, double max) {
  auto v = parse_entry_number(text);
  // An overflowing entry such as "1e999" parses to infinity and is stopped here. Both limits are
  // themselves acceptable.
  if (!v || !std::isfinite(*v) || *v < min || *v > max) return std::nullopt;
  return v;
}

std::string format_fixed(double v, unsigned decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string range_hint(double min, double max, unsigned decimals) {
  return format_fixed(min, decimals) + "\xE2\x80\x93" + format_fixed(max, decimals);
}

std::optional<double> numeric_entry_row(platform::TempStorage& temp, std::string_view key, std::string_view label,
                                        double min, double max, unsigned decimals, double value, bool dark) {
  const std::string fresh = format_fixed(value, decimals);
  const std::string id_text = "##entry_" + std::string(key);
  const platform::TempKey<std::string> buf_key(ImGui::GetID(id_text.c_str()));
  std::string buffer = temp.get(buf_key) ? *temp.get(buf_key) : fresh;

  const auto* rgb = dark ? EntryColours::dark : EntryColours::light;
  const ImVec4 red(rgb[0] / 255.f, rgb[1] / 255.f, rgb[2] / 255.f, 1.f);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::SameLine();
  // Judged on the text as it stood before this frame's input.
  const std::optional<double> parsed = acceptable_entry(buffer, min, max);
  // Push and pop both test `parsed`, which does not change in between, so they stay paired while
  // the text is edited.
  if (!parsed) ImGui::PushStyleColor(ImGuiCol_Text, red);
  ImGui::SetNextItemWidth(64);
  ImGui::InputText(id_text.c_str(), &buffer);
  if (!parsed) ImGui::PopStyleColor();
  // Asks about the text box, so it must come before the hint adds another item.
  const bool focused = ImGui::IsItemActive();
  toolbar::probe_last_item("entry:" + std::string(key));
  std::optional<double> result;
  // Enter and a click elsewhere commit; Escape ends the edit and throws the typed text away.
  const bool cancelled = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  // Leaving the box without typing also returns a value, the one shown.
  if (parsed && ImGui::IsItemDeactivated() && !cancelled) result = parsed;
  if (!parsed) {
    ImGui::SameLine();
    ImGui::PushFont(fonts::get(fonts::Family::Proportional, 10));
    ImGui::PushStyleColor(ImGuiCol_Text, red);
    ImGui::AlignTextToFramePadding();
    std::string hint = range_hint(min, max, decimals);
    ImGui::TextUnformatted(hint.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  // Outside an edit the box follows `value`, which discards refused or cancelled text. After a
  // commit it shows the old value until the caller passes the new one.
  if (!focused) buffer = fresh;
  temp.insert(buf_key, std::move(buffer));
  return result;
}

}  // namespace plexa::ui::views::viewer::widgets
