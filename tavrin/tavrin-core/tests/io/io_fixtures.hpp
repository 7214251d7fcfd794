/*
 * Gives the reader tests their inputs: Python-generated fixture files, NPY blobs assembled byte by
 * byte, and SQLite recordings written on the spot. Fixture lookups go through fixture_dir, which
 * generates the files on first use in a process and then keeps handing out the same directory. The
 * blob builders all end in npy_blob, which frames a header dictionary and a payload, and their
 * output is what TestDb::row stores in a data table. write_many_rows combines both into a large
 * recording whose samples follow from sample_value and sample_time, so a test can compute the
 * expected values instead of storing them.
 */
#pragma once
// Shared helpers of the reader tests: the Python-generated fixtures (generated once per build
// tree, under a lock, since ctest runs test processes in parallel), expectation files, temporary
// directories and a small writable test database.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace iotest {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, not an error. fixture_dir relies on this:
// on the first run there is no .stamp, the comparison with the hash fails and the fixtures are
// generated.
inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline fs::path generator() { return fs::path(PLEXA_SOURCE_DIR) / "tests/fixtures/make_fixtures.py"; }

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string python() { return "/usr/bin/python3"; }

// Regenerated whenever the generator changes.
inline const fs::path& fixture_dir() {
  // The lambda runs once per process, on the first call. If it throws, the static stays
  // uninitialised and the next call tries again, so each test that needs fixtures reports the
  // failure.
  static const fs::path dir = [] {
    fs::path d = fs::path(PLEXA_BINARY_DIR) / "io-fixtures";
    fs::create_directories(d);
    // Other test processes wait at the flock until the holder closes its descriptor. O_CLOEXEC
    // keeps the Python child from inheriting the descriptor, which would otherwise keep the lock
    // held for as long as the child had it open.
    int lock = ::open((d / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    // Only the generator's text goes into the stamp. To regenerate for another reason, such as a
    // changed Python package, delete .stamp.
    std::string stamp = std::to_string(std::hash<std::string>{}(slurp(generator())));
    if (slurp(d / ".stamp") != stamp) {
      int rc = run(fmt::format("{} {} all {} >{} 2>&1", python(), generator().string(), d.string(),
                               (d / "generate.log").string()));
      if (rc != 0) {
        ::close(lock);
        throw std::runtime_error("fixture generation failed: " + slurp(d / "generate.log"));
      }
      // Written only after a successful run, so a failed one is repeated by the next process. The
      // temporary stream is flushed and closed at the end of this statement, before the lock is
      // released, so a waiting process reads the complete stamp.
      std::ofstream(d / ".stamp") << stamp;
    }
    ::close(lock);
    return d;
  }();
  return dir;
}

inline fs::path fixture(const std::string& name) { return fixture_dir() / name; }

inline nlohmann::json load_json(const fs::path& p) { return nlohmann::json::parse(slurp(p)); }

// Samples of a loaded recording as a plain vector, for comparisons.
template <class V>
std::vector<double> as_vector(const V& v) {
  return std::vector<double>(v.begin(), v.end());
}

// Reads raw doubles in the host's byte order. The division drops an incomplete tail: 20 bytes give
// 2 values and the last 4 bytes are ignored.
inline std::vector<double> read_f64(const fs::path& p) {
  std::string s = slurp(p);
  std::vector<double> v(s.size() / 8);
  if (!v.empty()) std::memcpy(v.data(), s.data(), v.size() * 8);
  return v;
}

inline std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::string s = slurp(p);
  return {s.begin(), s.end()};
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and t holds the real directory name afterwards.
    std::string t = (fs::temp_directory_path() / "tavrin-io-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& n) const { return path / n; }
};

// ---- NPY blob builders for hand-made edge cases

inline std::vector<std::uint8_t> npy_blob(const std::string& header_dict, const std::vector<std::uint8_t>& payload,
                                          int major = 1) {
  std::string h = header_dict;
  // The bytes before the dictionary: 6 of magic, 2 of version, and a length field of 2 bytes in
  // version 1 or 4 in later ones. Spaces then bring prefix, dictionary and newline to a multiple
  // of 64. A 60-character dictionary in version 1 makes 10 + 60 + 1 = 71, so 57 spaces are added
  // to reach 128.
  std::size_t pre = major == 1 ? 10 : 12;
  while ((pre + h.size() + 1) % 64) h += ' ';
  h += '\n';
  std::vector<std::uint8_t> b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
  // The length is little-endian and counts the padding and the newline, so it must be taken after
  // both were appended. Version 1 has room for at most 65535.
  if (major == 1) {
    b.push_back(h.size() & 0xFF);
    b.push_back((h.size() >> 8) & 0xFF);
  } else {
    for (int i = 0; i < 4; ++i) b.push_back((h.size() >> (8 * i)) & 0xFF);
  }
  b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline std::vector<std::uint8_t> npy_f64(const std::vector<double>& values, const std::string& shape,
                                         bool fortran = false) {
  // The shape text is not compared with the number of values, so the caller has to keep them
  // consistent. The doubles are copied as they lie in memory, which matches '<f8' on a
  // little-endian host. With fortran set only the header changes: the values must already be in
  // column order.
  std::vector<std::uint8_t> p(values.size() * 8);
  if (!p.empty()) std::memcpy(p.data(), values.data(), p.size());
  return npy_blob(
      fmt::format("{{'descr': '<f8', 'fortran_order': {}, 'shape': {}, }}", fortran ? "True" : "False", shape), p);
}
inline std::vector<std::uint8_t> npy_f64(const std::vector<double>& values) {
  return npy_f64(values, fmt::format("({},)", values.size()));
}

// |S<width> 1-D array.
inline std::vector<std::uint8_t> npy_bytes_array(const std::vector<std::string>& texts, std::size_t width) {
  std::vector<std::uint8_t> p;
  for (const auto& t : texts) {
    // Each element takes exactly width bytes: shorter texts are padded with zeros and longer ones
    // cut. "hi" at width 5 becomes h, i, 0, 0, 0.
    std::vector<std::uint8_t> e(width, 0);
    std::memcpy(e.data(), t.data(), std::min(width, t.size()));
    p.insert(p.end(), e.begin(), e.end());
  }
  return npy_blob(fmt::format("{{'descr': '|S{}', 'fortran_order': False, 'shape': ({},), }}", width, texts.size()), p);
}

// ---- a writable recording database (the real SQLite writer, WAL like the backend)

class TestDb {
 public:
  explicit TestDb(const fs::path& p) : path(p.string()) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open test db");
    // In WAL mode other connections can read while this one stays open and writes.
    exec("PRAGMA journal_mode=WAL");
  }
  ~TestDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed and the copy goes into
      // the exception.
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e + " in " + sql);
    }
  }
  // meta_<id> with one row and an empty data_<id> with its local_clock index.
  void device(const std::string& id, const std::string& channels, const std::string& types, const std::string& units,
              double sf, bool data_table = true) {
    // The id is pasted into quoted identifiers and into a string literal, so it must contain no
    // quote characters.
    exec(fmt::format(
        "CREATE TABLE \"meta_{}\" (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT)", id));
    exec(fmt::format("INSERT INTO \"meta_{}\" VALUES ('{}','{}','{}',{},'{}')", id, channels, types, units, sf, id));
    if (data_table) data_table_for(id);
  }
  void data_table_for(const std::string& id) {
    exec(fmt::format("CREATE TABLE \"data_{}\" (data BLOB, time BLOB, local_clock REAL)", id));
    exec(fmt::format("CREATE INDEX \"lc_{}\" ON \"data_{}\" (local_clock)", id, id));
  }
  void row(const std::string& id, const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& time,
           double local_clock) {
    sqlite3_stmt* s = nullptr;
    // A table name cannot be a bound parameter, hence the formatting; the blobs and the clock are
    // bound. SQLITE_TRANSIENT makes SQLite take its own copy of each blob.
    sqlite3_prepare_v2(db_, fmt::format("INSERT INTO \"data_{}\" VALUES (?,?,?)", id).c_str(), -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, time.data(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 3, local_clock);
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_finalize(s);
  }
  // Replaces one cell of a stored row, for instance with a damaged blob. The rowid must exist,
  // since an UPDATE that matches nothing also ends in SQLITE_DONE.
  void set_blob(const std::string& id, const char* column, std::int64_t rowid, const std::vector<std::uint8_t>& v) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, fmt::format("UPDATE \"data_{}\" SET {} = ? WHERE rowid = ?", id, column).c_str(), -1, &s,
                       nullptr);
    sqlite3_bind_blob(s, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, rowid);
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_finalize(s);
  }
  std::string path;

 private:
  sqlite3* db_ = nullptr;
};

// ---- recordings large enough to be read on several connections at once

// Sample s of channel c; exact in binary, and no two alike.
inline double sample_value(std::size_t c, std::size_t s) { return static_cast<double>(c) * 1e6 + s + 0.25; }
// Time stamps at 250 Hz, the same rate write_many_rows puts in the meta table; change them
// together.
inline double sample_time(std::size_t s) { return static_cast<double>(s) / 250.0; }

inline std::vector<std::uint8_t> npy_f64_big_endian(std::vector<double> v, const std::string& shape, bool fortran) {
  std::vector<std::uint8_t> p(v.size() * 8);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint64_t b;
    std::memcpy(&b, &v[i], 8);
    // Swapping turns a little-endian host's doubles into the byte order that '>f8' announces.
    b = __builtin_bswap64(b);
    std::memcpy(p.data() + i * 8, &b, 8);
  }
  return npy_blob(
      fmt::format("{{'descr': '>f8', 'fortran_order': {}, 'shape': {}, }}", fortran ? "True" : "False", shape), p);
}

enum class RowOrder {
  Written,     // rowid order is local_clock order
  Shuffled,    // rows written in a scrambled order, local_clock gives the sample order
  TiedClocks,  // two rows per local_clock, written in sample order
};

struct ManyRows {
  std::size_t channels = 8, rows = 400, per_row = 250;
  RowOrder order = RowOrder::Written;
  bool index = true;  // the local_clock index the backend writes
};

// local_clock of row r (rows in sample order).
inline double many_rows_clock(const ManyRows& m, std::size_t r) {
  // The integer division pairs the rows: 0 and 1 get clock 1.0, 2 and 3 get 2.0. The clock alone
  // then cannot order a pair.
  return m.order == RowOrder::TiedClocks ? 1.0 + static_cast<double>(r / 2) : 1.0 + static_cast<double>(r);
}

// Device `id`: row r holds samples r*per_row .. of every channel, in C order, Fortran order and
// big-endian in turn, with the time stamps sample_time(s).
inline void write_many_rows(TestDb& db, const std::string& id, const ManyRows& m) {
  std::string names;
  for (std::size_t c = 0; c < m.channels; ++c) names += (c ? ",c" : "c") + std::to_string(c);
  // The last argument keeps device from creating the data table, because data_table_for would add
  // the index as well, and here the index depends on m.index.
  db.device(id, names, "eeg", "V", 250, false);
  db.exec(fmt::format("CREATE TABLE \"data_{}\" (data BLOB, time BLOB, local_clock REAL)", id));
  if (m.index) db.exec(fmt::format("CREATE INDEX \"lc_{}\" ON \"data_{}\" (local_clock)", id, id));
  db.exec("BEGIN");
  const std::string shape = fmt::format("({}, {})", m.channels, m.per_row);
  for (std::size_t i = 0; i < m.rows; ++i) {
    // Visits every row once in scrambled order, as 7919 is prime and so shares no factor with rows
    // unless rows is a multiple of it. With 400 rows, i = 0, 1, 2 write rows 0, 319, 238.
    const std::size_t r = m.order == RowOrder::Shuffled ? (i * 7919) % m.rows : i;
    std::vector<double> v(m.channels * m.per_row), t(m.per_row);
    // The layout follows the sample-order row r, not the write position i. Rows 0, 1, 2 are C
    // order, Fortran order and big-endian Fortran order; row 5 is big-endian in C order. With the
    // default sizes, channel 1, sample 2 lands at index 252 in C order and at 17 in Fortran order.
    const bool big_endian = r % 3 == 2, fortran = big_endian ? r % 2 == 0 : r % 3 == 1;
    for (std::size_t c = 0; c < m.channels; ++c)
      for (std::size_t k = 0; k < m.per_row; ++k)
        v[fortran ? k * m.channels + c : c * m.per_row + k] = sample_value(c, r * m.per_row + k);
    for (std::size_t k = 0; k < m.per_row; ++k) t[k] = sample_time(r * m.per_row + k);
    db.row(id, big_endian ? npy_f64_big_endian(v, shape, fortran) : npy_f64(v, shape, fortran), npy_f64(t),
           many_rows_clock(m, r));
  }
  db.exec("COMMIT");
}

}  // namespace iotest
