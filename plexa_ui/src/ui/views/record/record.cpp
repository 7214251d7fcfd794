#include "ui/views/record/record.hpp"

#include "backend/zmq_client/commands.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/colors.hpp"

#include "logging/log.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/layout.hpp"
#include "ui/views/record/parts/layout/left_column.hpp"
#include "ui/views/record/parts/layout/recent.hpp"
#include "ui/views/record/state.hpp"
#include "util/json_field.hpp"
#include "util/text.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::record {

std::function<Clock::time_point()>& clock_source() {
  static std::function<Clock::time_point()> fn = [] { return Clock::now(); };
  return fn;
}

namespace nm = parts::logic::naming;
namespace st = parts::logic::status;
namespace rc = parts::logic::recent;
using namespace std::chrono_literals;

namespace {

std::string trimmed(const std::string& s) { return std::string(util::trim(s)); }

void validate(RecordUiState& s, const prefs::RecordForm& form) {
  auto& v = s.validation;
  std::string dir = trimmed(form.directory), ses = trimmed(form.session), sub = trimmed(form.subject);
  if (v.dir_key != dir) {
    v.dir_key = dir;
    v.dir = nm::check_directory(dir);
  }
  if (v.session_key != ses) {
    v.session_key = ses;
    v.session_error = nm::validate_numeric_id(ses, "Session");
  }
  if (v.subject_key != sub) {
    v.subject_key = sub;
    v.subject_error = nm::validate_numeric_id(sub, "Subject");
  }
}

// One press, one command: a press is held here until the link has taken the command up; from then on
// the shared outcome holds the buttons while the command may still take effect. A press no session of
// its own took is taken up too, as a command that was not sent, and says so.
void settle_pending(RecordUiState& s, const state::RecordingOutcome& o, bool recording, Clock::time_point now) {
  if (!s.pending) return;
  const auto& p = *s.pending;
  const bool taken = o.sent != p.sent_before;
  if (taken || recording == p.start || now < p.since) s.pending.reset();
}

// The start or stop the buttons wait for: a press not taken up yet, or a command that may still take
// effect (true for a start).
std::optional<bool> waiting_for(const RecordUiState& s, const state::RecordingOutcome& o) {
  if (s.pending) return s.pending->start;
  if (o.holds()) return o.last->start;
  return std::nullopt;
}

// What the page reads of the shared state in a frame, in one short read.
struct Shared {
  bool connected = false, recording = false;
  std::string recording_file;
  std::optional<std::uint64_t> disk_free;
  std::optional<double> write_rate;
  std::size_t timeline = 0;
  state::RecordingOutcome outcome;
  std::string default_task;  // the start request's task when the form leaves it out
  // What the recording itself says, when the live reads tail its file: the seconds between its first
  // and its newest sample stamps, and the markers in it.
  std::optional<double> recorded_secs;
  std::optional<std::size_t> recorded_markers;
};

// The recording's own account, read from the file being recorded (the live poller reads it from its
// start): none when the live reads are of another file, so the view's clock stands in.
void read_recording(const state::AppState& g, Shared& out) {
  if (!g.is_recording || g.recording_file.empty() || !g.viewer_source_mode.is_live() ||
      g.live_db_path != g.recording_file)
    return;
  std::optional<double> first, newest;
  for (const auto& [key, span] : g.live.live_history_spans) {
    if (!std::isfinite(span.first) || !std::isfinite(span.second)) continue;
    first = first ? std::min(*first, span.first) : span.first;
    newest = newest ? std::max(*newest, span.second) : span.second;
  }
  if (first && newest && *newest >= *first) out.recorded_secs = *newest - *first;
  if (g.live.markers.timeline_db_path == g.recording_file) out.recorded_markers = g.live.markers.timeline.size();
}

std::string schema_task(const std::optional<nlohmann::json>& schema) {
  if (!schema || !schema->is_object()) return {};
  auto t = schema->find("start_recording");
  if (t == schema->end() || !t->is_object()) return {};
  return util::json_text(*t, "task").value_or(std::string());
}

// Re-entry after a pause republishes the lines and rescans; true when a scan is due.
bool note_frame(RecordUiState& s, Clock::time_point now) {
  bool force_scan = false;
  if (!s.last_frame || (now >= *s.last_frame && now - *s.last_frame > 800ms)) {
    s.view_key.reset();
    force_scan = true;
  }
  s.last_frame = now;
  return force_scan;
}

Shared read_shared(const FrameContext& ctx, RecordUiState& s) {
  Shared out;
  auto g = ctx.read_state();
  if (!s.sources || s.sources->first != g->devices_info_rev()) {
    const auto marker =
        backend::zmq_client::markers::resolve_marker_device_id(g->devices_info(), g->marker_device_port);
    s.sources = std::make_pair(g->devices_info_rev(), st::build_source_rows(g->device_records(), marker));
  }
  out.connected = g->connection.is_connected;
  out.recording = g->is_recording;
  out.recording_file = g->recording_file;
  out.disk_free = g->recording_free_bytes;
  out.write_rate = g->recording_bytes_per_sec;
  out.timeline = g->live.markers.timeline.size();
  out.outcome = g->recording_outcome;
  out.default_task = schema_task(g->command_schema);
  read_recording(*g, out);
  return out;
}

void publish_view_state(const FrameContext& ctx, const prefs::RecordForm& form, RecordUiState& s, const Shared& sh,
                        const st::LiveSummary& live) {
  RecordViewStateKey key{sh.recording,
                         sh.recording_file,
                         !util::trim(form.subject).empty(),
                         trimmed(form.session),
                         trimmed(form.task),
                         trimmed(form.run),
                         live};
  if (s.view_key == key) return;
  ctx.backend.set_view_state(
      st::view_state_lines({sh.recording, sh.recording_file, form.subject, form.session, form.task, form.run, live}));
  s.view_key = key;
}

// A recording that begins sets the clock and the marker count; one that ends rescans. Which recording
// it is comes from the reads, not from the frames that happened to see it: one that went on while the
// link was down keeps its clock, however the frames fell.
void follow_recording(RecordUiState& s, const Shared& sh, Clock::time_point now, bool& force_scan) {
  if (sh.recording) {
    if (!s.timed || s.timed->begun != sh.outcome.begun) {
      s.timed = TimedRecording{sh.outcome.begun, now};
      s.marker_baseline = sh.timeline;
      logging::debug("plexa_ui::ui::views::record", "recording clock starts");
    } else if (!s.recording_start) {
      logging::debug("plexa_ui::ui::views::record", "recording clock goes on: the same recording is back");
    }
    s.recording_start = s.timed->start;
  } else if (s.was_recording) {
    s.recording_start.reset();
    logging::debug("plexa_ui::ui::views::record", "recording clock stops ({})",
                   sh.outcome.link_lost ? "the link is lost" : "the recording ended");
    force_scan = true;
  }
  s.was_recording = sh.recording;
  settle_pending(s, sh.outcome, sh.recording, now);
}

void scan_recents(const FrameContext& ctx, RecordUiState& s, const std::string& root, bool force_scan,
                  Clock::time_point now) {
  auto repaint = ctx.shell.repaint_handle();
  auto step = s.scan.step(
      root, force_scan, now, s.recents, [repaint](std::string r, data::RecentsSlot slot, std::uint64_t gen) {
        return rc::start_on_pool(std::move(r), std::move(slot), gen, [repaint] { repaint.request_repaint(); });
      });
  if (step.repaint_after) ctx.shell.request_repaint_after(*step.repaint_after);
  if (step.took_result) {
    // Names are masked as on the status lines: the log may leave the machine.
    logging::debug("plexa_ui::ui::views::record", "recent recordings: {} listed{}", s.recents.size(),
                   s.recents.empty() ? std::string()
                                     : ", newest " + st::masked_file_label(s.recents.front().file_name) + " (" +
                                           rc::meta_line(s.recents.front().summary, "now") + ")");
  }
}

// The form's checks, the file-name preview and the start rule, as the left column shows them.
parts::layout::LeftColumnInput left_column_input(RecordUiState& s, const prefs::RecordForm& form, const Shared& sh,
                                                 const std::vector<st::SourceRow>& rows, const st::LiveSummary& live,
                                                 Clock::time_point now) {
  validate(s, form);
  auto run_error = nm::validate_run(form.run);
  parts::layout::LeftColumnInput in;
  in.recording = sh.recording;
  in.recording_file = sh.recording_file;
  std::optional<std::int64_t> secs;
  if (s.recording_start && sh.recorded_secs)
    secs = static_cast<std::int64_t>(std::min(*sh.recorded_secs, 1e12));
  else if (s.recording_start)
    secs = std::chrono::duration_cast<std::chrono::seconds>(now - *s.recording_start).count();
  in.elapsed = st::elapsed_text(secs);
  if (sh.recording && sh.recorded_markers)
    in.markers_added = *sh.recorded_markers;
  else
    in.markers_added = sh.timeline > s.marker_baseline ? sh.timeline - s.marker_baseline : 0;
  if (sh.disk_free) in.disk = st::disk_line(*sh.disk_free, sh.write_rate);
  in.rows = &rows;
  in.live = live;
  in.dir = s.validation.dir;
  in.session_error = s.validation.session_error;
  in.subject_error = s.validation.subject_error;
  in.run_error = run_error;
  in.preview = nm::preview(form.subject, form.session, form.task, form.run, sh.default_task);
  in.name_error = nm::check_name_length(nm::resolved_directory(form.directory), in.preview);
  in.start_allowed =
      !in.dir.error && !in.session_error && !in.subject_error && !run_error && !in.name_error && live.sources > 0;
  in.directory_committed = s.directory_committed;
  const auto waiting = waiting_for(s, sh.outcome);
  in.waiting = waiting.has_value();
  // A press not taken up yet: the last command's words are not about it.
  if (s.pending) {
    auto earlier = sh.outcome;
    earlier.last.reset();
    in.problems = st::problem_lines(earlier, sh.recording);
  } else {
    in.problems = st::problem_lines(sh.outcome, sh.recording);
  }
  // From the press until the backend answers (or is found not to).
  if (waiting && (s.pending || sh.outcome.last->outcome.phase != state::CommandPhase::NotKnownYet))
    in.progress = st::progress_line(*waiting);
  return in;
}

// The header line, the offline warning and the notice above the columns.
void draw_header(const theme::Palette& p, const RecordUiState& s, const Shared& sh,
                 const parts::layout::LeftColumnInput& in) {
  {
    bool alarm = sh.recording || in.live.sources == 0;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float lh = ImGui::GetTextLineHeight();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + 3, pos.y + lh / 2), 3,
                                                (alarm ? p.error : p.accent).u32());
    ImGui::Dummy(ImVec2(6, lh));
    ImGui::SameLine(0, 6);
    ui::components::fit_text(st::header_text(sh.recording, in.live.sources, in.elapsed, waiting_for(s, sh.outcome)));
    ImGui::Dummy(ImVec2(0, 14));
  }
  if (!sh.connected) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui::colors::legible(p.error, p.panel_bg, p.text).vec4());
    ui::components::fit_text("Backend is offline. Waiting for connection...");
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 10));
  }
  if (s.notice) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
    components::peer_text_wrapped(s.notice->first);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 10));
  }
}

struct Columns {
  parts::layout::LeftColumnResult left;
  parts::layout::recent::ColumnResult right;
};

// The form column and the recent-recordings column, side by side or stacked.
Columns draw_columns(const FrameContext& ctx, prefs::RecordForm& form, RecordUiState& s,
                     const parts::layout::LeftColumnInput& in, const std::string& root, bool stacked, float view_h) {
  Columns out;
  float avail = ImGui::GetContentRegionAvail().x;
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  bool side = !stacked;
  float col = side ? std::max((avail - spacing) / 2, 320.f) : avail;
  if (side) {
    // The columns fill the height; a tall window leaves a small gap below them.
    float gap = view_h > 820.f ? std::min(0.04f * view_h, 24.f) : 0.f;
    float col_h = std::max(ImGui::GetContentRegionAvail().y - gap, 140.f);
    ImGui::BeginChild("record_left", ImVec2(col, col_h), false);
    out.left = parts::layout::render_left_column(ctx, in, form, ImGui::GetContentRegionAvail().x, true);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginGroup();
    out.right = parts::layout::recent::render_recent_column(ctx, root, s.recents, s.scan.running, s.scan.start_failed,
                                                            col_h, s.search, form);
    ImGui::EndGroup();
  } else {
    // Stacked: each column is as tall as what it holds and the view scrolls.
    ImGuiStorage* store = ImGui::GetStateStorage();
    const ImGuiID left_h_id = ImGui::GetID("record_left_h");
    ImGui::BeginChild("record_left", ImVec2(col, store->GetFloat(left_h_id, 560.f)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    out.left = parts::layout::render_left_column(ctx, in, form, ImGui::GetContentRegionAvail().x, false);
    float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
    ImGui::EndChild();
    store->SetFloat(left_h_id, std::max(used, 120.f));
    ImGui::Dummy(ImVec2(0, 18));
    out.right = parts::layout::recent::render_recent_column(ctx, root, s.recents, s.scan.running, s.scan.start_failed,
                                                            std::nullopt, s.search, form);
  }
  return out;
}

// What the columns asked for this frame: folder edits, the refused open, start and stop.
void act(const FrameContext& ctx, prefs::RecordForm& form, RecordUiState& s, const Columns& c,
         const parts::layout::LeftColumnInput& in, const state::RecordingOutcome& outcome, Clock::time_point now) {
  if (c.left.directory_edited) s.directory_committed = false;
  if (c.left.directory_committed) s.directory_committed = true;
  if (c.right.open_refused)
    s.notice = std::make_pair(std::string("Disconnect devices before opening Viewer file mode."), now + 4s);
  if (c.left.start && in.start_allowed && !s.pending && !outcome.holds()) {
    form.session = trimmed(form.session);
    form.subject = trimmed(form.subject);
    form.task = nm::sanitize_task_for_save(form.task);
    if (ctx.backend.send_ui_command(
            "start recording",
            state::UiCommand::StartRecording{nm::resolved_directory(form.directory), form.session, form.subject,
                                             form.task, std::to_string(nm::preview_number(form.run))}))
      s.pending = PendingRecordCommand{true, now, outcome.sent};
  }
  if (c.left.stop && !s.pending && !outcome.holds() &&
      ctx.backend.send_ui_command("stop recording", state::UiCommand::StopRecording{}))
    s.pending = PendingRecordCommand{false, now, outcome.sent};
}

}  // namespace

void show(const FrameContext& ctx, prefs::RecordForm& form, RecordUiState& s) {
  if (util::trim(form.session).empty()) form.session = '1';
  if (util::trim(form.run).empty()) form.run = '1';
  const auto now = clock_source()();
  bool force_scan = note_frame(s, now);
  const Shared sh = read_shared(ctx, s);
  const auto& rows = s.sources->second;
  const st::LiveSummary live = st::live_summary(rows);
  publish_view_state(ctx, form, s, sh, live);
  if (s.notice && now >= s.notice->second) s.notice.reset();
  follow_recording(s, sh, now, force_scan);
  const std::string root = nm::resolved_directory(form.directory);
  scan_recents(ctx, s, root, force_scan, now);
  const parts::layout::LeftColumnInput in = left_column_input(s, form, sh, rows, live, now);

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 18));
  const ui::layout::PageView page_view = ui::layout::begin_page_view("record_view");
  const float view_h = ImGui::GetContentRegionAvail().y;
  draw_header(ctx.palette, s, sh, in);
  const Columns columns = draw_columns(ctx, form, s, in, root, page_view.stacked, view_h);
  ui::layout::end_page_view(page_view);
  ImGui::PopStyleVar();
  act(ctx, form, s, columns, in, sh.outcome, now);
}

}  // namespace plexa::ui::views::record
