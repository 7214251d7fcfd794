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

// How the read is shared out: on how many connections, and the element count every row is taken to
// hold (0: read each row's header first).
struct Plan {
  std::size_t workers = 0;
  std::size_t uniform_elements = 0;
  std::string path;
};

// None when a parallel read does not pay off or cannot be made.
std::optional<Plan> plan(Connection& conn, const Request& req) {
  const std::size_t rows = req.rowids.size(), nch = req.n_channels;
  const std::size_t hw = std::min(static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())),
                                  tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  if (rows < 2 * kRowsPerWorker || nch == 0 || hw < 2) return std::nullopt;
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (!file || !*file) return std::nullopt;
  // The first row stands for all when deciding how many connections pay off. When the middle and
  // last rows hold as many values, every row is taken to (fixed chunks are the rule), which spares
  // the pass over the headers; each row is still checked as it is copied.
  Plan p;
  std::size_t first_bytes = 0;
  {
    Blob b(conn.handle(), req.table, "data");
    std::vector<std::uint8_t> buf;
    if (!b.seek(req.rowids[0])) return std::nullopt;
    first_bytes = b.size();
    auto h0 = head_of(b, buf);
    bool same = h0 && h0->count > 0 && h0->count % nch == 0;
    for (std::size_t i : {rows / 2, rows - 1}) {
      if (!same) break;
      auto h = b.seek(req.rowids[i]) ? head_of(b, buf) : std::nullopt;
      same = h && h->count == h0->count;
    }
    if (same) p.uniform_elements = h0->count;
  }
  const std::size_t by_bytes = first_bytes * rows / kBytesPerWorker;
  p.workers = std::min({hw, by_bytes, rows / kRowsPerWorker});
  if (p.workers < 2) return std::nullopt;
  p.path = file;
  return p;
}

// One parallel read: the connections, each row's element count and place, and the copy.
class ParallelRead {
 public:
  ParallelRead(const Request& req, const Plan& plan, std::vector<double>& time)
      : req_(req),
        nch_(req.n_channels),
        path_(plan.path),
        workers_(plan.workers),
        info_(req.rowids.size()),
        time_(time) {
    const std::size_t rows = req.rowids.size(), n = plan.workers;
    for (std::size_t j = 0; j < n; ++j) {
      workers_[j].begin = rows * j / n;
      workers_[j].end = rows * (j + 1) / n;
    }
    const std::string quoted = quoted_name(req.table);
    constexpr const char* kBlobs = "typeof(data) = 'blob' AND typeof(time) = 'blob'";
    heads_range_ = fmt::format("SELECT rowid, {} FROM {} WHERE rowid BETWEEN ? AND ? ORDER BY rowid", kBlobs, quoted);
    heads_one_ = fmt::format("SELECT rowid, {} FROM {} WHERE rowid = ?", kBlobs, quoted);
    rows_range_ = fmt::format("SELECT rowid, data, time FROM {} WHERE rowid BETWEEN ? AND ? ORDER BY rowid", quoted);
    rows_one_ = fmt::format("SELECT rowid, data, time FROM {} WHERE rowid = ?", quoted);
  }

  bool run(std::size_t uniform_elements, const std::function<double*(std::size_t)>& block) {
    if (uniform_elements > 0) {
      for (auto& r : info_) r.elements = uniform_elements;
      if (place_and_copy(block)) return true;
      // A row of another shape: every row's header is read after all, and the rows copied again.
      failed_ = false;
    }
    read_heads();
    if (failed_) return false;
    return place_and_copy(block);
  }

 private:
  bool open_worker(Worker& w) {
    if (w.conn.handle()) return true;
    auto c = Connection::open_read_only(path_, readahead::vfs_name());
    if (!c || !c->exec("BEGIN")) return false;
    w.conn = std::move(*c);
    return true;
  }

  // Calls f(i) for the worker's rows in order once their storage classes are checked; false when a
  // row is gone or does not hold two blobs. The check reads only the record header, which the blob
  // handles then find in the page cache.
  template <class F>
  bool each_row(Worker& w, F&& f, const std::string& range_sql, const std::string& one_sql) {
    const auto ids = req_.rowids.subspan(w.begin, w.end - w.begin);
    if (ascending(ids)) {
      auto st = w.conn.prepare(range_sql);
      if (!st || !st->bind_i64(1, ids.front()) || !st->bind_i64(2, ids.back())) return false;
      for (std::size_t i = 0; i < ids.size();) {
        if (failed_.load(std::memory_order_relaxed)) return false;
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
      if (failed_.load(std::memory_order_relaxed)) return false;
      auto st = w.conn.prepare_cached(one_sql);
      if (!st || !st->bind_i64(1, ids[i])) return false;
      auto row = st->step();
      if (!row || !*row || !f(*st, w.begin + i)) return false;
    }
    return true;
  }

  // Runs f on every worker at once, each on its own connection; any failure marks the read failed.
  template <class F>
  void on_workers(F&& f) {
    tbb::parallel_for(std::size_t{0}, workers_.size(), [&](std::size_t j) {
      Worker& w = workers_[j];
      if (!open_worker(w) || !f(w)) failed_ = true;
    });
  }

  // Each connection reads the headers of its rows inside its own read snapshot, kept until it has
  // copied them; rowids come from the caller's snapshot, so rows written meanwhile are not read.
  void read_heads() {
    on_workers([&](Worker& w) {
      // Only the data blob's header, on the row's first page: the time blob lies behind the whole
      // data blob, and reaching it walks every overflow page of the row.
      Blob data(w.conn.handle(), req_.table, "data");
      std::vector<std::uint8_t> buf;
      return each_row(
          w,
          [&](const Statement& st, std::size_t i) {
            auto blobs = st.column_i64(1);
            if (!blobs || *blobs != 1 || !data.seek(req_.rowids[i])) return false;
            auto dh = head_of(data, buf);
            if (!dh) return false;
            info_[i].elements = dh->count;
            return true;
          },
          heads_range_, heads_one_);
    });
  }

  void copy_rows(double* out, std::size_t total) {
    on_workers([&](Worker& w) {
      // One cursor reads both blobs, so the time blob is found through the data blob's overflow
      // pages already walked.
      HeaderCache data_heads, time_heads;
      return each_row(
          w,
          [&](const Statement& st, std::size_t i) {
            auto data = st.column_blob(1);
            auto tblob = st.column_blob(2);
            if (!data || !tblob) return false;
            auto dh = data_heads.parse(*data);
            auto th = time_heads.parse(*tblob);
            const RowInfo& r = info_[i];
            const std::size_t k = r.elements / nch_;
            if (!dh || !th || dh->count != r.elements || th->count != k) return false;
            const std::uint8_t* src = data->data() + dh->data_offset;
            for (std::size_t ch = 0; ch < nch_ && k > 0; ++ch) {
              double* dst = out + ch * total + r.column;
              if (dh->big_endian)
                for (std::size_t s = 0; s < k; ++s)
                  dst[s] = npy::f64_at(*data, *dh, dh->fortran_order ? s * nch_ + ch : ch * k + s);
              else if (!dh->fortran_order)
                std::memcpy(dst, src + ch * k * 8, k * 8);
              else
                for (std::size_t s = 0; s < k; ++s) std::memcpy(dst + s, src + (s * nch_ + ch) * 8, 8);
            }
            npy::copy_f64(*tblob, *th, time_.data() + r.column);
            return true;
          },
          rows_range_, rows_one_);
    });
  }

  // Places the rows by the element counts in `info_` and copies them; false when a count does not
  // suit the channels or a row does not hold its count.
  bool place_and_copy(const std::function<double*(std::size_t)>& block) {
    // Every row is taken to hold one time stamp per sample, checked as it is copied; the loader
    // also accepts rows whose stamps only add up in total, rare enough to be left to its
    // sequential path.
    std::size_t total = 0;
    for (auto& r : info_) {
      const std::size_t k = r.elements / nch_;
      if (r.elements != k * nch_) return false;
      r.column = total;
      total += k;
    }
    std::size_t cells;
    if (__builtin_mul_overflow(nch_, total, &cells)) return false;
    double* out = block(total);
    time_.resize(total);
    copy_rows(out, total);
    return !failed_.load();
  }

  const Request& req_;
  const std::size_t nch_;
  const std::string path_;
  std::vector<Worker> workers_;
  std::vector<RowInfo> info_;
  std::vector<double>& time_;
  std::atomic<bool> failed_{false};
  std::string heads_range_, heads_one_, rows_range_, rows_one_;
};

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
  const auto p = plan(conn, req);
  if (!p) return false;
  ParallelRead read(req, *p, time);
  return read.run(p->uniform_elements, block);
}

}  // namespace tavrin::io::db::rows
