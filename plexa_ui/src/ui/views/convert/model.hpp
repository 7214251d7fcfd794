#pragma once
// The Convert view's state and the rules of its frame that need no drawing.
#include "state/app_state.hpp"
#include "state/messages.hpp"
#include "ui/views/convert/scan.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plexa::ui::views::convert::model {

using Clock = std::chrono::steady_clock;
using FileList = std::shared_ptr<const std::vector<scan::ConvertFileEntry>>;

struct ConvertValidationCache {
  std::optional<std::string> input_key, output_key;  // none: never examined
  std::optional<std::string> input_error, output_error;
};

struct ConvertViewKey {
  std::string to_format, bids_task, pattern;
  std::optional<std::string> error, message, notice;
  std::optional<std::uint32_t> bids_line_freq;
  const void* files = nullptr;
  std::size_t selected = 0;
  std::uint64_t completed_files = 0;
  std::uint32_t progress_percent = 0;
  bool include_db = false, include_bdf = false, running = false;
  bool operator==(const ConvertViewKey&) const = default;
};

struct ConvertUiState {
  std::string input_dir, output_dir;
  std::string pattern = "*";
  std::string to_format, bids_task;
  std::optional<std::uint32_t> bids_line_freq = 50;
  bool include_db = true, include_bdf = true, synchronize_start_time = true;
  std::set<std::string> selected, known_paths;
  FileList files = std::make_shared<const std::vector<scan::ConvertFileEntry>>();
  FileList files_base = std::make_shared<const std::vector<scan::ConvertFileEntry>>();
  // The scan's own list, and the list and recording `files` was last made from.
  FileList scanned;
  FileList marked_from;
  std::string marked_for;
  bool truncated = false;
  ConvertValidationCache validation;
  scan::ScanScheduler scan;
  std::optional<ConvertViewKey> view_key;
  std::optional<std::string> notice;
  std::optional<Clock::time_point> last_seen, last_info_request, last_status_request;

  static ConvertUiState make_default();
  scan::ConvertQuery query() const;
};

// Step 2 of the frame: true when the view was away for more than 0.8 s (then lines and scan are redone).
bool note_frame(ConvertUiState& s, Clock::time_point now);

std::vector<std::string> target_formats(const std::vector<std::string>& formats);
// Fills an empty (or "Corvana_db") target: the first fiff in any case, else the first format.
void default_target(std::string& to_format, const std::vector<std::string>& targets);
std::string format_display(std::string_view name);  // "fiff" shows as "fif"

// The paths that may be ticked and sent: those of the convertible files.
std::set<std::string> convertible_paths(const std::vector<scan::ConvertFileEntry>& files);
// "Select all": every convertible listed file.
void select_all(ConvertUiState& s);
// New convertible paths are ticked; the user's un-ticks of an unchanged path set are kept.
void reconcile_selection(ConvertUiState& s);
// The file being recorded is listed as not convertible until it is closed, so it is never ticked;
// once the recording ends it counts as new to the list and is ticked then.
inline constexpr const char* kBeingRecorded = "Being recorded: it can be converted once the recording is stopped";
void mark_recording(ConvertUiState& s, const std::string& recording_file);
void refresh_validation(ConvertUiState& s);

bool convert_allowed(const ConvertUiState& s, bool connected, bool running);
bool info_due(const ConvertUiState& s, Clock::time_point now);
bool status_due(const ConvertUiState& s, Clock::time_point now);

// Status error after the start error stands in for it (idle only).
std::optional<std::string> effective_error(const state::ConvertStatus& st,
                                           const std::optional<std::string>& start_error);
std::string header_text(const ConvertUiState& s, const state::ConvertStatus& st,
                        const std::optional<std::string>& error);
std::string status_line(const state::ConvertStatus& st, const std::optional<std::string>& error,
                        const std::optional<std::string>& notice);
// Cut to 320 characters and "…".
std::string cut_status(std::string_view text);

// What the controls card shows, worked out where the card comes to it (after the edits above it).
// The target combo's text: "No backend formats" while none are offered.
std::string target_label(const std::string& to_format);
// The power-line combo's text.
const char* line_freq_label(const std::optional<std::uint32_t>& hz);
// A BIDS dataset rooted where its recordings are read from is invalid BIDS.
bool bids_root_holds_sources(const ConvertUiState& s);
// The status block under the buttons: progress, the line (cut as shown, whole on hover) and its tone.
struct StatusView {
  enum class Tone : std::uint8_t { Plain, Running, Error };
  float progress = 0.f;  // 0..1
  std::string line;
  std::string shown;
  Tone tone = Tone::Plain;
};
StatusView status_view(const ConvertUiState& s, const state::ConvertStatus& st, const std::optional<std::string>& error,
                       const std::optional<state::CommandOutcome>& start);

state::UiCommand::ConvertStart start_command(const ConvertUiState& s);
// What the status line says of the last start while it is not settled or did not take effect; none
// once the backend's status shows it (or it was refused, which the start error says).
std::optional<std::string> start_line(const std::optional<state::CommandOutcome>& start);
// A start that may still take effect: the button waits.
bool start_open(const std::optional<state::CommandOutcome>& start);
ConvertViewKey view_key(const ConvertUiState& s, const state::ConvertStatus& st,
                        const std::optional<std::string>& error);
std::vector<std::string> view_state_lines(const ConvertUiState& s, const state::ConvertStatus& st,
                                          const std::optional<std::string>& error);

}  // namespace plexa::ui::views::convert::model
