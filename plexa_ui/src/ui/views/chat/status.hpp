#pragma once
// The status area's values: the quota bar and its reset label.
#include "backend/chat_client/types.hpp"
#include "theme/theme.hpp"

#include <optional>
#include <string>

namespace plexa::ui::views::chat::status {

struct QuotaProgress {
  std::string title;
  std::string detail;
  std::string status;
  float fraction = 0.0f;
  bool operator==(const QuotaProgress&) const = default;
};

// None without an available quota.
std::optional<QuotaProgress> quota_progress(const backend::chat_client::ChatQuota& quota);
// "never" for a lifetime quota; "<%b %d, %Y %H:%M> local time" for a valid RFC 3339 window end.
std::optional<std::string> reset_label(const backend::chat_client::ChatQuota& quota);
void render_quota_bar(const theme::Theme& theme, const QuotaProgress& progress, float width);

}  // namespace plexa::ui::views::chat::status
