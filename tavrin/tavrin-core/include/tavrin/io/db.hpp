#pragma once
// Shared pieces of the recording-database readers: the read-only connection with its statement
// cache, typed column access, and the device-id rule that guards every table name put into SQL.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavrin/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::io::db {

// Ids become table names inside double quotes; 1..=256 bytes, no '"' and no control characters.
Status validate_device_id(std::string_view id);

// "\"meta_<id>\"" etc.; only call with ids that passed validate_device_id.
std::string quoted_table(std::string_view prefix, std::string_view id);
std::string quoted_name(std::string_view table);

// "file:" + percent-encoded absolute path + "?mode=ro": a path from outside always names exactly
// that file, never URI parameters.
std::string read_only_uri(std::string_view path);

class Connection;

// One statement in use. A cached statement is reset (bindings cleared) when this goes; an
// uncached one is finalized.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_f64(int index, double v);  // 1-based, as in SQL
  Status bind_i64(int index, std::int64_t v);
  Status bind_text(int index, std::string_view v);
  // true when a row is ready, false when done.
  Result<bool> step();

  // Column readers, 0-based; the wrong storage class is a Sqlite error naming the column.
  bool is_null(int col) const;
  Result<double> column_f64(int col) const;                          // REAL or INTEGER
  Result<std::int64_t> column_i64(int col) const;                    // INTEGER
  Result<std::string> column_text(int col) const;                    // TEXT, valid UTF-8
  Result<std::string_view> column_text_view(int col) const;          // valid until the next step
  Result<std::span<const std::uint8_t>> column_blob(int col) const;  // valid until the next step
  // The type-mismatch text the column readers use, e.g. "Invalid column type Null at index: 0, name: data".
  std::string type_error_text(int col, const char* wanted) const;

 private:
  friend class Connection;
  Statement(Connection* c, sqlite3_stmt* s, bool cached) : conn_(c), stmt_(s), cached_(cached) {}
  TavrinError error() const;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

// A read-only connection: extended result codes, 5000 ms busy timeout. Never writes.
class Connection {
 public:
  // `vfs`: the name of a registered file layer to read through, or null for the default.
  static Result<Connection> open_read_only(std::string_view path, const char* vfs = nullptr);

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepared once per connection and reused.
  Result<Statement> prepare_cached(const std::string& sql);
  Result<Statement> prepare(const std::string& sql);
  Status exec(const char* sql);  // for BEGIN/COMMIT of a read snapshot

  sqlite3* handle() const { return db_; }
  TavrinError last_error() const;

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Sqlite error from an engine result code and message.
TavrinError sqlite_error(int code, std::string text);

}  // namespace tavrin::io::db
