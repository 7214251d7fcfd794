#pragma once
// Dropout badges of recording databases: a process-wide cache per path and file stamp, filled by
// checks on the integrity pool; a row never waits for one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace plexa::ui::views::record::parts::logic::integrity {

struct IntegrityStatus {
  enum class Kind : std::uint8_t { Pending, Unavailable, Clean, Drops };
  Kind kind = Kind::Pending;
  std::uint32_t drops = 0;
  double lost_secs = 0.0;
  bool operator==(const IntegrityStatus&) const = default;
};

inline constexpr std::size_t kCacheCap = 512;

// Everything the check's result depends on. A database in WAL mode grows in its "-wal" file while the
// database file keeps its size and time, so the log's size and time belong to the key as well.
struct FileStamp {
  std::filesystem::file_time_type modified{};
  std::uintmax_t size = 0;
  std::optional<std::uintmax_t> wal_size;
  std::optional<std::filesystem::file_time_type> wal_modified;
  bool operator==(const FileStamp&) const = default;
};
// Blocking (stats). add_wal fills the log fields of `stamp` from `db` + "-wal"; none when it is absent.
void add_wal(FileStamp& stamp, const std::filesystem::path& db);
FileStamp stamp_of(const std::filesystem::path& db);

// The check itself (blocking): Unavailable on any failure or without a usable streaming channel.
IntegrityStatus check_file(const std::filesystem::path& path);
// "2 drops · 0.0s"; empty for every status but Drops.
std::string badge_text(const IntegrityStatus& s);

// Starts the check of `path` on the pool (returns false when it cannot be queued).
using Starter = std::function<bool(std::function<void()> job)>;
// Lookup for one row; starts a check when the cache has no entry for this stamp (the row's, taken
// by the scan, so a row costs no file-system work). A check that cannot be queued leaves no entry,
// so a later frame tries again.
IntegrityStatus integrity_for(const std::filesystem::path& path, const FileStamp& stamp,
                              const std::function<void()>& repaint, const Starter& start = {});

std::size_t cache_size();
void clear_cache();

}  // namespace plexa::ui::views::record::parts::logic::integrity
