#pragma once
// Sample rows of one device read on several read-only connections at once, straight into the
// caller's channels x samples block (internal to the database readers).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrin/io/db.hpp"

namespace tavrin::io::db::rows {

struct Request {
  std::string table;                     // "data_<id>", the id already validated
  std::span<const std::int64_t> rowids;  // in reading order
  std::size_t n_channels = 0;
};

// The rowids of `sql` (one integer column) on `conn`, in its order; nullopt on any failure, which
// the sequential reader then meets and reports itself.
std::optional<std::vector<std::int64_t>> rowids_of(Statement& st);

// Reads the rows into block(total samples), which returns n_channels x total values to fill (it
// may be called again with another total when a row breaks the shape first assumed: only the last
// block counts), and their time stamps into `time`. False, with nothing promised about either, when the rows are too
// few to share out or anything is unusual (a row that is not a whole number of samples with one time
// stamp each, a blob that does not decode, a row gone, an engine error): the caller then reads them
// on its own connection, which gives the same values or the exact error. `conn` names the database
// and is only read from.
bool read_parallel(Connection& conn, const Request& req, const std::function<double*(std::size_t)>& block,
                   std::vector<double>& time);

}  // namespace tavrin::io::db::rows
