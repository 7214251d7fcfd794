#pragma once
// Pieces shared by the database readers (internal).

#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/io/db.hpp"

namespace tavrin::io::db {

// A strict weak ordering on doubles: numbers by '<', every NaN after every number and equal to
// other NaNs. Plain '<' with NaN keys is not one and would make std::stable_sort undefined.
inline bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}
// -1, 0, 1 in the same order.
inline int nan_last_cmp(double a, double b) {
  if (nan_last_less(a, b)) return -1;
  if (nan_last_less(b, a)) return 1;
  return 0;
}

// "SELECT name FROM sqlite_master WHERE type='table'" in the engine's row order.
Result<std::vector<std::string>> list_tables(Connection& conn);

// Ids of the tables named meta_<id>, in listing order; the first id failing validate_device_id
// fails the whole call.
Result<std::vector<std::string>> list_device_ids(Connection& conn);

// Each reader words the count mismatch its own way: (number of texts, number of time stamps).
using MarkerMismatch = std::function<TavrinError(std::size_t texts, std::size_t stamps)>;

// The marker row at the statement's cursor (texts in column 0, time stamps in column 1): its
// time stamps into `times` and its texts returned, as many of each; a row whose counts differ
// fails with mismatch(texts, stamps).
Result<std::vector<std::string>> decode_marker_row(const Statement& row, std::vector<double>& times,
                                                   const MarkerMismatch& mismatch);

// Splits at every ',' keeping the pieces as they are.
std::vector<std::string> split_commas(std::string_view s);

}  // namespace tavrin::io::db
