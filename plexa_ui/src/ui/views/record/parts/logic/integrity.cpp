/*
 * Finds out whether a recording database lost samples and remembers the answer per path and stamp.
 * A lookup returns at once: on a miss it stores a Pending entry and hands a job to the pool, which
 * later fills that entry and asks for a repaint. One mutex guards the map, and it is not held
 * while a file is read or a callback runs.
 */
#include "ui/views/record/parts/logic/integrity.hpp"

#include "platform/worker_pool.hpp"
#include "paths/walk.hpp"

#include <tavrin/io/db/summary.hpp>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

namespace plexa::ui::views::record::parts::logic::integrity {

namespace fs = std::filesystem;

namespace {

struct Entry {
  IntegrityStatus status;
  FileStamp stamp;
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> map;
};

// Allocated once and never freed, so a worker still busy while the process exits finds a live
// mutex and map.
Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

// "/a/./x.db" and "/a/x.db" share an entry; the form is purely lexical, so links are not resolved.
std::string key_of(const fs::path& p) { return p.lexically_normal().string(); }

}  // namespace

// Both fields are cleared first, so a stamp filled before does not keep the values of a log that
// has gone.
void add_wal(FileStamp& stamp, const fs::path& db) {
  stamp.wal_size.reset();
  stamp.wal_modified.reset();
  if (auto wal = paths::walk::stat_path(fs::path(db.string() + "-wal")); wal && wal->regular) {
    stamp.wal_size = wal->size;
    stamp.wal_modified = wal->modified;
  }
}

FileStamp stamp_of(const fs::path& db) {
  FileStamp s;
  if (auto i = paths::walk::stat_path(db)) {
    s.modified = i->modified;
    s.size = i->size;
  }
  add_wal(s, db);
  return s;
}

IntegrityStatus check_file(const fs::path& path) {
  IntegrityStatus unavailable{IntegrityStatus::Kind::Unavailable};
  // Only regular files: opening a FIFO would block this worker for good.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return unavailable;
  auto stats = tavrin::io::db::summary::read_dropout_stats(path.string());
  // Two ways to have no figures: the read failed, or it worked and found none.
  if (!stats || !*stats) return unavailable;
  const auto& s = **stats;
  if (s.dropped_samples == 0) return {IntegrityStatus::Kind::Clean};
  return {IntegrityStatus::Kind::Drops, s.episodes, s.dropped_secs};
}

std::string badge_text(const IntegrityStatus& s) {
  if (s.kind != IntegrityStatus::Kind::Drops) return {};
  return fmt::format("{} drop{} \u00B7 {:.1f}s", s.drops, s.drops == 1 ? "" : "s", s.lost_secs);
}

IntegrityStatus integrity_for(const fs::path& path, const FileStamp& stamp, const std::function<void()>& repaint,
                              const Starter& start) {
  auto& c = cache();
  std::string key = key_of(path);
  {
    std::lock_guard lock(c.mutex);
    // A Pending entry matches too, which keeps later frames from queueing the same check again.
    if (auto it = c.map.find(key); it != c.map.end() && it->second.stamp == stamp) return it->second.status;
    // A full cache is emptied as a whole; jobs under way then find no entry and drop their result.
    if (c.map.size() >= kCacheCap) c.map.clear();
    c.map[key] = Entry{{IntegrityStatus::Kind::Pending}, stamp};
  }
  auto job = [path, key, stamp, repaint] {
    IntegrityStatus st = check_file(path);
    {
      auto& cc = cache();
      std::lock_guard lock(cc.mutex);
      auto it = cc.map.find(key);
      // The entry was cleared or now belongs to a newer stamp, so this result is out of date.
      if (it == cc.map.end() || it->second.stamp != stamp) return;
      it->second.status = st;
    }
    if (repaint) repaint();
  };
  // Called without the lock, since a starter may run the job on the spot and the job locks the
  // mutex itself.
  bool queued = start ? start(job) : platform::integrity_pool().submit(job);
  if (!queued) {
    std::lock_guard lock(c.mutex);
    // Removes only the entry this call left waiting, not one that was restamped or answered
    // meanwhile.
    if (auto it = c.map.find(key);
        it != c.map.end() && it->second.stamp == stamp && it->second.status.kind == IntegrityStatus::Kind::Pending) {
      c.map.erase(it);
    }
  }
  return {IntegrityStatus::Kind::Pending};
}

std::size_t cache_size() {
  std::lock_guard lock(cache().mutex);
  return cache().map.size();
}

void clear_cache() {
  std::lock_guard lock(cache().mutex);
  cache().map.clear();
}

}  // namespace plexa::ui::views::record::parts::logic::integrity
