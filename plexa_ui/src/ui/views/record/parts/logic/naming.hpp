#pragma once
// Naming rules of a recording: form checks, the task normaliser, the preview of the next names,
// and the parsers that read the naming fields back from file names found on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::ui::views::record::parts::logic::naming {

// Error text, or none when the value is a whole number >= 1 made of ASCII digits only.
std::optional<std::string> validate_numeric_id(std::string_view value, std::string_view field_name);
// "Run must be an integer >= 1" unless the trimmed text reads as a signed 32-bit value >= 1.
std::optional<std::string> validate_run(std::string_view value);
std::string sanitize_task_for_save(std::string_view task);

// Signed 32-bit decimal with an optional leading sign and at least one digit; nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text);
// The trimmed text as a number, 1 when it does not read or is below 1.
std::int32_t preview_number(std::string_view text);

struct Preview {
  std::string folder;  // sub-007/ses-001
  std::string file;    // subj-7_ses-S001_task-rest_run-001_YYYYMMDD_HHMMSS_eeg.db
};
// An empty task is left out of the request, so the backend's own default (`empty_task`) names the file.
Preview preview(std::string_view subject, std::string_view session, std::string_view task, std::string_view run,
                std::string_view empty_task = {});

struct DirectoryCheck {
  std::optional<std::string> error;
  bool will_be_created = false;
  bool operator==(const DirectoryCheck&) const = default;
};
// The recordings root as typed (trimmed here).
DirectoryCheck check_directory(std::string_view typed);
// The root the backend is given: trimmed, a leading "~" made the home folder.
std::string resolved_directory(std::string_view typed);
// Whether the file system can hold the recording's names under the root: none, or why not.
std::optional<std::string> check_name_length(std::string_view root, const Preview& names);

struct ParsedRecordingName {
  std::string subject;
  std::string task;
  std::int32_t session = 1;
  std::int32_t run = 0;
  bool operator==(const ParsedRecordingName&) const = default;
};
std::optional<ParsedRecordingName> parse_db_name(std::string_view name);
std::optional<ParsedRecordingName> parse_bdf_name(std::string_view name);

// "--:--", "m:ss" up to 3599 s, else "h:mm:ss".
std::string duration_text(std::optional<double> secs);
// Age of a file modified `elapsed_secs` ago (negative: in the future).
std::string age_text(std::int64_t elapsed_secs);

// Saturating float to integer conversion; NaN gives 0.
std::int64_t clamp_to_i64(double v);

}  // namespace plexa::ui::views::record::parts::logic::naming
