/*
 * Splits the text into lines and then fields in one pass, handing out views into the caller's
 * buffer, so that buffer must outlive the returned rows.
 */
#include "util/csv.hpp"

namespace plexa::util {

std::vector<std::vector<std::string_view>> csv_data_rows(std::string_view text) {
  std::vector<std::vector<std::string_view>> rows;
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    auto& fields = rows.emplace_back();
    // A trailing comma yields a last empty field: "a,b," gives "a", "b" and "".
    for (std::size_t at = 0;;) {
      const auto c = line.find(',', at);
      fields.push_back(line.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
      if (c == std::string_view::npos) break;
      at = c + 1;
    }
  }
  return rows;
}

}  // namespace plexa::util
