#pragma once
// What the Record page keeps between frames; the app owns it, like the other pages' state.
#include "ui/views/record/parts/logic/naming.hpp"
#include "ui/views/record/parts/logic/recent.hpp"
#include "ui/views/record/parts/logic/status.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::record {

using Clock = std::chrono::steady_clock;

struct RecordValidationCache {
  std::optional<std::string> dir_key, session_key, subject_key;
  parts::logic::naming::DirectoryCheck dir;
  std::optional<std::string> session_error, subject_error;
};

struct RecordViewStateKey {
  bool recording = false;
  std::string file;
  bool subject_set = false;
  std::string session, task, run;
  parts::logic::status::LiveSummary live;
  bool operator==(const RecordViewStateKey&) const = default;
};

// A start or stop sent and not yet settled: the buttons wait for it.
struct PendingRecordCommand {
  bool start = true;
  Clock::time_point since;
  std::uint64_t sent_before = 0;  // RecordingOutcome::sent at the press
};

// The recording the clock is timing: which one the reads counted (RecordingOutcome::begun) and when
// the view first saw it.
struct TimedRecording {
  std::uint64_t begun = 0;
  Clock::time_point start;
};

struct RecordUiState {
  std::optional<std::pair<std::uint64_t, std::vector<parts::logic::status::SourceRow>>> sources;
  RecordValidationCache validation;
  std::optional<RecordViewStateKey> view_key;
  std::optional<Clock::time_point> last_frame;
  bool was_recording = false;
  std::optional<Clock::time_point> recording_start;
  std::optional<TimedRecording> timed;
  std::size_t marker_baseline = 0;
  std::optional<std::pair<std::string, Clock::time_point>> notice;
  std::optional<PendingRecordCommand> pending;
  bool directory_committed = false;
  std::vector<parts::logic::recent::RecentRecording> recents;
  std::string search;
  parts::logic::recent::RecentsScanState scan;
};

// The page's clock; tests replace it.
std::function<Clock::time_point()>& clock_source();

}  // namespace plexa::ui::views::record
