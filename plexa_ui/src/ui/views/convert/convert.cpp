/*
 * Draws the Convert page and steers it from frame to frame. Each call of show copies the shared
 * state into a Frame, sends the backend the requests that are due, steps the folder scan, and
 * brings list, selection and checks up to date before anything is drawn. The widgets then edit
 * ConvertUiState in place, so a changed field reaches the scan query and the checks in the next
 * frame. A press on the convert button records a start in the shared state and sends the command;
 * later frames show what became of it. Last, the page hands the backend a text description of
 * itself, but only when its key has changed.
 */
#include "ui/views/convert/convert.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/style.hpp"

#include "ui/components/fit_text.hpp"
#include "ui/components/inline_loading.hpp"
#include "paths/paths.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"
#include "ui/layout.hpp"
#include "ui/views/convert/helpers.hpp"
#include "ui/views/convert/validation.hpp"
#include "ui/colors.hpp"
#include "util/text.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace plexa::ui::views::convert {

namespace md = model;
namespace item_probe = ui::components::item_probe;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPatternHelp =
    "Use * as a wildcard to match recording files by name (extension optional). Matching descends into subfolders, "
    "and the .db / .bdf Source formats below still apply. Examples: sub* (starts with), *sub* (contains), "
    "sub*002*.db";
constexpr const char* kSyncHelp =
    "Align devices to a common t = 0.\n\nTarget formats (FIF, SET, BDF, CSV) carry only per-file sample indices, so "
    "multi-device recordings can't be aligned after export. When checked, each file is cropped at the head so every "
    "device starts at the same wall-clock moment, using the recording-start annotation written at sample 0.\n\nWhen "
    "unchecked, files are preserved verbatim and that annotation is left in place for manual alignment. BIDS never "
    "writes that annotation: each file's start time goes to scans.tsv instead.";

// Copy of the shared state made once at the top of show, plus values worked out from it, so the
// widgets of one frame agree with each other and no read guard is held while they are drawn.
struct Frame {
  bool connected = false;
  std::optional<state::CommandOutcome> start;
  std::vector<std::string> targets;
  state::ConvertStatus status;
  // What effective_error chose: the start error while no conversion runs, else the error in the
  // status.
  std::optional<std::string> error;
  // Set from command_error alone, since that is the error the Dismiss button can clear.
  bool start_error = false;
  // Worked out last in show, once the selection and the validation of this frame are settled.
  bool allowed = false;
};

// Section titles take the palette's heading colour: the accent's text shade.
theme::Color32 heading(const theme::Palette& p) { return p.accent_text; }

// A single-line field 28 points high and as wide as the card.
bool tall_field(const char* id, std::string& text) {
  ui::style::TallControl tall;
  return ImGui::InputText(id, &text);
}

void muted_note(const theme::Palette& p, const char* text) {
  fonts::Scope f(fonts::Family::Proportional, 12.f);
  ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
  ImGui::TextWrapped("%s", text);
  ImGui::PopStyleColor();
}

// Speaks for the item submitted just before it, so it must directly follow its widget. The flag
// lets the text show over a disabled widget too.
void tip(const char* t) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", t);
}

// The form stands on a card: the error colour as it reads there.
theme::Color32 error_ink(const theme::Palette& p) { return ui::colors::legible(p.error, p.card_bg, p.text); }

// The errors shown here come from s.validation, which show refreshed before drawing; text typed
// now is therefore checked in the next frame.
void render_inputs(const theme::Palette& p, md::ConvertUiState& s) {
  helpers::section_title(heading(p), "Inputs");
  helpers::path_input_row("in", p.text, "Input directory", s.input_dir);
  if (s.validation.input_error) helpers::error_text(error_ink(p), *s.validation.input_error);
  ImGui::Dummy(ImVec2(0, 8));
  helpers::path_input_row("out", p.text, "Output directory", s.output_dir);
  if (s.validation.output_error) helpers::error_text(error_ink(p), *s.validation.output_error);
  ImGui::Dummy(ImVec2(0, 12));
  helpers::label(p.text, "Search pattern");
  // Called once after the label and again after the field, as each is an item of its own and
  // either may be the one hovered.
  tip(kPatternHelp);
  tall_field("##pattern", s.pattern);
  tip(kPatternHelp);
  muted_note(p, "Use * to match by filename and extension, e.g. sub*, *sub*, sub*002*.db");
  ImGui::Dummy(ImVec2(0, 12));
  helpers::section_title(heading(p), "Source formats");
  ImGui::Checkbox(".db", &s.include_db);
  ImGui::SameLine();
  ImGui::Checkbox(".bdf", &s.include_bdf);
  if (!s.include_db && !s.include_bdf) helpers::error_text(error_ink(p), "Select at least one source format.");
}

// A combo box as tall and as wide as the text fields above it; true while it is open.
bool tall_combo(const char* id, const char* shown) {
  // The guard ends on return, so the rows a caller adds to the open list are not drawn under it. A
  // caller that gets true owes an EndCombo.
  ui::style::TallControl tall;
  return ImGui::BeginCombo(id, shown);
}

void render_target(const theme::Palette& p, md::ConvertUiState& s, const Frame& f) {
  helpers::section_title(heading(p), "Target");
  const bool target_open = tall_combo("##target", md::target_label(s.to_format).c_str());
  // Probed before the rows are added, because each row becomes the last item in its turn.
  item_probe::probe_last_item("convert:target");
  if (target_open) {
    for (const auto& t : f.targets) {
      // The row shows the display name but stores the backend's own: picking "fif" sets to_format
      // to "fiff".
      if (ImGui::Selectable(md::format_display(t).c_str(), t == s.to_format)) s.to_format = t;
      item_probe::probe_last_item("convert:target:" + t);
    }
    ImGui::EndCombo();
  }
  ImGui::Checkbox("Synchronize start time across streams", &s.synchronize_start_time);
  tip(kSyncHelp);
}

void render_bids(const theme::Palette& p, md::ConvertUiState& s) {
  helpers::section_title(heading(p), "BIDS dataset");
  muted_note(p,
             "The output directory becomes the dataset root (sub-*/ses-*/eeg). Subject, session, task and run come "
             "from Plexa file names (subj-1_ses-S001_task-rest_run-001_\u2026) or sub-*/ses-* folders.");
  // A hint only: convert_allowed does not ask about it, so the button does not depend on this
  // test.
  if (md::bids_root_holds_sources(s)) {
    helpers::error_text(error_ink(p),
                        "Choose a separate output directory: source recordings inside the dataset root make it "
                        "invalid BIDS.");
  }
  ImGui::Dummy(ImVec2(0, 8));
  const char* task_help =
      "BIDS requires a task for every recording. Plexa recordings keep the task typed on the Record screen "
      "(task-<name> in the file name); this value is used only for files recorded without one. Only letters and "
      "digits are kept in file names (\"eyes closed\" becomes eyesclosed).";
  helpers::label(p.text, "Task for files without one");
  tip(task_help);
  tall_field("##bids_task", s.bids_task);
  tip(task_help);
  ImGui::Dummy(ImVec2(0, 8));
  const char* freq_help =
      "Mains frequency where the data was recorded. Written as PowerLineFrequency in each eeg.json; choose Unknown "
      "to write n/a.";
  helpers::label(p.text, "Power-line frequency");
  tip(freq_help);
  if (tall_combo("##line_freq", md::line_freq_label(s.bids_line_freq))) {
    if (ImGui::Selectable("50 Hz")) s.bids_line_freq = 50;
    if (ImGui::Selectable("60 Hz")) s.bids_line_freq = 60;
    // An empty optional is how Unknown is kept; line_freq_label turns it back into that word.
    if (ImGui::Selectable("Unknown")) s.bids_line_freq.reset();
    ImGui::EndCombo();
  }
  tip(freq_help);
}

void start_conversion(const FrameContext& ctx, md::ConvertUiState& s) {
  {
    // The guard must end with this block, because the failure path below takes a write guard of
    // its own.
    auto g = ctx.write_state();
    g->convert_state.command_error.reset();
    g->convert_state.start = state::CommandOutcome{};
    // Copied under the same guard that stores the new start, so the two belong to the same moment.
    g->convert_state.status_at_start = g->convert_state.status;
  }
  // Drops an earlier "Cancel requested", which status_line would otherwise show again for the new
  // run when there is no error or message.
  s.notice.reset();
  // The start was recorded before sending, so a failed send has to take it back; left in place, it
  // could still count as open and keep the button disabled.
  if (!ctx.backend.send_ui_command("start conversion", md::start_command(s)))
    ctx.write_state()->convert_state.start.reset();
}

// The one wide button: Cancel while a conversion runs, else Convert (disabled until it is allowed).
void render_action(const FrameContext& ctx, md::ConvertUiState& s, const Frame& f, float w) {
  const theme::Palette& p = ctx.palette;
  // Follows the backend's status, not the press: after a cancel request this button stays until a
  // status arrives that is no longer running.
  if (f.status.running) {
    if (ImGui::Button("Cancel conversion", ImVec2(w, 36))) {
      // The notice is set only when the request went out, so it never claims a cancel that was not
      // sent.
      if (ctx.backend.send_ui_command("cancel conversion", state::UiCommand::ConvertCancel{})) {
        s.notice = "Cancel requested";
      }
    }
    return;
  }
  ImGui::BeginDisabled(!f.allowed);
  ImGui::PushStyleColor(ImGuiCol_Button, p.accent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, p.accent_hover.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, p.accent_strong.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, p.on_accent.vec4());
  // Declared outside the block because the font scope must end before the press is handled.
  bool go;
  {
    fonts::Scope fs(fonts::Family::Proportional, 15.f);
    go = ImGui::Button("Convert selected files", ImVec2(w, 40));
  }
  // Must equal the four colours pushed above; ImGui keeps one stack for the whole page.
  ImGui::PopStyleColor(4);
  item_probe::probe_last_item("convert:start");
  ImGui::EndDisabled();
  // The rule is tested again here and not left to the disabled state alone, so start_conversion is
  // reached only when allowed holds.
  if (go && f.allowed) start_conversion(ctx, s);
}

// Progress, the status line and the file at work; read after the button, so a press shows at once.
void render_status(const FrameContext& ctx, md::ConvertUiState& s, const Frame& f, float w) {
  const theme::Palette& p = ctx.palette;
  const md::StatusView v = md::status_view(s, f.status, f.error, f.start);
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, p.accent.vec4());
  // A panel whose red channel is above 200 counts as light and gets a fixed grey track. The pop
  // below repeats this test; change both together or the colour stack goes out of balance.
  if (p.panel_bg.r > 200) ImGui::PushStyleColor(ImGuiCol_FrameBg, theme::Color32::rgb(0xDD, 0xE2, 0xE1).vec4());
  ImGui::ProgressBar(v.progress, ImVec2(w, 0));
  item_probe::probe_last_item("convert:progress");
  if (p.panel_bg.r > 200) ImGui::PopStyleColor();
  ImGui::PopStyleColor();
  // An error wins over running, as status_view picks the tone in that order. Both tinted colours
  // are adjusted to the card they stand on.
  theme::Color32 c = v.tone == md::StatusView::Tone::Error     ? error_ink(p)
                     : v.tone == md::StatusView::Tone::Running ? ui::colors::legible(p.warning, p.card_bg, p.text)
                                                               : p.text;
  {
    fonts::Scope fs(fonts::Family::Proportional, 13.f);
    ImGui::PushStyleColor(ImGuiCol_Text, c.vec4());
    components::peer_text_wrapped(v.shown);
    ImGui::PopStyleColor();
  }
  item_probe::probe_last_item("convert:status");
  // Shown differs from line only when cut_status shortened it, so a text of up to 320 characters
  // gets no tooltip.
  if (v.shown != v.line && ImGui::IsItemHovered()) components::peer_tooltip(v.line);
  if (f.status.current_file) {
    fonts::Scope fs(fonts::Family::Proportional, 12.f);
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    components::peer_text_wrapped(*f.status.current_file);
    ImGui::PopStyleColor();
  }
  // Offered for a failed start only; an error inside the backend's status has no button. While a
  // conversion runs the start error is hidden by effective_error, and so is this.
  if (f.start_error && !f.status.running) {
    bool dismiss = ImGui::SmallButton("Dismiss");
    item_probe::probe_last_item("convert:dismiss");
    // The press is kept in a variable so that the probe still sees the button as the last item.
    if (dismiss) {
      // With the start error gone, effective_error falls back to the status's own error in the
      // next frame.
      ctx.write_state()->convert_state.command_error.reset();
      s.notice.reset();
    }
  }
}

void render_controls(const FrameContext& ctx, md::ConvertUiState& s, const Frame& f) {
  const theme::Palette& p = ctx.palette;
  render_inputs(p, s);
  ImGui::Dummy(ImVec2(0, 12));
  render_target(p, s, f);
  // The BIDS fields appear for this exact name only, the same test view_state_lines uses.
  if (s.to_format == "BIDS") {
    ImGui::Dummy(ImVec2(0, 12));
    render_bids(p, s);
  }
  ImGui::Dummy(ImVec2(0, 16));
  // Measured once and given to both, so the button and the progress bar are equally wide.
  const float w = ImGui::GetContentRegionAvail().x;
  render_action(ctx, s, f, w);
  ImGui::Dummy(ImVec2(0, 12));
  render_status(ctx, s, f, w);
}

// One found file: a framed row with the tick and the name (14 points) over the kind and path and,
// when known, the montage (12 points each).
constexpr float kRowGap = 6.f, kRowPadX = 10.f, kRowPadY = 8.f;

// Must count the very lines render_file_row draws, or rows overlap or leave holes. With a spacing
// of 4 a plain row has 14 + 4 + 12 = 30 of text and 46 with its padding; a montage adds 16 and
// makes 62. The tick box sets the least height.
float file_row_height(const scan::ConvertFileEntry& f) {
  float sp = ImGui::GetStyle().ItemSpacing.y;
  float text = 14.f + sp + 12.f + (f.montage ? sp + 12.f : 0.f) + (f.not_convertible ? sp + 12.f : 0.f) +
               (f.end_in_log ? sp + 12.f : 0.f);
  return std::max(text, ImGui::GetFrameHeight()) + 2 * kRowPadY;
}

void render_file_row(const FrameContext& ctx, md::ConvertUiState& s, const scan::ConvertFileEntry& f, float width) {
  const theme::Palette& p = ctx.palette;
  float h = file_row_height(f);
  // Screen coordinates, as the draw list wants them; the widgets below are placed with window
  // coordinates from GetCursorPos. Mixing the two would shift the row once the list scrolls.
  ImVec2 a = ImGui::GetCursorScreenPos();
  ImVec2 b(a.x + width, a.y + h);
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, p.panel_bg.u32(), 8.f);
  dl->AddRect(a, b, p.border.u32(), 8.f, 0, 0.5f);
  ImVec2 start = ImGui::GetCursorPos();
  // Every tick box is labelled "##tick", so the path on the id stack is what tells one row's box
  // from another's.
  ImGui::PushID(f.path.c_str());
  ImGui::SetCursorPos(ImVec2(start.x + kRowPadX, start.y + kRowPadY));
  // An entry that cannot be converted may carry the same path text as one that can. Testing
  // convertible first keeps it from showing the other's tick.
  bool ticked = f.convertible() && s.selected.contains(f.path);
  ImGui::BeginDisabled(!f.convertible());
  bool toggled = ImGui::Checkbox("##tick", &ticked);
  ImGui::EndDisabled();
  if (toggled && f.convertible()) {
    if (ticked) {
      s.selected.insert(f.path);
    } else {
      // Only the selection loses the path; it stays in known_paths, so reconcile_selection does
      // not tick it again at the next scan.
      s.selected.erase(f.path);
    }
  }
  item_probe::probe_last_item("convert:tick:" + f.name);
  ImGui::SameLine();
  // Room from the cursor, now right of the tick box, to the right padding. With a.x 100, width 500
  // and the cursor at 140 that is 100 + 500 - 10 - 140 = 450.
  float text_w = std::max(a.x + width - kRowPadX - ImGui::GetCursorScreenPos().x, 1.f);
  // The group makes the later lines start under the name; without it they would go back to the
  // left edge, below the tick box.
  ImGui::BeginGroup();
  {
    fonts::Scope fs(fonts::Family::Proportional, 14.f);
    ui::components::fit_text(f.name, text_w);
  }
  {
    fonts::Scope fs(fonts::Family::Proportional, 12.f);
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    ui::components::fit_text(f.kind + " - " + f.path, text_w);
    ImGui::PopStyleColor();
    if (f.montage) ui::components::fit_text(*f.montage, text_w);
    if (f.end_in_log) {
      ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
      ui::components::fit_text(std::string(paths::kEndInLog), text_w);
      ImGui::PopStyleColor();
      item_probe::probe_last_item("convert:wal:" + f.name);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", paths::kEndInLogTip.data());
    }
    if (f.not_convertible) {
      ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
      ui::components::fit_text(*f.not_convertible, text_w);
      ImGui::PopStyleColor();
    }
  }
  ImGui::EndGroup();
  ImGui::PopID();
}

void render_file_list(const FrameContext& ctx, md::ConvertUiState& s, float max_h) {
  const theme::Palette& p = ctx.palette;
  helpers::section_title(heading(p), "Files");
  // Busy is asked first, so a retry under way shows as scanning and not as a failed scan.
  if (s.scan.busy()) {
    ImGui::SameLine();
    ui::components::spinner(12, p.text);
    ImGui::SameLine();
    fonts::Scope fs(fonts::Family::Proportional, 11.f);
    ImGui::TextUnformatted("Scanning\u2026");
  } else if (s.scan.start_failed) {
    ImGui::SameLine();
    fonts::Scope fs(fonts::Family::Proportional, 11.f);
    ImGui::TextUnformatted("scan failed (retrying)");
  }
  ImGui::SameLine();
  // Works on the whole list, including rows scrolled out of view.
  if (ImGui::SmallButton("Select all")) md::select_all(s);
  item_probe::probe_last_item("convert:select_all");
  ImGui::SameLine();
  // Leaves known_paths alone, so a rescan that finds the same files does not tick them again.
  if (ImGui::SmallButton("Clear")) s.selected.clear();
  item_probe::probe_last_item("convert:clear");
  ImGui::Dummy(ImVec2(0, 8));
  if (s.truncated) {
    fonts::Scope fs(fonts::Family::Proportional, 11.f);
    ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
    ImGui::TextWrapped(
        "Listing truncated: showing at most 10000 files, 4 folder levels deep. Choose a more specific input directory "
        "or pattern.");
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 6));
  }
  // Returns before BeginChild, so no EndChild is owed on this path. The text depends on the scan,
  // as an empty list means "no match" only once scanning is over.
  if (s.files->empty()) {
    fonts::Scope fs(fonts::Family::Proportional, 13.f);
    ImGui::TextWrapped("%s", s.scan.busy()
                                 ? "Scanning for recordings\u2026"
                                 : "No files match the current directory, pattern, and source format filters.");
    return;
  }
  ImGui::BeginChild("files", ImVec2(0, max_h), false);
  // Stays valid through the drawing: mark_recording, which swaps s.files, has already run in this
  // frame.
  const auto& files = *s.files;
  // Taken inside the child, so a scroll bar is already subtracted from the row width.
  float width = ImGui::GetContentRegionAvail().x;
  ui::layout::clipped_rows(
      files.size(), [&](std::size_t i) { return file_row_height(files[i]) + kRowGap; },
      [&](std::size_t i) { render_file_row(ctx, s, files[i], width); });
  ImGui::EndChild();
}

}  // namespace

std::function<md::Clock::time_point()>& clock_source() {
  // Being static, the function outlives the call, and an assignment through the returned reference
  // changes the clock for every later frame.
  static std::function<md::Clock::time_point()> fn = [] { return md::Clock::now(); };
  return fn;
}

void show(const FrameContext& ctx, ConvertState& state) {
  md::ConvertUiState& s = state.ui;
  auto now = clock_source()();
  // Must come before the scan step, so that a page shown again after a pause rescans in this same
  // frame.
  md::note_frame(s, now);
  Frame f;
  std::vector<std::string> formats;
  std::optional<std::string> start_error;
  std::string recording_file;
  {
    // The guard ends with the block. Below it commands are sent, and a press on Convert or Dismiss
    // takes a write guard in this same frame.
    auto g = ctx.read_state();
    f.connected = g->connection.is_connected;
    formats = g->convert_state.formats;
    f.status = g->convert_state.status;
    start_error = g->convert_state.command_error;
    f.start = g->convert_state.start;
    // A file whose recording is not known to have ended (the link went) is still left alone.
    recording_file = g->is_recording                  ? g->recording_file
                     : g->recording_outcome.link_lost ? *g->recording_outcome.link_lost
                                                      : std::string();
  }
  f.start_error = start_error.has_value();
  f.error = md::effective_error(f.status, start_error);
  f.targets = md::target_formats(formats);
  // Changes nothing once a usable target is chosen, so the user's pick survives each new list of
  // formats.
  md::default_target(s.to_format, f.targets);
  if (f.connected) {
    // The time is noted only when the request went out; a failed send is thus tried again in the
    // next frame instead of five seconds later.
    if (md::info_due(s, now) && ctx.backend.send_ui_command("load convert formats", state::UiCommand::ConvertInfo{})) {
      s.last_info_request = now;
    }
    // Status is asked for only while the snapshot says a conversion runs, at most once in 750
    // milliseconds.
    if (f.status.running && md::status_due(s, now) &&
        ctx.backend.send_ui_command("refresh convert status", state::UiCommand::ConvertStatus{})) {
      s.last_status_request = now;
    }
  }
  // Copied into the job's callback below, which may run after this frame and its context are gone.
  auto repaint = ctx.shell.repaint_handle();
  s.scan.step(s.query(), now, [repaint](scan::ConvertQuery q, scan::Slot slot, std::uint64_t gen) {
    return scan::start_on_pool(std::move(q), std::move(slot), gen, [repaint] { repaint.request_repaint(); });
  });
  if (auto got = s.scan.intake()) {
    // Each result gets a new list, even when its files are unchanged: mark_recording and
    // reconcile_selection notice news by comparing pointers.
    auto list = std::make_shared<std::vector<scan::ConvertFileEntry>>((*got)->files);
    s.scanned = list;
    s.truncated = (*got)->truncated;
  }
  // Asks for a later frame even if no input comes, as the scan moves on only when show runs.
  if (auto after = s.scan.repaint_after(now)) ctx.shell.request_repaint_after(*after);
  // These steps build on each other: mark_recording derives files from scanned,
  // reconcile_selection fits the selection to files, and convert_allowed then reads the selection
  // and the validation.
  md::mark_recording(s, recording_file);
  md::reconcile_selection(s);
  md::refresh_validation(s);
  // One press, one start: none goes out while the last may still take effect.
  f.allowed = md::convert_allowed(s, f.connected, f.status.running) && !md::start_open(f.start);

  const theme::Palette& p = ctx.palette;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ctx.theme.panel_bg.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 18));
  const ui::layout::PageView page_view = ui::layout::begin_page_view("convert_view");
  const bool stacked = page_view.stacked;
  // Read before the header takes its part; the stacked layout sizes its list from it.
  float H = ImGui::GetContentRegionAvail().y;
  {
    // Running wins over an error, an error over a selection; with none of these the dot has the
    // plain text colour.
    theme::Color32 dot = f.status.running ? p.warning : f.error ? p.error : !s.selected.empty() ? p.accent : p.text;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float lh = ImGui::GetFrameHeight();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + 3.5f, pos.y + lh / 2), 3.5f, dot.u32());
    // The circle went straight to the draw list and takes no room in the layout; this reserves its
    // 7 points so the button does not cover it.
    ImGui::Dummy(ImVec2(7, 7));
    ImGui::SameLine(0, 6);
    if (ImGui::Button("\u27F3 Refresh")) {
      // The scan has already been stepped in this frame, so the request takes effect in the next
      // one, which the repaint brings on.
      s.scan.force_rescan();
      ctx.shell.request_repaint();
    }
    tip("Rescan the input directory for new files");
    item_probe::probe_last_item("convert:refresh");
    ImGui::SameLine();
    // One line; a longer text (a long error, say) ends in "…" and shows whole on hover.
    fonts::Scope fs(fonts::Family::Proportional, 13.f);
    ui::components::fit_text(md::header_text(s, f.status, f.error));
    item_probe::probe_last_item("convert:header");
  }
  if (f.connected && formats.empty()) {
    ImGui::Dummy(ImVec2(0, 10));
    ui::components::inline_loading::show(ctx.theme, "Loading conversion formats\u2026");
  }
  ImGui::Dummy(ImVec2(0, 16));
  float avail = ImGui::GetContentRegionAvail().x;
  bool side = !stacked;
  // Side by side the cards take the height left below the header (at least 430 points), so their
  // lists grow with the window.
  float row_h = std::max(ImGui::GetContentRegionAvail().y, 430.f);
  // With 1000 points and a spacing of 8 each card gets 496. With 600 it would be 296, so the
  // minimum of 320 applies.
  float col = side ? std::max((avail - ImGui::GetStyle().ItemSpacing.x) / 2, 320.f) : avail;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, p.card_bg.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui::style::kCardRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  if (side) {
    ImGui::BeginChild("controls", ImVec2(col, row_h), true);
    render_controls(ctx, s, f);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("files_card", ImVec2(col, row_h), true);
    // The 100 points left over are for the card's padding and the title row; the lowest row_h,
    // 430, gives a list of 330.
    render_file_list(ctx, s, std::max(row_h - 100.f, 220.f));
    ImGui::EndChild();
  } else {
    // Stacked: the controls card is as tall as what it held in the last frame and the view scrolls.
    ImGuiStorage* store = ImGui::GetStateStorage();
    // Id and storage are both taken in the parent window, before BeginChild; inside the child they
    // would belong to another window and the height would not be found again.
    const ImGuiID controls_h_id = ImGui::GetID("controls_h");
    ImGui::BeginChild("controls", ImVec2(col, store->GetFloat(controls_h_id, 560.f)), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    render_controls(ctx, s, f);
    // The cursor stands one spacing below the last item, so that is taken off and the bottom
    // padding of 16 added: 608 with a spacing of 8 gives 616. It must be read before EndChild.
    float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 16.f;
    ImGui::EndChild();
    // Used from the next frame on, so a card that grows, as when BIDS is picked, is one frame
    // behind.
    store->SetFloat(controls_h_id, std::max(used, 120.f));
    ImGui::Dummy(ImVec2(0, 18));
    // A view 700 high gives a list of 520 in a card of 600.
    float list_h = std::clamp(H, 280.f, 520.f);
    ImGui::BeginChild("files_card", ImVec2(col, list_h + 80.f), true);
    render_file_list(ctx, s, list_h);
    ImGui::EndChild();
  }
  // Pops mirror the pushes: the card styles go before end_page_view, the page styles after it,
  // just as they were pushed around begin_page_view.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ui::layout::end_page_view(page_view);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  // Taken after drawing, so edits made in this frame are in it. The lines are built only when the
  // key differs from the last one sent.
  auto key = md::view_key(s, f.status, f.error);
  if (s.view_key != key) {
    ctx.backend.set_view_state(md::view_state_lines(s, f.status, f.error));
    s.view_key = key;
  }
}

}  // namespace plexa::ui::views::convert
