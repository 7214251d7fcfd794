#pragma once
// The capped folder walk shared by the recent-recordings list and the Convert scan: depth first,
// each directory read once (by device and inode, so a link loop cannot repeat a subtree); a file is
// listed once however many links reach it by claiming it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace plexa::paths::walk {

// What one stat (links followed) tells about an entry.
struct Info {
  bool directory = false;
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
};

// Blocking; none when the entry cannot be examined (a dangling link, say).
std::optional<Info> stat_path(const std::filesystem::path& p);

struct Entry {
  enum class Kind : std::uint8_t {
    File,     // not a directory, or an entry whose information cannot be obtained
    Dir,      // a directory that will be read
    TooDeep,  // a new directory in a folder at the depth limit: not read
    Repeat,   // a directory already met through another path
  };
  Kind kind = Kind::File;
  const std::filesystem::path& path;
  int depth = 0;  // of the folder being read; the root is 0
  const std::optional<Info>& info;
  std::set<std::pair<dev_t, ino_t>>* claimed = nullptr;

  // True the first time a file is claimed in this walk, false when another link or name reached it
  // before. Only what a caller lists is remembered, so the walk holds no more than that.
  bool claim() const { return !info || !claimed || claimed->insert({info->device, info->inode}).second; }
};

enum class Next : std::uint8_t { Go, Stop };

// Reads `root` and the folders below it down to `max_depth`; `visit` sees every entry the listings
// yield without error, in walk order, and may end the walk. Unreadable folders are skipped.
void walk(const std::filesystem::path& root, int max_depth, const std::function<Next(const Entry&)>& visit);

}  // namespace plexa::paths::walk
