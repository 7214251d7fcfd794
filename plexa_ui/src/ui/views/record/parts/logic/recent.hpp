#pragma once
// The recent-recordings list: the capped walk of the recordings root, the search filter, the
// subject/session grouping, the meta line, and the scan trigger with its generation hand-over.
#include "ui/views/record/data.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace tavrin::io::db::summary {
struct RecordingSummary;
}

namespace plexa::ui::views::record::parts::logic::recent {

using data::RecentRecording;
using data::RecentSummary;

inline constexpr std::size_t kEntryCap = 10000;
inline constexpr std::size_t kKeep = 50;
inline constexpr int kMaxDepth = 4;

// Blocking; never fails (every problem lists less). Only regular files are opened as databases.
std::vector<RecentRecording> scan_recent_recordings_capped(const std::filesystem::path& root);
// The walk without the summaries (what the benchmark times to the first list).
std::vector<RecentRecording> walk_recent(const std::filesystem::path& root);
void add_summaries(std::vector<RecentRecording>& list);
RecentSummary summarize(const tavrin::io::db::summary::RecordingSummary& s);

bool matches_search(const RecentRecording& r, std::string_view query);
// A finished recording whose write-ahead log is still beside it: its last rows may be only in the log,
// so the database copied alone is not the whole recording. The file being recorded (`recording`) has
// its log by right.
bool end_in_log(const RecentRecording& r, std::string_view recording);

struct SessionGroup {
  std::int32_t session = 1;
  std::vector<const RecentRecording*> runs;
};
struct SubjectGroup {
  std::string subject;
  std::size_t count = 0;
  std::vector<SessionGroup> sessions;
};
std::vector<SubjectGroup> group(const std::vector<RecentRecording>& list, std::string_view query);
std::string subject_header(const SubjectGroup& g);

std::string meta_line(const std::optional<RecentSummary>& summary, std::string_view age);
// Age of `modified` at the wall-clock instant `now`.
std::string age_of(std::filesystem::file_time_type modified, std::filesystem::file_time_type now);

// Scan trigger and hand-over, GUI thread, once per frame.
struct RecentsScanState {
  using Clock = std::chrono::steady_clock;
  data::RecentsSlot slot = std::make_shared<data::RecentsSlot::element_type>();
  std::string last_root;
  std::uint64_t generation = 0;
  bool running = false;
  bool start_failed = false;  // the last start could not be queued; retried after a while
  std::optional<Clock::time_point> due;

  struct Step {
    bool took_result = false;
    std::optional<std::chrono::milliseconds> repaint_after;
    bool started = false;
  };
  // `start` queues the job and answers whether it was accepted.
  using Starter = std::function<bool(std::string root, data::RecentsSlot slot, std::uint64_t generation)>;
  Step step(std::string_view root, bool force, Clock::time_point now, std::vector<RecentRecording>& list,
            const Starter& start);
};

// Worker body: scans and stores when no newer result waits in the slot.
void run_scan(const std::string& root, const data::RecentsSlot& slot, std::uint64_t generation);
// Queues run_scan on the recent-scan pool, then asks `repaint`.
bool start_on_pool(std::string root, data::RecentsSlot slot, std::uint64_t generation, std::function<void()> repaint);

}  // namespace plexa::ui::views::record::parts::logic::recent
