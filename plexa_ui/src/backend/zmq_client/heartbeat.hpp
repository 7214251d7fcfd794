#pragma once
// The heartbeat: every 500 ms the session mirrors the backend's state into AppState, and the
// runtime-context step keeps the connect/disconnect, rotation, firmware and scan bookkeeping.
#include "backend/zmq_client/commands.hpp"
#include "backend/zmq_client/io.hpp"
#include "logging/rate_limit.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace plexa::backend::zmq_client::heartbeat {

struct GrowthSample {
  state::Instant at{};
  std::uint64_t size = 0;
};
struct RecordingGrowth {
  std::string path;
  std::optional<GrowthSample> baseline;
  std::optional<GrowthSample> latest;
};

// How far a write-ahead log holds data: its salts (new each time it starts again from the top) and
// how many frames carry them. SQLite rewrites a log from its start after a checkpoint, so its size
// stops moving while data still arrives, and a write that fails on a full disk still moves its time.
struct WalMark {
  std::uint32_t salt1 = 0, salt2 = 0;
  std::uint64_t frames = 0;
  bool operator==(const WalMark&) const = default;
};
// None when `log` is missing or not a write-ahead log.
std::optional<WalMark> wal_mark(const std::string& log);

// The recording file's and its log's sizes and the log's mark, as last seen: a change means data
// reached them.
struct FileMark {
  std::uint64_t size = 0, log_size = 0;
  std::optional<WalMark> log;
  bool operator==(const FileMark&) const = default;
};
std::optional<FileMark> file_mark(const std::string& file);
struct RecordingProgress {
  std::string path;
  std::optional<FileMark> mark;
  state::Instant since{};  // when `mark` was first seen
};

struct HeartbeatState {
  // When this session came up: a command pressed before it is not this session's and is never sent.
  state::Instant session_began{};
  // The template edits the backend may not hold yet (the backend handle owns them).
  commands::TemplateEdits* edits = nullptr;
  std::optional<std::uint64_t> epoch;
  std::string db_path;
  Generation generation;
  std::uint64_t gen = 1;
  std::set<std::string> warned;
  // New backend warnings: 20 a minute reach the log, the rest as one count per tick.
  logging::RateLimit warning_log{20, std::chrono::minutes(1)};
  io::HeartbeatHealth health;
  RecordingGrowth recording_growth;
  RecordingProgress recording_progress;
  // A current backend warning that says it cannot write (a full disk), as the backend put it.
  std::optional<std::string> write_warning;
  bool bt_scan_sent = false;
  std::optional<state::Instant> bt_scan_requested_at;
  std::uint64_t firmware_devices_rev = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t firmware_targets_rev = std::numeric_limits<std::uint64_t>::max();
  bool firmware_errors_seen = false;
  bool templates_loaded = false;
  bool plugins_loaded = false;
};

// The fixed probe requests of a session (none: never sent).
struct Probes {
  std::string runtime_context;
  std::string recording_info;
  std::optional<std::string> plugins;
  std::optional<std::string> convert_status;
  std::optional<std::string> scan_bt;
  static Probes from_schema(const Json& schema);
};

void handle_runtime_context(const state::StateHandle& st, Link& link, const Json& schema, const Json& ctx,
                            HeartbeatState& hb);

// The growth rate after taking a sample of `file` (size none when it cannot be read).
std::optional<double> measure_growth(RecordingGrowth& g, const std::string& file, std::optional<std::uint64_t> size,
                                     state::Instant now);

// The recording state read from get_recording_info: is_recording, the file, free space and write rate,
// a file removed behind the backend's back, data no longer written, an unanswered start or stop
// settled, and a recording that ended without a stop.
void apply_recording_info(const state::StateHandle& st, const Json& d, HeartbeatState& hb,
                          state::Instant now = state::Clock::now());

// The conversion status the heartbeat read, and what it shows of the last convert_start.
void apply_convert_status_read(const state::StateHandle& st, state::ConvertStatus status, state::Instant now);

// How long `file` has shown the same mark, after taking a sample (none: no mark seen yet).
std::optional<state::Instant::duration> unchanged_for(RecordingProgress& p, const std::string& file,
                                                      std::optional<FileMark> mark, state::Instant now);
// The file is held as no longer written once it has not changed for this long while recording.
inline constexpr auto kWriteStall = std::chrono::seconds(10);
// Whether a backend warning says that it cannot write: a full disk or a failed write.
bool says_cannot_write(std::string_view warning);

// Runs ticks until the session must end; returns why, for the log.
enum class LoopEnd { RuntimeContextTimeout, ChannelDisconnected, Shutdown };
LoopEnd run_loop(const state::StateHandle& st, Link& link, const Json& schema, HeartbeatState& hb,
                 state::Receiver<state::UiCommand>& commands,
                 std::chrono::milliseconds period = std::chrono::milliseconds(500));

namespace bt_scan {
// Reported ages are kept up to two days; the page says "over a day" beyond one.
inline constexpr double kMaxScanAgeSeconds = 2 * 86400.0;
std::vector<state::BtScanDevice> parse_devices(const Json& devices, state::Instant now);
}  // namespace bt_scan

namespace firmware {
std::optional<std::string> model_key(const Json& device);
// An update that got no answer and of which the backend reports nothing for this long is followed no more.
inline constexpr auto kUnansweredUpdateLimit = std::chrono::minutes(5);
void advance_tracks(std::vector<state::FirmwareUpdateTrack>& tracks, const std::map<std::string, std::string>& errors,
                    const std::map<std::string, std::uint8_t>& progress, const Json* devices_info,
                    state::Instant now = state::Clock::now());
void run_step(const state::StateHandle& st, const Json& ctx, HeartbeatState& hb);
}  // namespace firmware

}  // namespace plexa::backend::zmq_client::heartbeat
