/*
 * Supplies the electrode labels for the channel pickers and narrows them by typed text. The list
 * is built on first use and kept for the rest of the run, so the pointers that matching hands out
 * into it stay valid.
 */
#include "ui/views/connect/device_card/channel_list.hpp"

#include "ui/views/connect/rules.hpp"
#include "viewer/impedance/positions.hpp"
#include "util/csv.hpp"

namespace plexa::ui::views::connect::device_card::channels {

const std::vector<std::string>& available_channels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    for (const auto& row : util::csv_data_rows(plexa::viewer::impedance::electrode_table_csv()))
      if (!row.front().empty()) out.emplace_back(row.front());
    return out;
  }();
  return labels;
}

std::vector<const std::string*> matching(std::string_view filter) {
  std::string f = rules::search_text(filter);
  std::vector<const std::string*> starts, inside;
  for (const auto& l : available_channels()) {
    if (f.empty()) {
      starts.push_back(&l);
      continue;
    }
    std::string low = rules::ascii_lower(l);
    auto pos = low.find(f);
    // With "p3" typed, "P3" is found at 0 and goes first, while "CP3" is found at 1 and follows;
    // table order holds within both groups.
    if (pos == 0)
      starts.push_back(&l);
    else if (pos != std::string::npos)
      inside.push_back(&l);
  }
  starts.insert(starts.end(), inside.begin(), inside.end());
  return starts;
}

}  // namespace plexa::ui::views::connect::device_card::channels
