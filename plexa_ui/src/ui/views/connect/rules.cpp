/*
 * Turns raw values into what the Connect page shows: error texts into sentences, a width into
 * column sizes and a one-line or stacked card, and numbers into short text. The functions keep no
 * state, so they can be called in any order. The layout decisions build on card_columns, which is
 * asked for width 0 where the smallest cells are wanted. Conversions from double deal with NaN and
 * infinity before any digits are produced.
 */
#include "ui/views/connect/rules.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <utility>

namespace plexa::ui::views::connect::rules {

namespace {

// Codes are compared whole and with their case, unlike the firmware keywords below, which may
// stand anywhere in the text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kErrorTexts = {{
    {"timeout", "Connection timed out -- try again"},
    {"not_connected", "Connection failed"},
    {"connection_lost", "Lost connection to the backend during connect -- try again"},
    {"dispatch_failed", "Could not start the connection -- try again"},
    {"connection_error", "Connection error"},
    {"could_not_connect", "Could not connect -- check the device is nearby and charged"},
    {"unsupported_device", "Device model not supported by this SDK -- update Corvana Plexa"},
    {"lsl_stream_missing", "LSL stream not found"},
    {"connect_queue_timeout", "Previous disconnect did not finish -- try again"},
    {"device_already_initialized", "Device is already connected"},
}};

// Order matters: the first keyword found decides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFirmwareTexts = {{
    {"battery", "Battery too low \u2014 charge the device above 40% and retry."},
    {"download", "Couldn't download firmware \u2014 check the internet connection and retry."},
    {"file not found", "Firmware file missing \u2014 check the connection and retry."},
    {"rejected", "Device rejected the firmware image \u2014 it keeps its current firmware."},
    {"no firmware published", "No firmware is published for this device model yet."},
    {"disconnect",
     "The device dropped the link at the end of the update. Long-press it to switch it on and "
     "connect it to check the installed version."},
    {"no result",
     "The device dropped the link at the end of the update. Long-press it to switch it on and "
     "connect it to check the installed version."},
}};

}  // namespace

std::string connection_error_text(std::string_view code, const std::optional<std::string>& detail) {
  // Trimming only decides whether the detail is blank; the text itself is returned untrimmed.
  if (detail && !util::trim(*detail).empty()) return *detail;
  for (const auto& [c, msg] : kErrorTexts)
    if (c == code) return std::string(msg);
  if (!util::trim(code).empty()) return std::string(code);
  return "Connection error";
}

CardColumns card_columns(float w) {
  CardColumns c;
  // t grows from 0 at 698 points to 1 at 910. A width of 804 gives t = 0.5, so the gap is 14 and
  // the action cell 147.
  c.t = std::clamp((w - 698.f) / 212.f, 0.f, 1.f);
  // A NaN width passes through std::clamp because its comparisons are false. Only NaN differs from
  // itself, so this test catches it.
  if (!(c.t == c.t)) c.t = 0.f;
  // Below 698 points the cells other than the action (it holds "Disconnect" and the eye) give up
  // room down to 560, so the device name keeps a readable width in the smallest windows.
  float s = std::clamp((698.f - w) / 138.f, 0.f, 1.f);
  if (!(s == s)) s = 0.f;
  // t and s are never both above 0, as one works above 698 and the other below. At 560 and
  // narrower s is 1: gap 6, source id 56, template 112, status 56, battery 58.
  c.gap = 8.f + 12.f * c.t - 2.f * s;
  c.action = 144.f + 6.f * c.t;
  c.source_id = 70.f + 50.f * c.t - 14.f * s;
  c.template_cell = 144.f + 36.f * c.t - 32.f * s;
  c.status = 64.f + 16.f * c.t - 8.f * s;
  c.battery = 70.f + 20.f * c.t - 12.f * s;
  c.firmware = 48.f + 12.f * c.t;
  return c;
}

namespace {
// A card's side margins (15 each), the list's scroll bar (12) and the list frame's margins (24 each).
constexpr float kCardChrome = 30.f + 12.f + 48.f;
// The narrowest device name a one-line card keeps.
constexpr float kMinTitle = 60.f;
// The template cell on a stacked card's second line: at least this, and this before the LSL ID joins it.
constexpr float kMinStackedTemplate = 60.f;
constexpr float kRoomyStackedTemplate = 100.f;
}  // namespace

bool card_stacks(float inner, bool connected) {
  // Width 0 gives the smallest cells, so the limits are fixed: a connected card needs 474 for
  // cells, 36 for gaps and 60 for the title and stacks below 570; the others stack below 390.
  const CardColumns c = card_columns(0.f);
  const float cells = connected
                          ? c.action + c.source_id + c.template_cell + c.status + c.battery + c.firmware + 6.f * c.gap
                          : c.action + c.template_cell + c.status + 3.f * c.gap;
  return inner < cells + kMinTitle;
}

float card_height(bool stacked) { return stacked ? 10.f + 30.f + 8.f + 30.f + 10.f : 10.f + 30.f + 10.f; }

float min_page_width() {
  // A stacked card at its narrowest: the action and a narrow template on the second line.
  const CardColumns c = card_columns(0.f);
  // With the smallest cells this is 144 + 6 + 60 + 90 = 300.
  return c.action + c.gap + kMinStackedTemplate + kCardChrome;
}

bool stacked_card_shows_source_id(float inner) {
  const CardColumns c = card_columns(inner);
  // With the smallest cells the ID fits from an inner width of 312: 312 - 144 - 56 - 12 leaves
  // exactly 100 for the template.
  return inner - c.action - c.source_id - 2.f * c.gap >= kRoomyStackedTemplate;
}

float list_height(std::size_t matched, float row_height) {
  if (matched == 0) return 36.f;
  // Four rows of 55 give 220; six would give 330 and are held at 300.
  return std::min(static_cast<float>(static_cast<double>(matched) * row_height), kListMaxHeight);
}

std::string shortest_number(double v) {
  if (!std::isfinite(v)) return "0";
  // Fixed notation of a double can need over 300 characters, for very large and very small values
  // alike, so the buffer must stay this large.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  std::string s(buf, r.ptr);
  if (s == "-0") s = "0";
  // 1234567.891234 has 14 characters and becomes "1.23457e+06".
  if (s.size() > 12) s = fmt::format("{:.6g}", v);
  return s;
}

std::string count_text(std::uint64_t n) {
  // 1000000 is still written in full, while 1500000 becomes "1.5e+06".
  return n <= 1'000'000 ? std::to_string(n) : fmt::format("{:.6g}", static_cast<double>(n));
}

std::int64_t round_clamped(double v) {
  if (!(v == v)) return 0;
  return clamp_to<std::int64_t>(std::round(v));
}

std::optional<std::int64_t> json_int(const nlohmann::json& v) {
  // Unsigned must be tested first: is_number_integer is also true for unsigned values, and reading
  // one above the int64 maximum as signed would give a wrong number.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string search_text(std::string_view filter) { return ascii_lower(util::trim(filter)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string last_seen_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Exactly 86400 is still written out, as "1440m 00s"; "over a day" starts one second later.
  if (seconds > 86400) return "over a day";
  if (seconds < 60) return std::to_string(seconds) + "s";
  std::int64_t rest = seconds % 60;
  return std::to_string(seconds / 60) + "m " + (rest < 10 ? "0" : "") + std::to_string(rest) + "s";
}

std::string firmware_error_message(std::string_view error) {
  // The keywords are lower case, so the text is lowered before the search. A text with both
  // "rejected" and "download" gets the download message, as that entry comes first.
  std::string lower = ascii_lower(error);
  for (const auto& [kw, msg] : kFirmwareTexts)
    if (contains(lower, kw)) return std::string(msg);
  return "Firmware update failed: " + std::string(error);
}

}  // namespace plexa::ui::views::connect::rules
