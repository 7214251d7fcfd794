#pragma once
// What the Record view shows about the sources and the running recording, as plain values.
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::record::parts::logic::status {

enum class SourceKind : std::uint8_t { Bt = 0, Lsl = 1, Syn = 2 };
enum class SourceStatus : std::uint8_t { Streaming = 0, Reconnecting = 1, Lost = 2 };
const char* kind_label(SourceKind k);      // "BT", "LSL", "SYN"
const char* status_label(SourceStatus s);  // "Streaming", "Reconnecting", "Lost"

struct SourceRow {
  std::string name;
  std::string modality;
  std::optional<std::string> montage;
  std::uint64_t channels = 0;
  double srate = 0.0;
  SourceKind kind = SourceKind::Bt;
  SourceStatus status = SourceStatus::Streaming;
  bool operator==(const SourceRow&) const = default;
};

// The source's own transport: an LSL stream, a synthetic generator, else a Bluetooth device.
SourceKind source_kind(const state::records::DeviceRecord& device);
SourceKind source_kind(const nlohmann::json& record);
SourceStatus source_status(const nlohmann::json& record);
// One row per device but the marker stream (its key), sorted stably by name (bytewise).
std::vector<SourceRow> build_source_rows(const state::records::DeviceRecords& devices,
                                         const std::optional<std::string>& marker);
std::vector<SourceRow> build_source_rows(const nlohmann::json& devices_info);

struct LiveSummary {
  std::size_t sources = 0;
  std::uint64_t channels = 0;
  std::string montages;  // "<name>: <montage>, ..."
  bool operator==(const LiveSummary&) const = default;
};
LiveSummary live_summary(const std::vector<SourceRow>& rows);
// "{name} · {modality} · {ch} ch · {hz} Hz[ · montage]"
std::string row_text(const SourceRow& row);

std::string elapsed_text(std::optional<std::int64_t> whole_secs);
// `waiting_start`: a start (true) or stop (false) the buttons wait for.
std::string header_text(bool recording, std::size_t live_sources, std::string_view elapsed,
                        std::optional<bool> waiting_start = std::nullopt);

// "Disk: 3.0 GB free[ · ~25 min left]" and how urgent it is.
enum class DiskLevel : std::uint8_t { Normal, Warning, Error };
struct DiskLine {
  std::string text;
  DiskLevel level = DiskLevel::Normal;
  bool operator==(const DiskLine&) const = default;
};
// The figures are state::free_space_text and state::rounded_eta_secs, as on the disk banner.
DiskLine disk_line(std::uint64_t free_bytes, std::optional<double> write_rate);

// What the Record view tells about the last start or stop and the recording, one text a line: the
// verdict on the command that belongs on the card shown (stop while recording, else start), a command
// whose outcome is not known yet, a link lost while recording, data no longer written (while
// recording) or an interrupted recording (after it), then the lost file.
std::vector<std::string> problem_lines(const state::RecordingOutcome& outcome, bool recording);
// A start or stop that got no answer and is not settled yet: that none came and what is awaited.
std::string unanswered_line(bool start, std::string_view words);
// From the press until the answer: "Starting the recording…" / "Stopping the recording…".
std::string progress_line(bool start);

// The recording's file name for the status lines; the subject part is masked there.
std::string recording_file_label(std::string_view recording_file);
std::string masked_file_label(std::string_view file_name);

struct ViewStateInput {
  bool recording = false;
  std::string recording_file;
  std::string subject, session, task, run;  // as typed
  LiveSummary live;
};
std::vector<std::string> view_state_lines(const ViewStateInput& in);

}  // namespace plexa::ui::views::record::parts::logic::status
