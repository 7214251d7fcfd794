#pragma once
// The program's persistent key-value storage: one JSON object in a file, written atomically.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace plexa::platform {

// Key-value text storage kept as one JSON object in a file, written atomically.
class Storage {
 public:
  // A file that exists but cannot be read (no access, not a regular file, too large) is warned about
  // once and kept: the storage starts empty and writes over it only once its values differ from the
  // baseline (a setting changed). A file that is not a JSON object is moved aside and the storage
  // starts empty.
  explicit Storage(std::filesystem::path file);
  std::optional<std::string> get_string(const std::string& key) const;
  void set_string(const std::string& key, std::string value);
  // The values as they stand now are the start values, not a change.
  void take_baseline() { baseline_ = values_; }
  // Writes the file; false (and a warning in the log) on failure. True without writing while an
  // unreadable file is kept.
  bool flush();
  // The file could not be read and nothing has been written over it yet.
  bool keeps_unreadable_file() const { return unreadable_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> baseline_;
  bool unreadable_ = false;
};

// The file the program's storage lives in: <data dir>/<app id>.json.
std::optional<std::filesystem::path> storage_file(const std::string& app_id);

// Why the last write of the storage (the UI preferences file) failed; none after one that worked, or
// before any.
std::optional<std::string> storage_write_error();

}  // namespace plexa::platform
