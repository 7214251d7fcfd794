/*
 * Wraps SQLite for reading recordings: a Connection opens a database read-only and hands out
 * Statements, which bind values, step through rows and return columns with strict type checks.
 * Failures come back as results carrying SQLite's code and text. A cached Statement borrows its
 * sqlite3_stmt from the Connection, while an uncached one owns it, and both keep a pointer to the
 * Connection for error text. The Connection must therefore outlive its Statements and stay at the
 * same address while they are in use.
 */
#include "tavrin/io/db.hpp"

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>

#include "io/file.hpp"

namespace tavrin::io::db {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for a broken sequence.
long next_code_point(std::string_view s, std::size_t& i) {
  // On success i moves past the whole sequence, and on failure by one byte, so a caller's loop
  // makes progress either way. The caller must ensure i < s.size().
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte gives the length; 0 marks a continuation byte standing where a lead byte is due.
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) {
    ++i;
    return -1;
  }
  // Keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and the mask 0x0F,
  // leaving 2; the next two bytes add six bits each, giving 0x82 and then 0x20AC.
  long cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by length. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong; surrogates and values above 0x10FFFF are refused too.
  static constexpr long min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (next_code_point(s, i) < 0) return false;
  return true;
}

const char* storage_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

TavrinError sqlite_error(int code, std::string text) { return TavrinError::sqlite(SqliteError{code, std::move(text)}); }

// Ids become part of table names that are quoted without escaping, so a double quote here would
// end the quoted name early.
Status validate_device_id(std::string_view id) {
  if (id.empty() || id.size() > 256)
    return fail(TavrinError::invalid_parameter(fmt::format("device id {} must be 1..=256 chars", id)));
  for (std::size_t i = 0; i < id.size();) {
    long cp = next_code_point(id, i);
    // A broken sequence yields -1, which the cp >= 0 bound keeps out of the control range, so it
    // is not refused by this test.
    if (cp == '"' || (cp >= 0 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F))
      return fail(
          TavrinError::invalid_parameter(fmt::format("device id {} contains a double-quote or control character", id)));
  }
  return {};
}

// Adds the quotes without doubling any inside the name, so the name must already be free of them,
// as validate_device_id requires of ids.
std::string quoted_name(std::string_view table) { return fmt::format("\"{}\"", table); }
std::string quoted_table(std::string_view prefix, std::string_view id) { return fmt::format("\"{}{}\"", prefix, id); }

// Builds the URI form that carries mode=ro. Bytes outside the plain set are percent-encoded, so a
// '?' or '#' in a file name is not taken as URI syntax: "/a b?" becomes "file:/a%20b%3F?mode=ro".
std::string read_only_uri(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p(path);
  auto abs = std::filesystem::absolute(p, ec);
  // When the absolute path cannot be worked out, the path is used as given.
  std::string s = ec ? std::string(path) : abs.string();
  std::string out = "file:";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // A relative path that could not be made absolute must still not start an authority.
  if (s.rfind("//", 0) == 0) out.insert(5, "//localhost");
  out += "?mode=ro";
  return out;
}

// ---- Statement

Statement::Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_) { o.stmt_ = nullptr; }

// Releases the statement held so far and then takes over the other's; nulling o.stmt_ leaves a
// single handle to release it.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    o.stmt_ = nullptr;
  }
  return *this;
}

// A cached statement goes back to the Connection ready for reuse, with its cursor reset and its
// bindings cleared so that old values do not leak into the next use. An uncached one is finalized.
// A moved-from handle holds null and does nothing.
Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

TavrinError Statement::error() const { return conn_->last_error(); }

Status Statement::bind_f64(int index, double v) {
  if (sqlite3_bind_double(stmt_, index, v) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind_i64(int index, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind_text(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may end as soon as this
  // returns.
  if (sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(error());
  return {};
}

// True means a row is ready to read, false that the rows are finished; an error is kept apart from
// both.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Statement::type_error_text(int col, const char* /*wanted*/) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_name(sqlite3_column_type(stmt_, col)),
                     col, name ? name : "");
}

// Integers are accepted as well, since a whole number may be stored as one; text and null are
// refused rather than converted by SQLite.
Result<double> Statement::column_f64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return fail(sqlite_error(SQLITE_MISMATCH, type_error_text(col, "Real")));
}

Result<std::int64_t> Statement::column_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) return sqlite3_column_int64(stmt_, col);
  return fail(sqlite_error(SQLITE_MISMATCH, type_error_text(col, "Integer")));
}

// The view points into SQLite's own memory and lasts until the statement is stepped, reset or
// finalized; column_text copies when the text must live longer.
Result<std::string_view> Statement::column_text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
    return fail(sqlite_error(SQLITE_MISMATCH, type_error_text(col, "Text")));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is asked for after the text pointer, so it describes the UTF-8 form just
  // fetched.
  std::string_view v(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!valid_utf8(v))
    return fail(sqlite_error(SQLITE_MISMATCH,
                             fmt::format("Invalid UTF-8 text at index: {}, name: {}", col,
                                         sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "")));
  return v;
}

Result<std::string> Statement::column_text(int col) const {
  auto v = column_text_view(col);
  if (!v) return fail(v.error());
  return std::string(*v);
}

Result<std::span<const std::uint8_t>> Statement::column_blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB)
    return fail(sqlite_error(SQLITE_MISMATCH, type_error_text(col, "Blob")));
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite returns a null pointer for a zero-length blob, which is an empty span here and not an
  // error.
  if (!p) return std::span<const std::uint8_t>{};
  return std::span<const std::uint8_t>(p, n);
}

// ---- Connection

Result<Connection> Connection::open_read_only(std::string_view path, const char* vfs) {
  // The engine would block on a FIFO and read a device for ever; anything but a regular file is refused
  // before it looks, by a look that cannot block itself. A file that cannot be opened at all is the
  // system's I/O error ("No such file or directory"), not the engine's "unable to open".
  if (auto regular = file::check_regular(path); !regular) return fail(regular.error());
  Connection c;
  std::string uri = read_only_uri(path);
  // SQLITE_OPEN_URI is what makes SQLite parse the "file:" form and its mode parameter.
  int rc = sqlite3_open_v2(uri.c_str(), &c.db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs);
  if (rc != SQLITE_OK) {
    // SQLite can return a handle even when opening fails. The error is read from it first, and c's
    // destructor then closes it.
    TavrinError e = c.db_ ? c.last_error() : sqlite_error(rc, sqlite3_errstr(rc));
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(c.db_, 1);
  // Waits up to 5000 ms for a lock held by another process before a call fails as busy.
  sqlite3_busy_timeout(c.db_, 5000);
  // Fail here, not at the first query, when the file is not a database.
  {
    // Opening alone does not read the file, so one step is made to force it. The inner scope
    // resets the statement before c is moved out, which ends its read and drops its pointer to c.
    // The compiled query stays in the cache.
    auto probe = c.prepare_cached("SELECT name FROM sqlite_master WHERE type='table'");
    if (!probe) return fail(probe.error());
    if (auto r = probe->step(); !r) return fail(r.error());
  }
  return c;
}

// Clearing the source's handle and cache keeps its destructor from closing what now belongs here.
Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized before the handle closes. A cached Statement still alive at this
// point would be left with a dangling pointer. Calling this twice is harmless because the cache is
// empty and db_ is null.
void Connection::close() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// SQLite keeps just the latest error of a connection, so this must be read before another call on
// it.
TavrinError Connection::last_error() const {
  if (!db_) return sqlite_error(SQLITE_MISUSE, "connection is closed");
  return sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// Compiles each distinct SQL text once. Two live Statements for the same text would share one
// cursor, so the first must be gone before the text is asked for again; use prepare when both are
// needed.
Result<Statement> Connection::prepare_cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return Statement(this, it->second, true);
  sqlite3_stmt* s = nullptr;
  // SQLite accepts text without a statement, such as a lone comment, and returns null for it; that
  // counts as a failure here.
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK || !s) {
    if (s) sqlite3_finalize(s);
    return fail(last_error());
  }
  cache_.emplace(sql, s);
  return Statement(this, s, true);
}

// The returned Statement owns what it compiled and finalizes it, which suits SQL that names a
// particular device's table and would otherwise fill the cache.
Result<Statement> Connection::prepare(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK || !s) {
    if (s) sqlite3_finalize(s);
    return fail(last_error());
  }
  return Statement(this, s, false);
}

Status Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(last_error());
  return {};
}

}  // namespace tavrin::io::db
