#pragma once
// The Convert view's folder scan: the capped walk, and the scheduler that debounces queries and
// keeps only the newest generation's result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::convert::scan {

inline constexpr std::size_t kFileCap = 10000;
inline constexpr int kDepthCap = 4;

struct ConvertFileEntry {
  std::string path;
  std::string name;
  std::string kind;  // "Corvana_db" or "BDF"
  std::optional<std::string> montage;
  std::optional<std::filesystem::file_time_type> modified;
  // Why the file is listed but cannot be ticked or sent; none for a convertible file.
  std::optional<std::string> not_convertible;
  bool end_in_log = false;  // a database whose last rows may be only in the -wal beside it
  bool convertible() const { return !not_convertible; }
};

inline constexpr std::string_view kNotUtf8Reason =
    "Not convertible: a folder in its path has a name that is not valid UTF-8. Rename the folder to convert it.";

struct ScanOutcome {
  std::vector<ConvertFileEntry> files;
  bool truncated = false;
};

struct ConvertQuery {
  std::string input_dir;  // trimmed
  std::string pattern;    // normalized
  bool include_db = true;
  bool include_bdf = true;
  bool operator==(const ConvertQuery&) const = default;
};

// Blocking. Only regular files are opened as databases; each folder is read once and each file
// listed once, however many links lead to them.
ScanOutcome scan_with_caps(std::string_view input_dir, std::string_view pattern, bool include_db, bool include_bdf);

using Slot = std::shared_ptr<std::pair<std::mutex, std::optional<std::pair<std::uint64_t, ScanOutcome>>>>;

// Stores `outcome` unless the slot already holds the same or a newer generation.
void hand_over(const Slot& slot, std::uint64_t generation, ScanOutcome outcome);

struct ScanScheduler {
  using Clock = std::chrono::steady_clock;
  std::optional<ConvertQuery> current;
  std::optional<std::pair<ConvertQuery, Clock::time_point>> pending;
  Slot slot = std::make_shared<Slot::element_type>();
  std::uint64_t generation = 0;
  bool scanning = false;
  bool start_failed = false;  // the last start could not be queued ("scan failed", retried)
  std::optional<Clock::time_point> retry_at;

  using Starter = std::function<bool(ConvertQuery query, Slot slot, std::uint64_t generation)>;
  // True when a scan was started this step.
  bool step(const ConvertQuery& q, Clock::time_point now, const Starter& start);
  // A newly accepted outcome, if the current generation delivered.
  std::optional<std::shared_ptr<const ScanOutcome>> intake();
  // Time after which a repaint lets a debounced query start.
  std::optional<std::chrono::milliseconds> repaint_after(Clock::time_point now) const;
  void force_rescan() {
    current.reset();
    pending.reset();
  }
  bool busy() const { return scanning || pending.has_value(); }
};

// Queues the scan on the convert-scan pool; `repaint` after its hand-over.
bool start_on_pool(ConvertQuery query, Slot slot, std::uint64_t generation, std::function<void()> repaint);

}  // namespace plexa::ui::views::convert::scan
