#include "ui/views/record/parts/logic/integrity.hpp"

#include "ui/views/record/parts/logic/pool.hpp"

#include <tavrin/io/db/summary.hpp>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

namespace plexa::ui::views::record::parts::logic::integrity {

namespace fs = std::filesystem;

namespace {

struct Entry {
  IntegrityStatus status;
  fs::file_time_type modified;
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> map;
};

Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

std::string key_of(const fs::path& p) { return p.lexically_normal().string(); }

}  // namespace

IntegrityStatus check_file(const fs::path& path) {
  IntegrityStatus unavailable{IntegrityStatus::Kind::Unavailable};
  // Only regular files: opening a FIFO would block this worker for good.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return unavailable;
  auto stats = tavrin::io::db::summary::read_dropout_stats(path.string());
  if (!stats || !*stats) return unavailable;
  const auto& s = **stats;
  if (s.dropped_samples == 0) return {IntegrityStatus::Kind::Clean};
  return {IntegrityStatus::Kind::Drops, s.episodes, s.dropped_secs};
}

std::string badge_text(const IntegrityStatus& s) {
  if (s.kind != IntegrityStatus::Kind::Drops) return {};
  return fmt::format("{} drop{} \u00B7 {:.1f}s", s.drops, s.drops == 1 ? "" : "s", s.lost_secs);
}

IntegrityStatus integrity_for(const fs::path& path, fs::file_time_type modified, const std::function<void()>& repaint,
                              const Starter& start) {
  auto& c = cache();
  std::string key = key_of(path);
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.map.find(key); it != c.map.end() && it->second.modified == modified) return it->second.status;
    if (c.map.size() >= kCacheCap) c.map.clear();
    c.map[key] = Entry{{IntegrityStatus::Kind::Pending}, modified};
  }
  auto job = [path, key, modified, repaint] {
    IntegrityStatus st = check_file(path);
    {
      auto& cc = cache();
      std::lock_guard lock(cc.mutex);
      auto it = cc.map.find(key);
      if (it == cc.map.end() || it->second.modified != modified) return;
      it->second.status = st;
    }
    if (repaint) repaint();
  };
  bool queued = start ? start(job) : pool::integrity_pool().submit(job);
  if (!queued) {
    std::lock_guard lock(c.mutex);
    if (auto it = c.map.find(key); it != c.map.end() && it->second.modified == modified &&
                                   it->second.status.kind == IntegrityStatus::Kind::Pending) {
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
