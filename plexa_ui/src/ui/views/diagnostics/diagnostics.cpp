/*
 * Renders the application state as a text report, shows it in a Diagnostics window, draws a
 * one-line status footer and exports the report together with the log files. The window and the
 * export both take their text from render_snapshot, which needs the state read-locked by its
 * caller. An export runs as a background job: start_export builds the report and starts
 * run_export, and take_outcome, called on each frame of the window, turns the finished result into
 * the status message. The backend port comes from a small cache that is refilled on its own
 * thread.
 */
#include "ui/views/diagnostics/diagnostics.hpp"

#include "backend/zmq_client/discovery.hpp"
#include "logging/export.hpp"
#include "logging/logging.hpp"
#include "paths/paths.hpp"
#include "platform/opener.hpp"
#include "platform/thread.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/fonts.hpp"
#include "util/json_field.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <imgui.h>
#include <imgui_stdlib.h>

namespace plexa::ui::views::diagnostics {

namespace {

constexpr const char* kTarget = "plexa_ui::ui::views::diagnostics";
constexpr const char* kDash = "\u2014";

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the three-byte "─" counts
// as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Report {
  std::string text = "Corvana Plexa diagnostics\n";
  void section(std::string_view name) {
    // "─── Backend " is 12 characters, so 38 dashes are added to reach 50. Measured in bytes, the
    // line would come out shorter, as each dash would count three times. A name too long for 50 is
    // kept whole.
    std::string line = "\u2500\u2500\u2500 " + std::string(name) + " ";
    while (char_count(line) < 50) line += "\u2500";
    text += line + "\n";
  }
  void value(std::string_view label, std::string_view v) {
    // The label and its colon are padded to 25 columns after two spaces, which lines the values
    // up. A label needs at most 23 characters to keep a gap before its value.
    text += fmt::format("  {:<25}{}\n", std::string(label) + ":", v);
  }
  void nested(std::string_view line) { text += fmt::format("    {}\n", line); }
};

std::string opt(const std::optional<std::string>& v) { return v ? *v : kDash; }
const char* yes_no(bool v) { return v ? "true" : "false"; }

}  // namespace

namespace {

// None when there is no discovery data, the field is missing, or it is negative or not a whole
// number.
std::optional<std::uint64_t> read_socket_port() {
  auto utils = backend::zmq_client::discovery::get_utils_dict();
  if (!utils || !utils->is_object()) return std::nullopt;
  auto it = utils->find("socket_port");
  if (it == utils->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The mutex guards all the other fields. read_at is none until the first attempt ends; reading is
// true while a reader thread is under way, which keeps a second one from starting.
struct PortCache {
  std::mutex mutex;
  std::optional<state::Instant> read_at;
  std::optional<std::uint64_t> port;
  bool reading = false;
};

}  // namespace

// Never waits for the file: the first call normally returns none, and a later call returns the
// port once the reader has stored it. An answer is reused for one second.
std::optional<std::uint64_t> cached_socket_port() {
  static PortCache* cache = new PortCache;  // the reader thread may outlive static destruction
  auto now = state::Clock::now();
  std::lock_guard lock(cache->mutex);
  // A read_at later than now counts as stale; without that test its negative age would pass as
  // under one second.
  bool fresh = cache->read_at && !(now < *cache->read_at) && now - *cache->read_at < std::chrono::seconds(1);
  if (fresh || cache->reading) return cache->port;
  // The file is read off the calling (GUI) thread; callers see the last answer until it is in.
  cache->reading = true;
  auto started = platform::spawn_named("cv.utils-port", [] {
    // Read before the lock is taken, so a slow file does not hold up callers waiting for the
    // mutex.
    auto port = read_socket_port();
    std::lock_guard lock(cache->mutex);
    cache->port = port;
    cache->read_at = state::Clock::now();
    cache->reading = false;
  });
  if (!started) {
    // If reading stayed true, no later call would try again. Stamping read_at spaces the attempts
    // a second apart, and the earlier port is kept.
    cache->reading = false;
    cache->read_at = now;
  }
  return cache->port;
}

// Builds the report section by section from st, the given port and the log folders. Missing values
// show as a dash, so each label is present whatever the state holds.
std::string render_snapshot(const state::AppState& st, std::optional<std::uint64_t> port, state::Instant now) {
  Report r;
  r.section("Backend");
  r.value("socket port", port ? std::to_string(*port) : kDash);
  r.value("is_connected", yes_no(st.connection.is_connected));
  r.value("heartbeat_degraded", opt(st.heartbeat_degraded));
  if (st.connection.backend_offline_since) {
    // Held at zero when the recorded moment lies after now, so the age is not shown as negative;
    // 12.34 s reads "12.3 s ago".
    double secs = now < *st.connection.backend_offline_since
                      ? 0.0
                      : std::chrono::duration<double>(now - *st.connection.backend_offline_since).count();
    r.value("backend_offline_since", fmt::format("{:.1f} s ago", secs));
  } else {
    r.value("backend_offline_since", kDash);
  }
  r.value("ui_command_error", opt(st.ui_command_error));
  r.value("debug_mode", st.debug_mode ? "on" : "off");

  r.section("Database");
  r.value("live_db_path", opt(st.live_db_path));
  r.value("db_poller_error", opt(st.live.db_poller_error));
  r.value("signal_buffers", fmt::format("{} device(s)", st.live.signal_buffers.size()));
  for (const auto& [key, buf] : st.live.signal_buffers) {
    // The sample count is taken from the timestamps, the channel count from the outer size of
    // samples. The rate is rounded to whole Hz: 249.6 shows as 250.
    r.nested(fmt::format("{}: {} samples ({} channels, {} Hz)", key, buf.timestamps.size(), buf.samples.size(),
                         static_cast<long long>(std::llround(buf.sampling_rate))));
  }
  r.value("live_history_spans", fmt::format("{} entries", st.live.live_history_spans.size()));

  r.section("Devices");
  r.value("devices_info_rev", std::to_string(st.devices_info_rev()));
  // Device information that is not a JSON object is reported as 0 devices, with no lines beneath.
  const bool is_obj = st.devices_info().is_object();
  r.value("visible devices", std::to_string(is_obj ? st.devices_info().size() : 0));
  if (is_obj) {
    for (const auto& [key, member] : st.devices_info().items()) {
      // The backend names the model "model"; "device_model" wins when a backend sends it.
      std::string model = util::json_text(member, "device_model")
                              .or_else([&] { return util::json_text(member, "model"); })
                              .value_or("?");
      bool connected = false;
      if (member.is_object()) {
        // A missing or non-boolean is_connected reads as false; the type is tested first because
        // get<bool> throws on another type.
        auto c = member.find("is_connected");
        connected = c != member.end() && c->is_boolean() && c->get<bool>();
      }
      r.nested(fmt::format("{} [{}] connected={}", key, model, yes_no(connected)));
    }
  }
  r.value("pending_connection", opt(st.connection.pending_connection));
  r.value("disconnecting", fmt::format("{} port(s)", st.connection.disconnecting.size()));
  r.value("connection_error", st.connection.connection_error ? st.connection.connection_error->first + ": " +
                                                                   st.connection.connection_error->second
                                                             : std::string(kDash));

  r.section("Markers");
  // The cap here and the 300 s below are fixed text, not read from the marker store, so they have
  // to be changed by hand along with the limits.
  r.value("timeline", fmt::format("{} events (cap 100 000)", st.live.markers.timeline.size()));
  r.value("window_events", fmt::format("{} events (\u2264 300 s)", st.live.markers.window_events.size()));
  r.value("timeline_db_path", opt(st.live.markers.timeline_db_path));
  r.value("marker_device_port", opt(st.marker_device_port));

  r.section("Plugins");
  r.value("loaded", std::to_string(st.plugins().size()));

  r.section("Logs");
  auto dir = paths::log_dir();
  r.value("directory", paths::to_lossy_string(dir));
  r.value("gui", paths::to_lossy_string(logging::current_log_file()));
  // The backend writes its own logs beside its discovery file, not into our log directory.
  auto backend_dir = backend::zmq_client::discovery::backend_files_dir();
  // The file names are simply joined to the folder; a path listed here does not mean that the file
  // exists.
  r.value("backend", backend_dir ? paths::to_lossy_string(*backend_dir / "backend.log") : std::string(kDash));
  r.value("launcher", backend_dir ? paths::to_lossy_string(*backend_dir / "launcher.log") : std::string(kDash));
  r.value("cvcore", opt(st.cvcore_log_path));

  r.section("UI");
  // PLEXA_VERSION has to be a string literal macro, as it is joined to "v" at compile time.
  r.value("build", "v" PLEXA_VERSION);
  r.value("development", yes_no(st.development));
  return r.text;
}

// A set offline time outranks is_connected, and a degraded heartbeat counts only while connected:
// connected, offline time set and degraded gives "offline".
FooterStatus footer_status(bool is_connected, bool offline_since_set, bool heartbeat_degraded) {
  bool connected = is_connected && !offline_since_set;
  if (connected && heartbeat_degraded) return {"degraded", theme::Color32::rgb(239, 159, 39)};
  if (connected) return {"ok", theme::Color32::rgb(93, 202, 165)};
  return {"offline", theme::Color32::rgb(220, 60, 60)};
}

std::string footer_text(std::optional<std::uint64_t> port, std::string_view status, std::size_t devices, bool recording,
                        bool debug_logging) {
  constexpr const char* sep = "  \u00B7  ";
  // With port 5555, status "ok", two devices and no recording the line starts "port 5555  ·  ok  ·
  // 2 device(s)  ·  rec —" and ends with the version, plus the debug note when logging is on.
  return fmt::format("{}{}{}{}{} device(s){}rec {}{}v{}{}", port ? fmt::format("port {}", *port) : "port \u2014", sep,
                     status, sep, devices, sep, recording ? "\u25CF" : "\u2014", sep, PLEXA_VERSION,
                     debug_logging ? "  \u00B7  debug logging ON" : "");
}

// Draws the strip and returns true on the frame it is clicked. The invisible button takes up the
// space and the click; everything visible is painted over it through the draw list, which does not
// move the layout cursor.
bool render_footer(const theme::Theme& theme, const FooterStatus& status, std::optional<std::uint64_t> port,
                   std::size_t devices, bool recording, bool debug_logging) {
  float w = ImGui::GetContentRegionAvail().x;
  // Taken before the button, which moves the cursor on to the next line.
  ImVec2 p = ImGui::GetCursorScreenPos();
  // ImGui asserts on a zero-sized button, so the width is at least 1.
  bool clicked = ImGui::InvisibleButton("##diagnostics_footer", ImVec2(std::max(w, 1.f), 18.f));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Open diagnostics");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 q(p.x + w, p.y + 18.f);
  dl->AddRectFilled(p, q, theme.strip_bg.u32());
  float cy = p.y + 9.f;
  dl->AddCircleFilled(ImVec2(p.x + 12.f, cy), 5.f, status.colour.u32());
  std::string text = footer_text(port, status.word, devices, recording, debug_logging);
  ImFont* mono = fonts::get(fonts::Family::Monospace, 11);
  ImVec2 ts = mono->CalcTextSizeA(11, FLT_MAX, 0.f, text.c_str());
  // Centred on the strip and rounded to whole pixels to keep the text sharp: from a top of 0, text
  // 11 high starts at 9 - 5.5 = 3.5, rounded to 4.
  dl->AddText(mono, 11, ImVec2(p.x + 25.f, std::round(cy - ts.y / 2)), theme.text.u32(), text.c_str());
  ImFont* prop = fonts::get(fonts::Family::Proportional, 10);
  const char* hint = "click for details";
  ImVec2 hs = prop->CalcTextSizeA(10, FLT_MAX, 0.f, hint);
  dl->AddText(prop, 10, ImVec2(q.x - 10.f - hs.x, std::round(cy - hs.y / 2)), theme.text_muted.u32(), hint);
  return clicked;
}

// Runs on the export job's thread, since the file dialog lasts as long as the user takes. It works
// only from its two arguments and the log folders, not from the application state.
ExportOutcome run_export(const std::string& default_name, const std::string& report) {
  // Stays Cancelled unless a branch below replaces it, which covers a dialog closed without a
  // choice.
  ExportOutcome outcome{ExportOutcome::Cancelled{}};
  auto chosen = platform::save_file_dialog({"Export Corvana Plexa logs", default_name, "Zip archive", "zip"});
  std::optional<std::filesystem::path> dest;
  if (!chosen) {
    // Not a cancel: the user has to learn why nothing happened.
    logging::warn(kTarget, "diagnostics: no file dialog is available: {}", chosen.error());
    outcome.value = ExportOutcome::Failed{"no file dialog is available (" + chosen.error() + ")"};
  } else {
    dest = *chosen;
  }
  if (dest) {
    // Log lines still buffered must reach the files before these are packed.
    logging::flush();
    std::vector<std::filesystem::path> dirs{paths::log_dir()};
    // The backend's logs lie in another folder, which is added only when it is known.
    if (auto b = backend::zmq_client::discovery::backend_files_dir()) dirs.push_back(*b);
    auto written = logging::export_logs(*dest, report, dirs);
    if (written) {
      logging::info(kTarget, "diagnostics: exported {} files to {}", *written, paths::to_lossy_string(*dest));
      outcome.value = ExportOutcome::Saved{*dest, *written};
    } else {
      logging::warn(kTarget, "diagnostics: log export to {} failed: {}", paths::to_lossy_string(*dest),
                    written.error());
      outcome.value = ExportOutcome::Failed{written.error()};
    }
  }
  return outcome;
}

// Does nothing until the job has finished. An error of the job itself and a failed export both end
// as "Export failed", while a cancel only clears the prompt. last_export_path changes only on
// success, so the button for an earlier archive survives a later cancel or failure.
void DiagnosticsModal::take_outcome() {
  auto taken = export_job.take();
  if (!taken) return;
  if (!taken->has_value()) {
    status_message = "Export failed: " + taken->error();
    return;
  }
  ExportOutcome* outcome = &**taken;
  if (std::holds_alternative<ExportOutcome::Cancelled>(outcome->value)) {
    status_message.reset();
  } else if (auto* saved = std::get_if<ExportOutcome::Saved>(&outcome->value)) {
    status_message = fmt::format("Saved {} files to {}", saved->entries, paths::to_lossy_string(saved->path));
    last_export_path = saved->path;
  } else if (auto* failed = std::get_if<ExportOutcome::Failed>(&outcome->value)) {
    status_message = "Export failed: " + failed->error;
  }
}

void DiagnosticsModal::start_export(platform::Shell& shell, const backend::Backend& backend) {
  std::string report;
  {
    // The port is fetched before the state lock is taken, so the cache mutex and the state lock
    // are not held together.
    auto port = cached_socket_port();
    auto st = state::read_state(backend.state);
    report = render_snapshot(*st, port);
  }
  std::string name = logging::default_archive_name(std::chrono::system_clock::now());
  // Name and report are captured by copy: the job outlives this call and must not refer to its
  // locals.
  auto started = export_job.start(
      "cv.log-export", [name, report] { return run_export(name, report); }, shell.repaint_handle());
  if (!started) {
    logging::warn(kTarget, "diagnostics: log export thread spawn failed: {}", started.error());
    status_message = "Export failed: " + started.error();
    return;
  }
  // Stands until take_outcome replaces or clears it.
  status_message = "Choose where to save\u2026";
}

// Each frame refreshes the snapshot if it is due, collects a finished export, copies what it needs
// from the state and then draws. The references are changed in place: open by the window's close
// button, the footer flag by its checkbox and the variant by the combo.
void DiagnosticsModal::show(const FrameContext& ctx, bool& open, bool& show_diagnostics_footer,
                            theme::LightVariant& light_variant) {
  platform::Shell& shell = ctx.shell;
  const theme::Theme& theme = ctx.theme;
  const backend::Backend& backend = ctx.backend;
  auto now = state::Clock::now();
  // With no last_refresh the snapshot is rebuilt at once, which is how "Refresh now" works: it
  // clears the time and the next frame does the rest.
  if (!last_refresh || (now >= *last_refresh && now - *last_refresh >= std::chrono::seconds(1))) {
    auto port = cached_socket_port();
    {
      auto st = state::read_state(backend.state);
      snapshot_text = render_snapshot(*st, port, now);
    }
    last_refresh = now;
  }
  // Asks for another frame even without input, so the ages in the snapshot move on and a port read
  // in the background shows up.
  shell.request_repaint_after(std::chrono::seconds(1));
  take_outcome();

  bool debug_available = false;
  bool debug_mode = false;
  std::optional<std::string> cvcore_path;
  {
    // Copied out in a short block so that the state is not locked while drawing.
    auto st = state::read_state(backend.state);
    if (st->connection.is_connected && st->command_schema && st->command_schema->is_object()) {
      // The toggle is offered only if the connected backend's schema has a non-null entry for this
      // command.
      auto it = st->command_schema->find("set_debug_mode");
      debug_available = it != st->command_schema->end() && !it->is_null();
    }
    debug_mode = debug_available && st->debug_mode;
    cvcore_path = st->cvcore_log_path;
  }

  ImGui::SetNextWindowSize(ImVec2(560, 480), ImGuiCond_FirstUseEver);
  if (!ImGui::Begin("Diagnostics", &open)) {
    // ImGui requires End even when Begin returns false, as for a collapsed window. The refresh and
    // the export result have been dealt with by then.
    ImGui::End();
    return;
  }
  // One line within the window: a path the backend names may be of any length.
  auto muted_small = [&](const std::string& text, float leave = 0.f) {
    fonts::Scope f(fonts::Family::Proportional, 11);
    ImGui::PushStyleColor(ImGuiCol_Text, theme.text_muted.vec4());
    // leave keeps room for what follows on the same line; the floor of 1 keeps the width positive
    // in a very narrow window.
    components::fit_text(text, std::max(1.f, ImGui::GetContentRegionAvail().x - leave));
    ImGui::PopStyleColor();
  };
  if (ImGui::Button("Copy to clipboard")) shell.set_clipboard(snapshot_text);
  ImGui::SameLine();
  if (ImGui::Button("Refresh now")) last_refresh.reset();
  ImGui::SameLine();
  muted_small("refreshes every 1 s");

  ImGui::Checkbox("Show diagnostics footer in window", &show_diagnostics_footer);

  if (!debug_available) {
    bool off = false;
    ImGui::BeginDisabled();
    // Tied to a throwaway variable, so the box shows as off whatever the state says.
    ImGui::Checkbox("Debug logging (support)", &off);
    ImGui::EndDisabled();
    // ImGui does not report a disabled item as hovered without this flag, and the tooltip would be
    // lost just when it explains why.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("Needs a connected backend that supports debug mode.");
    }
  } else {
    bool v = debug_mode;
    // The click changes only the local copy and sends a command. The next frame reads the state
    // again, so the box shows the new setting once the state has it.
    if (ImGui::Checkbox("Debug logging (support)", &v)) {
      backend.send_ui_command("debug logging toggle", state::UiCommand::SetDebugMode{v});
    }
    if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip(
          "Writes Corvana Core logs (cvcore.log) and records the backend log at DEBUG. Stays on across restarts until "
          "switched off.");
    }
    if (debug_mode && cvcore_path) {
      ImGui::SameLine();
      muted_small("CV_CORE \u2192 " + *cvcore_path);
    }
  }

  // One export at a time: the button stays disabled while the job runs.
  ImGui::BeginDisabled(export_job.running());
  if (ImGui::Button("Export logs\u2026")) start_export(shell, backend);
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Zip all log files and this snapshot for a support request. Recordings are not included.");
  }
  if (status_message) {
    ImGui::SameLine();
    // Room for the button beside it.
    const bool reveal = last_export_path && last_export_path->has_parent_path();
    // With a button to follow, its label width plus three item spacings is left free; otherwise
    // the message may use the whole line.
    muted_small(*status_message,
                reveal ? ImGui::CalcTextSize("Show in folder").x + 3 * ImGui::GetStyle().ItemSpacing.x : 0.f);
  }
  if (last_export_path && last_export_path->has_parent_path()) {
    ImGui::SameLine();
    if (ImGui::SmallButton("Show in folder")) platform::reveal_in_file_manager(last_export_path->parent_path());
  }

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Light scheme (dev):");
  ImGui::SameLine();
  const char* names[] = {"Deep teal", "Gray"};
  // A variant other than Crisp2 is shown as index 0. The order of names must match this mapping
  // and the one in the loop below.
  int current = light_variant == theme::LightVariant::Crisp2 ? 1 : 0;
  ImGui::SetNextItemWidth(120);
  if (ImGui::BeginCombo("##light_scheme", names[current])) {
    for (int i = 0; i < 2; ++i) {
      if (ImGui::Selectable(names[i], i == current)) {
        light_variant = i == 1 ? theme::LightVariant::Crisp2 : theme::LightVariant::Crisp4;
      }
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  muted_small("Ctrl+Shift+T cycles \u00B7 applies in light mode");

  ImGui::Separator();
  {
    fonts::Scope f(fonts::Family::Monospace, 14);
    // Read-only, yet the text can still be selected and copied. The width -FLT_MIN stretches the
    // box to the right edge; its height is 28 text lines of the monospace font set above.
    ImGui::InputTextMultiline("##snapshot", &snapshot_text, ImVec2(-FLT_MIN, ImGui::GetTextLineHeight() * 28),
                              ImGuiInputTextFlags_ReadOnly);
  }
  ImGui::End();
}

}  // namespace plexa::ui::views::diagnostics
