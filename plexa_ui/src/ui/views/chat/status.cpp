/*
 * Turns a chat quota into the title, tooltip text and fill of the usage bar, and draws that bar.
 * quota_progress does the arithmetic and wording and asks reset_label for the end of the window,
 * which in turn parses the timestamp and formats it in local time. render_quota_bar works from the
 * finished QuotaProgress alone, so the quota is never read while drawing. Apart from one compiled
 * pattern, nothing is kept between calls.
 */
#include "ui/views/chat/status.hpp"

#include "ui/components/peer_text.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

namespace plexa::ui::views::chat::status {

namespace {
// A scope outside the four known words becomes "current", so the sentences built around it still
// read properly.
std::string scope_word(const std::string& scope) {
  for (const char* w : {"daily", "weekly", "monthly", "lifetime"})
    if (scope == w) return scope;
  return "current";
}

// RFC 3339: date, T/t/blank, time with optional fraction, Z or ±hh:mm. Seconds since the epoch.
std::optional<std::time_t> parse_rfc3339(std::string_view s) {
  // Compiled on the first call only. regex_match needs the whole text to fit, so callers trim
  // blanks first; group 8 is the zone.
  static const std::regex re(R"((\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  std::cmatch m;
  if (!std::regex_match(s.begin(), s.end(), m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  std::time_t t = timegm(&tm);
  std::string off = m[8];
  // The offset is subtracted to get UTC: 12:00 at +02:00 takes away 7200 seconds and gives 10:00Z,
  // while -02:00 gives 14:00Z.
  if (off != "Z" && off != "z") {
    int sign = off[0] == '-' ? -1 : 1;
    int hh = std::stoi(off.substr(1, 2)), mm = std::stoi(off.substr(4, 2));
    if (hh > 23 || mm > 59) return std::nullopt;
    t -= sign * (hh * 3600 + mm * 60);
  }
  return t;
}
}  // namespace

std::optional<std::string> reset_label(const backend::chat_client::ChatQuota& q) {
  if (q.scope == "lifetime") return "never";
  auto t = parse_rfc3339(util::trim(q.window_end_utc));
  if (!t) return std::nullopt;
  std::tm local{};
  localtime_r(&*t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %d, %Y %H:%M", &local);
  return std::string(buf) + " local time";
}

std::optional<QuotaProgress> quota_progress(const backend::chat_client::ChatQuota& q) {
  if (!q.available) return std::nullopt;
  QuotaProgress p;
  p.status = q.status;
  std::string scope = scope_word(q.scope);
  auto reset = reset_label(q);
  if (q.enabled) {
    std::optional<double> left;
    // The money amounts win over the ratio when both are present; the check for a positive limit
    // keeps the division from hitting zero.
    if (q.remaining_usd && q.limit_usd && *q.limit_usd > 0)
      left = *q.remaining_usd / *q.limit_usd;
    else if (q.usage_ratio)
      left = 1.0 - *q.usage_ratio;
    std::string pct_text;
    if (left) {
      // An overspent quota is held at 0. A small rest still shows as 1%: 0.02 left of 10 gives
      // 0.002, which rounds to 0 and is raised to 1, while the bar keeps the exact 0.002.
      double f = std::clamp(*left, 0.0, 1.0);
      long pct = std::lround(f * 100.0);
      if (f > 0 && pct < 1) pct = 1;
      pct_text = fmt::format("{}% left", pct);
      p.fraction = static_cast<float>(f);
    }
    // With neither source known, the fraction stays at its default 0 and the title carries no
    // number.
    p.title = left ? pct_text : "Usage left";
    p.detail = fmt::format("Mirel usage left for this {} quota.", scope);
    p.detail += left ? fmt::format("\nRemaining: {}.", pct_text) : "\nRemaining usage is not available yet.";
    if (reset) p.detail += fmt::format("\nResets: {}.", *reset);
  } else {
    p.title = "Unlimited";
    p.detail = fmt::format("No Mirel usage limit is configured for this {} quota.", scope);
    if (reset) p.detail += fmt::format("\nUsage window resets: {}.", *reset);
    p.fraction = 1.0f;
  }
  return p;
}

void render_quota_bar(const theme::Theme& theme, const QuotaProgress& p, float width) {
  float f = std::clamp(p.fraction, 0.0f, 1.0f);
  // A blocked quota is red however full its bar is; otherwise red starts at 5% left.
  bool red = p.status == "blocked" || p.fraction <= 0.05f;
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram,
                        red ? theme::Palette::from_theme(theme).chat_error.vec4() : theme.accent.vec4());
  ImGui::ProgressBar(f, ImVec2(width, 0), p.title.c_str());
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) components::peer_tooltip(p.detail);
}

}  // namespace plexa::ui::views::chat::status
