/*
 * Collects the .db files below a folder, newest first. An explicit stack drives the walk, so
 * nothing recurses; the set of visited folders and the limits on depth and entries make it end
 * even where links form a loop. Entries that cannot be examined and folders that cannot be opened
 * are left out without an error.
 */
#include "viewer/recordings.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace plexa::viewer::recordings {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxEntries = 100'000;

bool has_db_extension(const std::string& name) {
  if (name == "..") return false;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: .db is refused, a.db and a.DB are
  // accepted.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'd' || ext[0] == 'D') && (ext[1] == 'b' || ext[1] == 'B');
}
}  // namespace

std::vector<fs::path> list_recordings(const fs::path& folder) {
  struct stat root {};
  if (::stat(folder.c_str(), &root) != 0) return {};
  // Device and inode identify a folder whatever path leads to it; the root is entered first so a
  // link back to it is not walked.
  std::set<std::pair<dev_t, ino_t>> visited{{root.st_dev, root.st_ino}};
  std::vector<std::pair<fs::path, std::size_t>> stack{{folder, 0}};
  std::vector<std::pair<fs::path, std::int64_t>> found;
  std::size_t entries = 0;
  while (!stack.empty() && entries < kMaxEntries) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator() && entries < kMaxEntries; it.increment(ec)) {
      if (ec) break;
      ++entries;
      const fs::path p = it->path();
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;  // links followed
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > kMaxDepth) continue;
        if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
        stack.emplace_back(p, depth + 1);
      } else if (S_ISREG(st.st_mode) && has_db_extension(p.filename().string())) {
        struct stat own {};
        // For a link this is its own time, not its target's.
        std::int64_t mtime = ::lstat(p.c_str(), &own) == 0
                                 ? static_cast<std::int64_t>(own.st_mtim.tv_sec) * 1'000'000'000 + own.st_mtim.tv_nsec
                                 : 0;
        found.emplace_back(p, mtime);
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [p, t] : found) out.push_back(std::move(p));
  return out;
}

}  // namespace plexa::viewer::recordings
