/*
 * Checks how CSV text becomes data rows: the first line is dropped as a header, the rest are
 * copied into plain string vectors and compared with literal tables.
 */
#include "util/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows read(std::string_view text) {
  Rows out;
  for (const auto& row : plexa::util::csv_data_rows(text)) out.emplace_back(row.begin(), row.end());
  return out;
}

// An empty line still yields a row, holding one empty field, so line count and row count stay in
// step.
TEST(CsvDataRows, SkipsTheHeaderAndKeepsEveryFieldOfEveryLine) {
  const struct {
    const char* name;
    std::string text;
    Rows rows;
  } cases[] = {
      {"empty", "", {}},
      {"header only", "label,x\n", {}},
      {"header without newline", "label,x", {}},
      {"last line without newline", "label,x\nFz,1\nCz,2", {{"Fz", "1"}, {"Cz", "2"}}},
      {"carriage returns", "label,x\r\nFz,1\r\n", {{"Fz", "1"}}},
      {"empty line and empty fields", "h\n\n,a,\n", {{""}, {"", "a", ""}}},
      {"a lone carriage return is an empty line", "h\n\r\nFz\n", {{""}, {"Fz"}}},
      {"spaces are kept", "h\n Fz , 1\n", {{" Fz ", " 1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.rows) << c.name;
}

}  // namespace
