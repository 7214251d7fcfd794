#pragma once
// The one application state shared by the GUI thread and every background thread, and the records
// kept inside it. Reach it only through state::read_state / state::write_state (lock.hpp).
#include "state/sample_column.hpp"
#include "state/news.hpp"
#include "state/records.hpp"
#include "state/recording_outcome.hpp"
#include "state/chat.hpp"
#include "state/repaint.hpp"
#include "stream_metadata/stream_metadata.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::io::db::summary {
struct RecordingSummary;
}

namespace plexa::state {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// How a device is connected.
enum class ConnectMode : std::uint8_t { Signal, Impedance, TestSignal };
const char* to_string(ConnectMode mode);

struct QueuedConnect {
  std::string template_name;
  std::string port;
  std::string device_type;
  Instant queued_at{};
  ConnectMode mode = ConnectMode::Signal;
  bool digital_input = false;
};

struct ConnectDispatchError {
  std::string port;
  std::string code;
  std::optional<std::string> message;
};

struct ReleasingMark {
  std::optional<std::string> alias;  // a second port name under which the same device is known
  Instant since{};
};

struct ConnectionState {
  std::optional<std::string> pending_connection;
  std::optional<std::pair<std::string, std::string>> connection_error;  // (port, code)
  std::optional<std::string> connection_error_message;
  std::set<std::string> disconnecting;
  std::map<std::string, Instant> disconnect_started;
  std::set<std::string> stopping_ports;
  std::map<std::string, ReleasingMark> releasing;
  std::optional<QueuedConnect> queued_connect;
  std::optional<ConnectDispatchError> dispatch_error;
  std::optional<Instant> pending_since;
  std::optional<Instant> backend_offline_since;
  bool is_connected = false;
  bool server_acknowledged = false;

  void begin_pending(std::string port);
  void begin_queued_connect(QueuedConnect q);
  void fail_pending_with(std::string code, std::optional<std::string> message);
  std::set<std::string> releasing_ports() const;
};

struct BtScanDevice {
  std::string name;
  Instant last_seen{};
  bool stale = false;
};

struct BtScanState {
  std::vector<BtScanDevice> devices;
  std::optional<std::string> error;
  bool active = false;
  bool scanning = false;
  bool paused = false;
  bool scan_requested = false;
};

struct FirmwareInfo {
  std::string current_version;
  std::string latest_version;
  std::string model;
  std::string source_port;
  bool update_available = false;
};

// Transferring, Restarting, Completed, or VersionMismatch carrying the version the device reported.
struct FirmwareTrackState {
  enum class Kind : std::uint8_t { Transferring, Restarting, Completed, VersionMismatch };
  Kind kind = Kind::Transferring;
  std::string reported;  // VersionMismatch only
  static FirmwareTrackState transferring() { return {Kind::Transferring, {}}; }
  static FirmwareTrackState restarting() { return {Kind::Restarting, {}}; }
  static FirmwareTrackState completed() { return {Kind::Completed, {}}; }
  static FirmwareTrackState version_mismatch(std::string r) { return {Kind::VersionMismatch, std::move(r)}; }
  bool operator==(const FirmwareTrackState&) const = default;
};

struct FirmwareUpdateTrack {
  std::string port;
  std::string source_port;
  std::string current_version;
  std::string target_version;
  FirmwareTrackState state;
  // The update got no answer: followed from then on, until the backend reports progress or an error.
  std::optional<Instant> unanswered_since{};
  bool operator==(const FirmwareUpdateTrack&) const = default;
};

struct FirmwareState {
  std::map<std::string, FirmwareInfo> available;  // by port
  std::map<std::string, std::uint8_t> progress;   // percent 0..100 by port
  std::map<std::string, std::string> errors;      // by port
  std::vector<FirmwareUpdateTrack> tracks;

  // Replaces the published firmware versions (model key -> version text), keeping those that read as
  // three-part versions, and bumps targets_revision (wrapping) only when the kept map differs.
  void set_targets(const std::map<std::string, std::string>& versions);
  // The kept versions as text and as (major, minor, patch); only set_targets writes them.
  const std::map<std::string, std::string>& target_versions() const { return target_versions_; }
  const std::map<std::string, std::array<std::uint64_t, 3>>& targets() const { return targets_; }
  std::uint64_t targets_revision() const { return targets_revision_; }

 private:
  std::map<std::string, std::array<std::uint64_t, 3>> targets_;
  std::map<std::string, std::string> target_versions_;
  std::uint64_t targets_revision_ = 0;
};

struct ConvertStatus {
  std::optional<std::string> current_file;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::uint64_t total_files = 0;
  std::uint64_t completed_files = 0;
  std::uint32_t progress_percent = 0;
  bool running = false;
  bool operator==(const ConvertStatus&) const = default;
};

struct ConvertState {
  std::vector<std::string> formats;
  ConvertStatus status;
  std::optional<std::string> command_error;
  // The last convert_start pressed, and the status it was pressed over (a status that differs shows it ran).
  std::optional<CommandOutcome> start;
  ConvertStatus status_at_start;
};

// One file offered for conversion; held only by the convert view.
enum class ConvertFileKind : std::uint8_t { Database, Bdf, Other };
struct ConvertFileEntry {
  std::string path;
  ConvertFileKind kind = ConvertFileKind::Other;
  std::shared_ptr<const tavrin::io::db::summary::RecordingSummary> summary;  // databases only
};

struct UserPaths {
  std::optional<std::string> log_dir;
  std::optional<std::string> config_dir;
  std::optional<std::string> template_dir;
  std::optional<std::string> app_dir;
  std::optional<std::string> recordings_dir;
  std::optional<std::string> cache_dir;
  bool operator==(const UserPaths&) const = default;
};

struct MarkerEvent {
  std::string text;
  double local_clock = 0.0;
  double onset = 0.0;
  bool operator==(const MarkerEvent&) const = default;
};

inline constexpr std::size_t kMarkerTimelineCap = 100'000;

struct MarkerState {
  std::vector<MarkerEvent> window_events;  // the last 300 s
  std::vector<MarkerEvent> timeline;       // at most kMarkerTimelineCap
  std::optional<std::string> timeline_db_path;
};

using SharedStrings = std::shared_ptr<const std::vector<std::string>>;

// Per-stream sample store.
struct SignalBuffer {
  SharedStrings channel_names = std::make_shared<const std::vector<std::string>>();
  SharedStrings channel_types = std::make_shared<const std::vector<std::string>>();
  SharedStrings channel_units = std::make_shared<const std::vector<std::string>>();
  // Block columns: trimming the oldest samples frees whole blocks instead of moving the rest under
  // the write lock.
  SampleColumn timestamps;
  std::vector<SampleColumn> samples;  // one column per channel, each as long as timestamps
  double sampling_rate = 0.0;
  std::uint64_t total_samples = 0;  // saturating count of samples appended
  std::uint64_t revision = 0;       // raised (wrapping) on every append
};

struct ViewerSourceMode {
  enum class Kind : std::uint8_t { Live, File };
  Kind kind = Kind::Live;
  // File only:
  std::string path;
  std::vector<std::string> stream_keys;
  std::uint64_t review_request_id = 0;

  static ViewerSourceMode live() { return {}; }
  static ViewerSourceMode file(std::string path, std::vector<std::string> keys, std::uint64_t request_id) {
    return {Kind::File, std::move(path), std::move(keys), request_id};
  }
  bool is_live() const { return kind == Kind::Live; }
  bool operator==(const ViewerSourceMode&) const = default;
};

// What the Viewer shows of its one source, the live stream or a recording under review. A switch of
// source empties all of it with clear(), which starts from a default value so that a member added here
// cannot be left behind. Which source it is, and the review's progress, are AppState's (its file-review
// methods below), as is the marker device: a rotation keeps the devices connected and so keeps that port.
struct LiveView {
  std::map<std::string, SignalBuffer> signal_buffers;
  std::map<std::string, std::pair<double, double>> live_history_spans;
  std::map<std::string, std::shared_ptr<const stream_metadata::StreamMetadata>> stream_metadata;
  MarkerState markers;
  std::optional<std::string> db_poller_error;

  void clear() { *this = LiveView{}; }
};

struct AppState {
  AppState();

  LiveView live;

  // Fields that own storage.
  BtScanState bt_scan;
  std::string active_view;
  std::vector<std::string> view_state;
  std::string theme_mode;
  std::string recording_file;
  RecordingOutcome recording_outcome;
  ConvertState convert_state;
  FirmwareState firmware_state;
  ConnectionState connection;
  std::optional<std::string> cvcore_log_path;
  std::optional<Json> command_schema;
  std::map<std::string, std::string> selected_templates;
  // Port -> copy of the template a synthetic source was connected with (the connect view writes it; the
  // information window and the assistant's context read it).
  std::map<std::string, Json> connect_configs;
  std::optional<std::string> live_db_path;
  ViewerSourceMode viewer_source_mode;
  std::optional<std::string> marker_device_port;
  std::optional<std::string> file_review_error;
  std::optional<std::string> viewer_notice;
  UserPaths user_paths;
  std::optional<std::string> ui_command_error;
  std::optional<std::string> latest_version;
  std::string desktop_version;  // the running desktop version as reported; empty at start
  std::optional<RepaintHandle> repaint_ctx;
  std::shared_ptr<const std::vector<news::BlogPost>> blog_posts;
  news::FetchStatus blog_fetch_status = news::FetchStatus::Idle;
  chat::ChatState chat_state;

  // Plain values.
  std::optional<std::uint64_t> recording_free_bytes;
  std::optional<double> recording_bytes_per_sec;
  bool convert_view_active = false;
  bool apps_view_active = false;
  // A plug-in list reply arrived (an empty list included), so the apps page stops waiting.
  bool plugins_received = false;
  std::optional<std::string> heartbeat_degraded;  // name of the first stalled heartbeat probe
  bool is_recording = false;
  bool development = false;
  bool debug_mode = false;
  bool file_review_loading = false;

  // Replaces all_templates and bumps templates_rev only when the map's contents differ.
  void set_all_templates(std::map<std::string, Json> templates);
  // Stores devices_info and bumps devices_info_rev only when the value differs.
  void set_devices_info(const Json& value);
  // Replaces lsl_streams (the list as the backend sent it).
  void set_lsl_streams(std::vector<Json> streams);
  // Replaces plugins and bumps plugins_rev only when the list differs element by element.
  void set_plugins(std::vector<Json> list);

  // Each raw value with its typed records and revision; only the setters above write them.
  const Json& devices_info() const { return devices_info_.raw; }
  const records::DeviceRecords& device_records() const { return devices_info_.records; }
  std::uint64_t devices_info_rev() const { return devices_info_.rev; }
  const std::map<std::string, Json>& all_templates() const { return templates_.raw; }
  const records::TemplateRecords& template_records() const { return templates_.records; }
  std::uint64_t templates_rev() const { return templates_.rev; }
  const std::vector<Json>& lsl_streams() const { return lsl_streams_.raw; }
  const std::vector<records::LslStream>& lsl_stream_records() const { return lsl_streams_.records; }
  const std::vector<Json>& plugins() const { return plugins_.raw; }
  const std::vector<records::PluginRecord>& plugin_records() const { return plugins_.records; }
  std::uint64_t plugins_rev() const { return plugins_.rev; }

  // The viewer's switches of source. Each empties the live view first, so nothing of the source left
  // behind survives the switch.
  // Back to the live stream, with an optional notice (the session's reset gives none).
  void show_live(std::optional<std::string> notice);
  // A recording is opened for review under request id `request_id`; `notice` says it is loading.
  void begin_file_review(std::string path, std::uint64_t request_id, std::string notice);
  // The recording under review is shown: its buffers, its markers and the streams they fill.
  void show_file_review(std::map<std::string, SignalBuffer> buffers, std::vector<MarkerEvent> timeline,
                        std::vector<std::string> stream_keys, std::string notice);
  // The review could not be shown: the view stays on the file, empty, with the reason.
  void fail_file_review(std::string error);
  // The review was not begun (live devices are listed): the live view is kept, the reason shown.
  void refuse_file_review(std::string error);

  // Asks the GUI for a frame when the repaint handle is known.
  void request_repaint() const;

 private:
  // What every switch of source resets: the live view, the marker device, the review's progress and the
  // notice; a recording under review also drops the live devices' information.
  struct SourceSwitch {
    bool review = false;
    bool loading = false;
    std::optional<std::string> error = std::nullopt;
    std::optional<std::string> notice = std::nullopt;
  };
  void switch_source(SourceSwitch to);

  // A raw value as the backend sent it, its typed reading and the revision that counts its changes: one
  // member, so a writer cannot change the raw value and leave the records behind.
  template <class Raw, class Records>
  struct Recorded {
    Raw raw{};
    Records records{};
    std::uint64_t rev = 0;
  };
  Recorded<Json, records::DeviceRecords> devices_info_;
  Recorded<std::map<std::string, Json>, records::TemplateRecords> templates_;
  Recorded<std::vector<Json>, std::vector<records::LslStream>> lsl_streams_;
  Recorded<std::vector<Json>, std::vector<records::PluginRecord>> plugins_;
};

// "~12 s left", "~3 min left", "~1 h 31 min left".
std::string humanize_eta(double seconds);

// The free space of the recording's disk as every view shows it: whole KB below 1 MiB, whole MB below
// 1 GiB, else GB to one decimal ("512 KB", "600 MB", "3.0 GB").
std::string free_space_text(std::uint64_t free_bytes);
// Seconds left as shown: rounded to a step of 300 s from an hour, 60 s from 10 min, 30 s from 90 s,
// else 15 s (halves away from zero); NaN and negatives count as 0.
double rounded_eta_secs(double secs);

}  // namespace plexa::state
