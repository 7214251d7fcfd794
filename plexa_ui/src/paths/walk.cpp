/*
 * Walks a folder tree with an explicit stack and hands each entry to a callback that can stop it.
 * Directories are identified by device and inode after following links, so the set of known ones
 * ends link loops.
 */
#include "paths/walk.hpp"

#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

namespace plexa::paths::walk {

namespace fs = std::filesystem;

std::optional<Info> stat_path(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
  Info i;
  i.directory = S_ISDIR(sb.st_mode);
  i.regular = S_ISREG(sb.st_mode);
  i.device = sb.st_dev;
  i.inode = sb.st_ino;
  i.size = static_cast<std::uintmax_t>(sb.st_size);
  auto since = std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec);
  i.modified = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since));
  return i;
}

void walk(const fs::path& root, int max_depth, const std::function<Next(const Entry&)>& visit) {
  auto root_info = stat_path(root);
  if (!root_info || !root_info->directory) return;
  // The root is entered up front, so a link back to it is reported as Repeat.
  std::set<std::pair<dev_t, ino_t>> dirs{{root_info->device, root_info->inode}};
  std::set<std::pair<dev_t, ino_t>> files;
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      std::optional<Info> info = stat_path(p);
      Entry::Kind kind = Entry::Kind::File;
      if (info && info->directory) {
        if (dirs.contains({info->device, info->inode})) {
          kind = Entry::Kind::Repeat;
        } else if (depth >= max_depth) {
          // Not added to `dirs`, so a shorter path to the same directory can still have it read
          // later. With max_depth 1, the root's subfolders are read and theirs are TooDeep.
          kind = Entry::Kind::TooDeep;
        } else {
          kind = Entry::Kind::Dir;
          dirs.insert({info->device, info->inode});
          stack.emplace_back(p, depth + 1);
        }
      }
      // The entry refers to loop locals and is valid only during the call.
      if (visit(Entry{kind, p, depth, info, &files}) == Next::Stop) return;
    }
  }
}

}  // namespace plexa::paths::walk
