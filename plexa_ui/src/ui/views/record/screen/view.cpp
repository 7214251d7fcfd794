/*
 * Runs one frame of the recording page, from reading the shared state to sending a start or stop
 * command. The state is copied into locals first; the source rows, clock, marker count, recent
 * list and field checks are then brought up to date and gathered into the left column's input.
 * Drawing comes next and returns what the user asked for, which is acted on only at the end.
 * RecordUiState carries caches, edges and the pending command from frame to frame, so the order of
 * the steps matters: a pending command is settled before the buttons are drawn.
 */
#include "ui/views/record/screen/view.hpp"

#include "logging/log.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/layout.hpp"
#include "ui/views/record/parts/layout/left_column.hpp"
#include "ui/views/record/parts/layout/recent.hpp"
#include "ui/views/record/screen/state.hpp"
#include "util/text.hpp"

#include <imgui.h>

#include <algorithm>

namespace plexa::ui::views::record::screen {

// Returns a reference to the stored function, so a caller can put another clock in its place; show
// reads it once per frame and uses that one time throughout.
std::function<Clock::time_point()>& clock_source() {
  static std::function<Clock::time_point()> fn = [] { return Clock::now(); };
  return fn;
}

}  // namespace plexa::ui::views::record::screen

namespace plexa::ui::views::record::screen::view {

namespace nm = parts::logic::naming;
namespace st = parts::logic::status;
namespace rc = parts::logic::recent;
using namespace std::chrono_literals;

namespace {

std::string trimmed(const std::string& s) { return std::string(util::trim(s)); }

// Each check runs again only when its trimmed text differs from the text last checked, so the
// directory is not examined on every frame and an added trailing space costs nothing.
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

// As long as the backend link waits for the answer to a user command.
constexpr auto kAnswerWait = 12s;

// One press, one command: the buttons wait until the backend has answered and the heartbeat has read
// the recording state after that answer, or the answer was a refusal. The wait is bounded by the
// link's time-out, so a command that never gets through (no session) frees them again.
void settle_pending(RecordUiState& s, const state::RecordingOutcome& o, bool recording, Clock::time_point now) {
  if (!s.pending) return;
  const auto& p = *s.pending;
  // The count is compared with the one noted at the press, so an answer to an earlier command does
  // not count as this one's.
  const bool answered = o.answered != p.answered_before;
  // A refusal counts only together with a new answer; one left over from an earlier command would
  // otherwise free the buttons at once.
  const bool refused = answered && (p.start ? o.start_refused : o.stop_refused).has_value();
  // With 4 answers at the press, answered 5 and confirmed 4 keeps waiting, and confirmed 5 frees
  // the buttons. Reaching the wanted state is enough without an answer. A clock that went
  // backwards also ends the wait, since its length could no longer be measured.
  if (recording == p.start || refused || (answered && o.confirmed == o.answered) || now < p.since ||
      now - p.since >= kAnswerWait)
    s.pending.reset();
}

}  // namespace

void show(const FrameContext& ctx, prefs::RecordForm& form, RecordUiState& s) {
  // Done before anything reads the form, so the checks, the preview and the view-state lines see
  // "1" in place of a blank. The subject is not filled in.
  if (util::trim(form.session).empty()) form.session = "1";
  if (util::trim(form.run).empty()) form.run = "1";

  // 2. Re-entry after a pause republishes the lines and rescans.
  auto now = clock_source()();
  bool force_scan = false;
  // The first frame counts as a re-entry too. A gap of 900 ms does, one of exactly 800 ms does
  // not, and a clock that stepped back is not taken for a pause.
  if (!s.last_frame || (now >= *s.last_frame && now - *s.last_frame > 800ms)) {
    // Clearing the key makes the comparison further down fail, which sends the lines again even if
    // nothing changed.
    s.view_key.reset();
    force_scan = true;
  }
  s.last_frame = now;

  // 3. One short read of the shared state.
  bool connected = false, recording = false;
  std::string recording_file;
  std::optional<std::uint64_t> disk_free;
  std::optional<double> write_rate;
  std::size_t timeline = 0;
  state::RecordingOutcome outcome;
  {
    // The handle lives only to the end of this block; everything needed later is copied out, so
    // scanning and drawing do not hold it.
    auto g = ctx.read_state();
    // The rows are rebuilt only when the revision moves, so a change to devices_info shows here
    // only if its revision changes with it.
    if (!s.sources || s.sources->first != g->devices_info_rev) {
      s.sources = std::make_pair(g->devices_info_rev, st::build_source_rows(g->devices_info));
    }
    connected = g->connection.is_connected;
    recording = g->is_recording;
    recording_file = g->recording_file;
    disk_free = g->recording_free_bytes;
    write_rate = g->recording_bytes_per_sec;
    timeline = g->markers.timeline.size();
    outcome = g->recording_outcome;
  }
  const auto& rows = s.sources->second;
  st::LiveSummary live = st::live_summary(rows);

  // 5. View-state lines.
  RecordViewStateKey key{recording,
                         recording_file,
                         !util::trim(form.subject).empty(),
                         trimmed(form.session),
                         trimmed(form.task),
                         trimmed(form.run),
                         live};
  // The key notes only whether a subject is given, so going from subject 3 to 4 sends nothing,
  // while clearing it does.
  if (s.view_key != key) {
    ctx.backend.set_view_state(
        st::view_state_lines({recording, recording_file, form.subject, form.session, form.task, form.run, live}));
    s.view_key = key;
  }
  if (s.notice && now >= s.notice->second) s.notice.reset();

  // 7. Recording edges.
  if (recording && (!s.was_recording || !s.recording_start)) {
    // The clock starts when this page first sees the recording, so one already running when the
    // page opens counts from zero. The timeline length is noted at the same moment, to count later
    // markers from it.
    s.recording_start = now;
    s.marker_baseline = timeline;
  } else if (!recording && s.was_recording) {
    // Dropping the start leaves the elapsed time without a value, and the forced scan looks for
    // the file that has just been finished.
    s.recording_start.reset();
    force_scan = true;
  }
  // Has to follow the edge tests above, which compare this frame with the last one.
  s.was_recording = recording;
  settle_pending(s, outcome, recording, now);

  // 8. Recent-recordings scan.
  std::string root = trimmed(form.directory);
  auto repaint = ctx.shell.repaint_handle();
  // The callback captures its own copy of the repaint handle, because the pool may finish the scan
  // after this frame's context is gone.
  auto step = s.scan.step(
      root, force_scan, now, s.recents, [repaint](std::string r, data::RecentsSlot slot, std::uint64_t gen) {
        return rc::start_on_pool(std::move(r), std::move(slot), gen, [repaint] { repaint.request_repaint(); });
      });
  if (step.repaint_after) ctx.shell.request_repaint_after(*step.repaint_after);
  // Logs once per result taken, not per frame. The newest entry is read only when the list is not
  // empty.
  if (step.took_result) {
    // Names are masked as on the status lines: the log may leave the machine.
    logging::debug("plexa_ui::ui::views::record", "recent recordings: {} listed{}", s.recents.size(),
                   s.recents.empty() ? std::string()
                                     : ", newest " + st::masked_file_label(s.recents.front().file_name) + " (" +
                                           rc::meta_line(s.recents.front().summary, "now") + ")");
  }

  // 9-11. Checks, preview, start rule.
  validate(s, form);
  auto run_error = nm::validate_run(form.run);
  parts::layout::LeftColumnInput in;
  in.recording = recording;
  in.recording_file = recording_file;
  std::optional<std::int64_t> secs;
  // Whole seconds, cut and not rounded: 59.9 s gives 59.
  if (s.recording_start) secs = std::chrono::duration_cast<std::chrono::seconds>(now - *s.recording_start).count();
  in.elapsed = st::elapsed_text(secs);
  // The count is unsigned, so the subtraction is guarded. A baseline of 12 and a timeline of 15
  // give 3; if the timeline has shrunk to 4, the result is 0 and not a huge number.
  in.markers_added = timeline > s.marker_baseline ? timeline - s.marker_baseline : 0;
  if (disk_free) in.disk = st::disk_line(*disk_free, write_rate);
  // Points into s.sources, which must not be rebuilt until the columns have been drawn.
  in.rows = &rows;
  in.live = live;
  in.dir = s.validation.dir;
  in.session_error = s.validation.session_error;
  in.subject_error = s.validation.subject_error;
  in.run_error = run_error;
  in.preview = nm::preview(form.subject, form.session, form.task, form.run);
  // One field error or the lack of a live source is enough to forbid a start. The same flag is
  // tested again before the command is sent.
  in.start_allowed = !in.dir.error && !in.session_error && !in.subject_error && !run_error && live.sources > 0;
  in.directory_committed = s.directory_committed;
  in.waiting = s.pending.has_value();
  // A refusal shows once its command is settled; while a new one waits, the old words would mislead.
  if (!s.pending) in.problems = st::problem_lines(outcome, recording);

  // 14. Drawing.
  const theme::Palette& p = ctx.palette;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 18));
  const ui::layout::PageView page_view = ui::layout::begin_page_view("record_view");
  const bool stacked = page_view.stacked;
  // Measured before the header takes its share, so the gap below the columns depends on the page's
  // height and not on which notices are showing.
  const float view_h = ImGui::GetContentRegionAvail().y;
  {
    bool alarm = recording || live.sources == 0;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float lh = ImGui::GetTextLineHeight();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + 3, pos.y + lh / 2), 3,
                                                (alarm ? p.error : p.accent).u32());
    // A draw-list circle does not move the cursor; this reserves its 6-pixel width so that the
    // header text starts beside it.
    ImGui::Dummy(ImVec2(6, lh));
    ImGui::SameLine(0, 6);
    ui::components::fit_text(st::header_text(recording, live.sources, in.elapsed));
    ImGui::Dummy(ImVec2(0, 14));
  }
  if (!connected) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.error.vec4());
    ui::components::fit_text("Backend is offline. Waiting for connection...");
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 10));
  }
  if (s.notice) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
    // Passed through "%s" so that a percent sign in the notice is not read as a format.
    ImGui::TextWrapped("%s", s.notice->first.c_str());
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 10));
  }
  float avail = ImGui::GetContentRegionAvail().x;
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  bool side = !stacked;
  // With 1000 available and a spacing of 8 each column gets 496; with 600 the half would be 296,
  // so the minimum of 320 applies.
  float col = side ? std::max((avail - spacing) / 2, 320.f) : avail;
  parts::layout::LeftColumnResult left;
  parts::layout::recent::ColumnResult right;
  if (side) {
    // The columns fill the height; a tall window leaves a small gap below them.
    float gap = view_h > 820.f ? std::min(0.04f * view_h, 24.f) : 0.f;
    // At a page height of 900 the gap would be 36 and is capped at 24; at 800 there is none.
    float col_h = std::max(ImGui::GetContentRegionAvail().y - gap, 140.f);
    ImGui::BeginChild("record_left", ImVec2(col, col_h), false);
    left = parts::layout::render_left_column(ctx, in, form, ImGui::GetContentRegionAvail().x, true);
    ImGui::EndChild();
    ImGui::SameLine();
    // The group makes the whole right column one item, so all of it stays beside the left one
    // after SameLine.
    ImGui::BeginGroup();
    right = parts::layout::recent::render_recent_column(ctx, root, s.recents, s.scan.running, s.scan.start_failed,
                                                        col_h, s.search, form);
    ImGui::EndGroup();
  } else {
    // Stacked: each column is as tall as what it holds and the view scrolls.
    ImGuiStorage* store = ImGui::GetStateStorage();
    // Storage and ID are taken before BeginChild, because inside the child both would belong to
    // the child window.
    const ImGuiID left_h_id = ImGui::GetID("record_left_h");
    ImGui::BeginChild("record_left", ImVec2(col, store->GetFloat(left_h_id, 560.f)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    left = parts::layout::render_left_column(ctx, in, form, ImGui::GetContentRegionAvail().x, false);
    // Read before EndChild, while the cursor is still the child's. The spacing ImGui adds after
    // the last item is taken off again.
    float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
    ImGui::EndChild();
    // The height takes effect on the next frame; the first frame uses 560. The floor of 120 keeps
    // the column from collapsing.
    store->SetFloat(left_h_id, std::max(used, 120.f));
    ImGui::Dummy(ImVec2(0, 18));
    right = parts::layout::recent::render_recent_column(ctx, root, s.recents, s.scan.running, s.scan.start_failed,
                                                        std::nullopt, s.search, form);
  }
  ui::layout::end_page_view(page_view);
  ImGui::PopStyleVar();

  // If an edit and a commit arrive in the same frame, the commit wins because it is applied
  // second.
  if (left.directory_edited) s.directory_committed = false;
  if (left.directory_committed) s.directory_committed = true;
  // Set after drawing, so the notice appears from the next frame and is cleared once 4 seconds
  // have passed.
  if (right.open_refused)
    s.notice = std::make_pair(std::string("Disconnect devices before opening Viewer file mode."), now + 4s);
  if (left.start && in.start_allowed && !s.pending) {
    // The cleaned values are written back to the form, so the fields show what was sent.
    form.session = trimmed(form.session);
    form.subject = trimmed(form.subject);
    form.task = nm::sanitize_task_for_save(form.task);
    // The wait begins only if the link accepted the command. The answer count from this frame's
    // read becomes the baseline that settle_pending compares with.
    if (ctx.backend.send_ui_command("start recording", state::UiCommand::StartRecording{
                                                           trimmed(form.directory), form.session, form.subject,
                                                           form.task, std::to_string(nm::preview_number(form.run))}))
      s.pending = PendingRecordCommand{true, now, outcome.answered};
  }
  // The pending test comes first, so no stop is sent while a command waits, including a start sent
  // just above in this frame.
  if (left.stop && !s.pending && ctx.backend.send_ui_command("stop recording", state::UiCommand::StopRecording{}))
    s.pending = PendingRecordCommand{false, now, outcome.answered};
}

}  // namespace plexa::ui::views::record::screen::view
