/*
 * Helpers shared by the database readers: they list tables, pick device ids out of table names,
 * unpack one marker row from its two NPY blobs and split comma-separated text. Errors from the
 * statement or the NPY parser are passed up to the caller, and a listing that fails part way
 * returns no partial result.
 */
#include "io/db/common.hpp"

#include "tavrin/io/db/npy.hpp"

namespace tavrin::io::db {

Result<std::vector<std::string>> list_tables(Connection& conn) {
  auto st = conn.prepare_cached("SELECT name FROM sqlite_master WHERE type='table'");
  if (!st) return fail(st.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Copied, because the next step invalidates the column's memory.
    auto name = st->column_text(0);
    if (!name) return fail(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

Result<std::vector<std::string>> list_device_ids(Connection& conn) {
  auto names = list_tables(conn);
  if (!names) return fail(names.error());
  std::vector<std::string> ids;
  for (auto& n : *names) {
    if (!n.starts_with("meta_")) continue;
    // Drops the five characters of "meta_". A table named just "meta_" leaves an empty id, which
    // fails validation and with it the whole listing.
    std::string id = n.substr(5);
    if (auto ok = validate_device_id(id); !ok) return fail(ok.error());
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::vector<std::string>> decode_marker_row(const Statement& row, std::vector<double>& times,
                                                   const MarkerMismatch& mismatch) {
  auto text_blob = row.column_blob(0);
  if (!text_blob) return fail(text_blob.error());
  auto time_blob = row.column_blob(1);
  if (!time_blob) return fail(time_blob.error());
  if (auto r = npy::read_npy_f64_into(*time_blob, times); !r) return fail(r.error());
  auto texts = npy::parse_npy_string_array(*text_blob);
  if (!texts) {
    // Samples where events belong: the stream's own rate says it is a marker stream.
    if (texts.error().message().starts_with("Unsupported NPY dtype"))
      return fail(TavrinError::npy(texts.error().message() +
                                   " (a stream whose sf is not above 0 is a marker stream: its data must be text "
                                   "events, not samples)"));
    return fail(texts.error());
  }
  // Texts and stamps are paired by index, so callers rely on equal counts.
  if (texts->size() != times.size()) return fail(mismatch(texts->size(), times.size()));
  return texts;
}

// There is one piece more than there are commas: "a,,b" gives "a", "" and "b", and an empty input
// gives one empty piece.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    auto c = s.find(',', pos);
    if (c == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      break;
    }
    out.emplace_back(s.substr(pos, c - pos));
    pos = c + 1;
  }
  return out;
}

}  // namespace tavrin::io::db
