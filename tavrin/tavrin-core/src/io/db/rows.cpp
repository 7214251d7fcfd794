#include "io/db/rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "io/db/readahead.hpp"
#include "tavrin/io/db/npy.hpp"

namespace tavrin::io::db::rows {

namespace {

// Below this much blob data per connection a second connection costs more than it saves.
constexpr std::size_t kBytesPerWorker = std::size_t{2} << 20;
constexpr std::size_t kRowsPerWorker = 16;

struct RowInfo {
  std::size_t elements = 0;
  std::size_t column = 0;  // first sample column in the block, and first time stamp
};

// An incremental-I/O handle moved from row to row.
class Blob {
 public:
  Blob(sqlite3* db, const std::string& table, const char* column) : db_(db), table_(table), column_(column) {}
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob() {
    if (h_) sqlite3_blob_close(h_);
  }
  bool seek(std::int64_t rowid) {
    if (h_) return sqlite3_blob_reopen(h_, rowid) == SQLITE_OK;
    return sqlite3_blob_open(db_, "main", table_.c_str(), column_, rowid, 0, &h_) == SQLITE_OK;
  }
  std::size_t size() const { return static_cast<std::size_t>(sqlite3_blob_bytes(h_)); }
  bool read(std::uint8_t* out, std::size_t n) const {
    return sqlite3_blob_read(h_, out, static_cast<int>(n), 0) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  const std::string& table_;
  const char* column_;
  sqlite3_blob* h_ = nullptr;
};

// The float64 header of the blob at the handle's row, reading only the bytes it spans.
std::optional<npy::F64Header> head_of(const Blob& b, std::vector<std::uint8_t>& buf) {
  const std::size_t size = b.size();
  if (size < 12) return std::nullopt;
  buf.resize(std::min<std::size_t>(size, 256));
  if (!b.read(buf.data(), buf.size())) return std::nullopt;
  const std::size_t start = buf[6] == 1 ? 10 : 12;
  const std::size_t len = buf[6] == 1 ? (buf[8] | (buf[9] << 8))
                                      : (std::size_t(buf[8]) | (std::size_t(buf[9]) << 8) |
                                         (std::size_t(buf[10]) << 16) | (std::size_t(buf[11]) << 24));
  if (start + len > buf.size()) {
    if (start + len > size) return std::nullopt;
    buf.resize(start + len);
    if (!b.read(buf.data(), buf.size())) return std::nullopt;
  }
  auto h = npy::parse_f64_header(buf, size);
  if (!h) return std::nullopt;
  return *h;
}

// The last two headers seen in one column: rows of one shape and order carry byte-identical
// headers, so a blob of the same size with the same header bytes has the same parse.
class HeaderCache {
 public:
  std::optional<npy::F64Header> parse(std::span<const std::uint8_t> blob) {
    for (const Entry& e : entries_)
      if (e.size == blob.size() && !e.head.empty() && blob.size() >= e.head.size() &&
          std::memcmp(blob.data(), e.head.data(), e.head.size()) == 0)
        return e.header;
    auto h = npy::parse_f64_header(blob);
    if (!h) return std::nullopt;
    Entry& e = entries_[next_];
    next_ ^= 1;
    e.size = blob.size();
    e.header = *h;
    e.head.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(h->data_offset));
    return *h;
  }

 private:
  struct Entry {
    std::size_t size = 0;
    std::vector<std::uint8_t> head;
    npy::F64Header header;
  };
  Entry entries_[2];
  std::size_t next_ = 0;
};

struct Worker {
  std::size_t begin = 0, end = 0;  // rows [begin, end) of the request
  Connection conn;
};

bool ascending(std::span<const std::int64_t> ids) { return std::is_sorted(ids.begin(), ids.end()); }

}  // namespace

std::optional<std::vector<std::int64_t>> rowids_of(Statement& st) {
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = st.step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto id = st.column_i64(0);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

bool read_parallel(Connection& conn, const Request& req, const std::function<double*(std::size_t)>& block,
                   std::vector<double>& time) {
  const std::size_t rows = req.rowids.size(), nch = req.n_channels;
  const std::size_t hw = std::min(static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())),
                                  tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  if (rows < 2 * kRowsPerWorker || nch == 0 || hw < 2) return false;
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (!file || !*file) return false;
  // The first row stands for all when deciding how many connections pay off. When the middle and
  // last rows hold as many values, every row is taken to (fixed chunks are the rule), which spares
  // the pass over the headers; each row is still checked as it is copied.
  std::size_t first_bytes = 0, uniform_elements = 0;
  {
    Blob b(conn.handle(), req.table, "data");
    std::vector<std::uint8_t> buf;
    if (!b.seek(req.rowids[0])) return false;
    first_bytes = b.size();
    auto h0 = head_of(b, buf);
    bool same = h0 && h0->count > 0 && h0->count % nch == 0;
    for (std::size_t i : {rows / 2, rows - 1}) {
      if (!same) break;
      auto h = b.seek(req.rowids[i]) ? head_of(b, buf) : std::nullopt;
      same = h && h->count == h0->count;
    }
    if (same) uniform_elements = h0->count;
  }
  const std::size_t by_bytes = first_bytes * rows / kBytesPerWorker;
  const std::size_t n_workers = std::min({hw, by_bytes, rows / kRowsPerWorker});
  if (n_workers < 2) return false;

  std::vector<Worker> workers(n_workers);
  for (std::size_t j = 0; j < n_workers; ++j) {
    workers[j].begin = rows * j / n_workers;
    workers[j].end = rows * (j + 1) / n_workers;
  }
  std::vector<RowInfo> info(rows);
  std::atomic<bool> failed{false};
  const std::string path(file);
  const std::string quoted = quoted_name(req.table);
  constexpr const char* kBlobs = "typeof(data) = 'blob' AND typeof(time) = 'blob'";
  const std::string by_range =
      fmt::format("SELECT rowid, {} FROM {} WHERE rowid BETWEEN ? AND ? ORDER BY rowid", kBlobs, quoted);
  const std::string by_id = fmt::format("SELECT rowid, {} FROM {} WHERE rowid = ?", kBlobs, quoted);

  // Calls f(i) for the worker's rows in order once their storage classes are checked; false when a
  // row is gone or does not hold two blobs. The check reads only the record header, which the blob
  // handles then find in the page cache.
  auto each_row = [&](Worker& w, auto&& f, const std::string& range_sql, const std::string& one_sql) {
    const auto ids = req.rowids.subspan(w.begin, w.end - w.begin);
    if (ascending(ids)) {
      auto st = w.conn.prepare(range_sql);
      if (!st || !st->bind_i64(1, ids.front()) || !st->bind_i64(2, ids.back())) return false;
      for (std::size_t i = 0; i < ids.size();) {
        if (failed.load(std::memory_order_relaxed)) return false;
        auto row = st->step();
        if (!row || !*row) return false;
        auto id = st->column_i64(0);
        if (!id || *id > ids[i]) return false;  // a listed row is gone
        if (*id < ids[i]) continue;             // written later into a gap of the list
        if (!f(*st, w.begin + i)) return false;
        ++i;
      }
      return true;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (failed.load(std::memory_order_relaxed)) return false;
      auto st = w.conn.prepare_cached(one_sql);
      if (!st || !st->bind_i64(1, ids[i])) return false;
      auto row = st->step();
      if (!row || !*row || !f(*st, w.begin + i)) return false;
    }
    return true;
  };

  auto open_worker = [&](Worker& w) {
    if (w.conn.handle()) return true;
    auto c = Connection::open_read_only(path, readahead::vfs_name());
    if (!c || !c->exec("BEGIN")) return false;
    w.conn = std::move(*c);
    return true;
  };

  // Each connection reads the headers of its rows inside its own read snapshot, kept until it has
  // copied them; rowids come from the caller's snapshot, so rows written meanwhile are not read.
  auto read_heads = [&] {
    tbb::parallel_for(std::size_t{0}, n_workers, [&](std::size_t j) {
      Worker& w = workers[j];
      if (!open_worker(w)) {
        failed = true;
        return;
      }
      // Only the data blob's header, on the row's first page: the time blob lies behind the whole
      // data blob, and reaching it walks every overflow page of the row.
      Blob data(w.conn.handle(), req.table, "data");
      std::vector<std::uint8_t> buf;
      const bool ok = each_row(
          w,
          [&](const Statement& st, std::size_t i) {
            auto blobs = st.column_i64(1);
            if (!blobs || *blobs != 1 || !data.seek(req.rowids[i])) return false;
            auto dh = head_of(data, buf);
            if (!dh) return false;
            info[i].elements = dh->count;
            return true;
          },
          by_range, by_id);
      if (!ok) failed = true;
    });
  };

  const std::string rows_range =
      fmt::format("SELECT rowid, data, time FROM {} WHERE rowid BETWEEN ? AND ? ORDER BY rowid", quoted);
  const std::string row_one = fmt::format("SELECT rowid, data, time FROM {} WHERE rowid = ?", quoted);
  auto copy_rows = [&](double* out, std::size_t total) {
    tbb::parallel_for(std::size_t{0}, n_workers, [&](std::size_t j) {
      Worker& w = workers[j];
      if (!open_worker(w)) {
        failed = true;
        return;
      }
      // One cursor reads both blobs, so the time blob is found through the data blob's overflow
      // pages already walked.
      HeaderCache data_heads, time_heads;
      const bool ok = each_row(
          w,
          [&](const Statement& st, std::size_t i) {
            auto data = st.column_blob(1);
            auto tblob = st.column_blob(2);
            if (!data || !tblob) return false;
            auto dh = data_heads.parse(*data);
            auto th = time_heads.parse(*tblob);
            const RowInfo& r = info[i];
            const std::size_t k = r.elements / nch;
            if (!dh || !th || dh->count != r.elements || th->count != k) return false;
            const std::uint8_t* src = data->data() + dh->data_offset;
            for (std::size_t ch = 0; ch < nch && k > 0; ++ch) {
              double* dst = out + ch * total + r.column;
              if (dh->big_endian)
                for (std::size_t s = 0; s < k; ++s)
                  dst[s] = npy::f64_at(*data, *dh, dh->fortran_order ? s * nch + ch : ch * k + s);
              else if (!dh->fortran_order)
                std::memcpy(dst, src + ch * k * 8, k * 8);
              else
                for (std::size_t s = 0; s < k; ++s) std::memcpy(dst + s, src + (s * nch + ch) * 8, 8);
            }
            npy::copy_f64(*tblob, *th, time.data() + r.column);
            return true;
          },
          rows_range, row_one);
      if (!ok) failed = true;
    });
  };

  // Places the rows by the element counts in `info` and copies them; false when a count does not
  // suit the channels or a row does not hold its count.
  auto place_and_copy = [&] {
    // Every row is taken to hold one time stamp per sample, checked as it is copied; the loader
    // also accepts rows whose stamps only add up in total, rare enough to be left to its
    // sequential path.
    std::size_t total = 0;
    for (auto& r : info) {
      const std::size_t k = r.elements / nch;
      if (r.elements != k * nch) return false;
      r.column = total;
      total += k;
    }
    std::size_t cells;
    if (__builtin_mul_overflow(nch, total, &cells)) return false;
    double* out = block(total);
    time.resize(total);
    copy_rows(out, total);
    return !failed.load();
  };

  if (uniform_elements > 0) {
    for (auto& r : info) r.elements = uniform_elements;
    if (place_and_copy()) return true;
    // A row of another shape: every row's header is read after all, and the rows copied again.
    failed = false;
  }
  read_heads();
  if (failed) return false;
  return place_and_copy();
}

}  // namespace tavrin::io::db::rows
