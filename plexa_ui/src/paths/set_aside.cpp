/*
 * Renames an unusable file to a free name beside it, logs the outcome and records the pair in a
 * process-wide list. A mutex guards that list, while an atomic generation number lets readers
 * detect a change without taking the lock. The number is raised only after the list has changed,
 * both when a file is added and when the list is cleared.
 */
#include "paths/set_aside.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace plexa::paths {

namespace {

constexpr const char* kTarget = "plexa_ui::paths";

std::mutex g_mutex;
std::vector<SetAside> g_list;
std::atomic<std::uint64_t> g_generation{0};

std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Never over an earlier kept copy: the rename refuses an existing name (checked by hand where the
// file system cannot refuse).
std::expected<fs::path, std::error_code> rename_no_replace(const fs::path& file) {
  // The stamp resolves to one second, so two copies within the same second collide and the later
  // one gets "-1", then "-2".
  const std::string base = file.native() + ".bad-" + utc_stamp();
  for (int n = 0; n < 1000; ++n) {
    fs::path kept = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    // EINVAL is how a file system without support for RENAME_NOREPLACE answers.
    if (errno == EINVAL) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link also counts as a taken name.
      if (fs::symlink_status(kept, ec).type() != fs::file_type::not_found) continue;
      if (::rename(file.c_str(), kept.c_str()) == 0) return kept;
    }
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<fs::path, std::error_code> move_aside(const fs::path& file, std::string_view what, std::string_view why) {
  auto kept = rename_no_replace(file);
  if (!kept) {
    logging::error(kTarget, "{} {} could not be read ({}) and could not be moved aside: {}", what,
                   to_lossy_string(file), why, kept.error().message());
    return kept;
  }
  logging::warn(kTarget, "{} {} could not be read ({}); kept as {}, starting from defaults", what,
                to_lossy_string(file), why, to_lossy_string(*kept));
  {
    std::lock_guard lock(g_mutex);
    g_list.push_back({file, *kept});
  }
  // Released after the push: a reader that acquires the new number also finds the new entry in the
  // list.
  g_generation.fetch_add(1, std::memory_order_release);
  return kept;
}

std::vector<SetAside> files_set_aside() {
  std::lock_guard lock(g_mutex);
  return g_list;
}

std::uint64_t set_aside_generation() { return g_generation.load(std::memory_order_acquire); }

void acknowledge_set_aside() {
  {
    std::lock_guard lock(g_mutex);
    // Nothing to clear means no new generation, which spares readers a pointless copy.
    if (g_list.empty()) return;
    g_list.clear();
  }
  g_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace plexa::paths
