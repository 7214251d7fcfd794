#pragma once
#include "theme/theme.hpp"
#include "ui/views/frame_context.hpp"
#include "ui/views/record/parts/logic/recent.hpp"
#include "ui/views/record/prefs.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::record::parts::layout::recent {

struct ColumnResult {
  bool open_refused = false;
};
// The recent-recordings column; "R" writes the form, "V" asks the viewer to open the file.
ColumnResult render_recent_column(const FrameContext& ctx, const std::string& root,
                                  const std::vector<logic::recent::RecentRecording>& list, bool running,
                                  bool start_failed, std::optional<float> target_height, std::string& search,
                                  prefs::RecordForm& form);

}  // namespace plexa::ui::views::record::parts::layout::recent
