/*
 * Draws the left column of the Record view: a card with either the recording form or the running
 * recording, and the list of sources under it. The caller passes validated state in
 * LeftColumnInput; edits go straight into the RecordForm, while clicks and directory changes come
 * back as flags in LeftColumnResult for the caller to act on. Heights are measured while drawing
 * and kept in ImGui's storage, so each frame is laid out with the sizes of the one before. Apart
 * from the folder picker and the route change to Connect, nothing is carried out here.
 */
#include "ui/views/record/parts/layout/left_column.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/style.hpp"

#include "paths/paths.hpp"
#include "platform/folder_picker.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "ui/views/record/parts/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace plexa::ui::views::record::parts::layout {

namespace w = widgets;
namespace st = logic::status;
namespace item_probe = ui::components::item_probe;

namespace {

constexpr const char* kDirHelp =
    "Root folder for all recordings. Each recording is saved inside it under sub-<subject>/ses-<session>/.";
constexpr const char* kSessionHelp =
    "Numeric session ID (1 or higher). Groups recordings from one visit: becomes the ses-<session> folder and the "
    "ses-S<session> part of the file name. Increase it when the same subject records again on a later visit.";
constexpr const char* kSubjectHelp =
    "Numeric participant ID (1 or higher). Becomes the sub-<subject> folder and the subj-<subject> part of the file "
    "name.";
constexpr const char* kTaskHelp =
    "Optional name for what is being recorded (e.g. rest, oddball). Saved in the task-<name> part of the file name, "
    "lowercased with spaces turned into dashes.";
constexpr const char* kRunHelp =
    "Numeric repeat counter (1 or higher) for the same task within a session \u2014 the run-<run> part of the file "
    "name. Increase it for each repeat.";
constexpr const char* kPreviewHelp =
    "Where the next recording will be saved: the subfolder (inside the directory above) and the file name. The date "
    "and time are filled in when recording starts.";

// Tests the item submitted last, so it has to follow its widget directly. The flag lets disabled
// items show their help too.
void tooltip(const char* text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

void muted(const theme::Palette& p, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

// The message is part of the probe name, and the probe must come right after the text because it
// records the last item.
void error_line(const theme::Palette& p, const std::string& text) {
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::PushStyleColor(ImGuiCol_Text, p.error.vec4());
  components::peer_text_wrapped(text);
  ImGui::PopStyleColor();
  item_probe::probe_last_item("record:error:" + text);
}

constexpr const char* kWaitHelp = "Waiting for the backend to answer";

// Wrapped to the card's width, each line probed with its text.
void problem_lines(const theme::Palette& p, const LeftColumnInput& in, float cw) {
  // Shared by the form and the active card, so progress and problems show in both states.
  if (in.progress) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    ImGui::TextUnformatted(in.progress->c_str());
    ImGui::PopStyleColor();
    item_probe::probe_last_item("record:progress:" + *in.progress);
  }
  for (const auto& line : in.problems) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushStyleColor(ImGuiCol_Text, p.error.vec4());
    // The wrap position is an x within the window, not a width, hence the cursor is added to cw.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + cw);
    components::peer_text(line);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    item_probe::probe_last_item("record:problem:" + line);
  }
}

// Fills `out` with what the user did in this frame. Errors shown here were worked out by the
// caller before the call, so an edit made now is judged in a later frame.
void render_form(const FrameContext& ctx, const LeftColumnInput& in, prefs::RecordForm& form, float cw,
                 LeftColumnResult& out) {
  const theme::Palette& p = ctx.palette;
  muted(p, "Directory");
  tooltip(kDirHelp);
  ImGui::Dummy(ImVec2(0, 5));
  // In a narrow card the field gives way, so that the button keeps its whole label.
  float browse_w =
      std::max(cw * 0.16f - 6.f, ImGui::CalcTextSize("Browse...").x + 2 * ImGui::GetStyle().FramePadding.x);
  // The field, the gap of 6 and the button add up to cw. With cw 500 the button gets 74 and the
  // field 420; if the label needs 90, the field shrinks to 404.
  auto dr = w::styled_text_input("##directory", form.directory, "", in.dir.error.has_value(), p,
                                 std::min(cw * 0.84f, cw - 6.f - browse_w));
  tooltip(kDirHelp);
  // An edit and a commit are reported apart: typing sets only the first, leaving the field sets
  // the second.
  if (dr.changed) out.directory_edited = true;
  if (dr.lost_focus) out.directory_committed = true;
  ImGui::SameLine(0, 6);
  if (ImGui::Button("Browse...", ImVec2(browse_w, 0))) {
    // When the picker returns nothing, the directory and both flags stay as they were. A picked
    // folder counts as committed at once, since the text field never loses focus for it.
    if (auto picked =
            platform::pick_folder({"Choose the recordings folder", paths::existing_dir_or_default(form.directory)})) {
      form.directory = paths::to_lossy_string(*picked);
      out.directory_committed = true;
    }
  }
  tooltip("Choose the recordings folder");
  ImGui::Dummy(ImVec2(0, 4));
  if (in.dir.error) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.error.vec4());
    components::peer_text_wrapped(*in.dir.error);
    ImGui::PopStyleColor();
  } else if (in.dir.will_be_created && in.directory_committed) {
    // Held back until the directory is committed, so the note does not flicker over half-typed
    // paths.
    muted(p, "Will be created");
  }
  ImGui::Dummy(ImVec2(0, 10));
  // The row is 8 units wide (1 + 1 + 5 + 1) plus three gaps of 8. With cw 424 a unit is 50, Task
  // gets 250, and the total is 424 again.
  float unit = std::max((cw - 24.f) / 8.f, 20.f);
  struct Field {
    const char* label;
    const char* id;
    std::string* text;
    const char* hint;
    const char* help;
    float width;
    bool error;
  } fields[] = {
      {"Session", "##session", &form.session, "1", kSessionHelp, unit, in.session_error.has_value()},
      {"Subject", "##subject", &form.subject, "42", kSubjectHelp, unit, in.subject_error.has_value()},
      {"Task", "##task", &form.task, "optional", kTaskHelp, unit * 5, false},
      {"Run", "##run", &form.run, "1", kRunHelp, unit, in.run_error.has_value()},
  };
  // Labels and inputs are drawn in two passes that step x by the same widths, which keeps each
  // label above its input. The first item of a pass skips SameLine and so starts a new row.
  float x0 = ImGui::GetCursorPosX();
  float x = x0;
  for (auto& f : fields) {
    if (&f != &fields[0]) ImGui::SameLine(x);
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    bool cut = ui::components::fit_text(f.label, f.width);
    ImGui::PopStyleColor();
    // A shortened label leaves out the help here; the input below it still shows it.
    if (!cut) tooltip(f.help);
    x += f.width + 8;
  }
  x = x0;
  for (auto& f : fields) {
    if (&f != &fields[0]) ImGui::SameLine(x);
    // The result is not needed: the text is edited in place in `form` through the pointer.
    w::styled_text_input(f.id, *f.text, f.hint, f.error, p, f.width);
    item_probe::probe_last_item(std::string("record:field:") + f.label);
    tooltip(f.help);
    x += f.width + 8;
  }
  if (in.session_error) error_line(p, "Session: " + *in.session_error);
  if (in.subject_error) error_line(p, "Subject: " + *in.subject_error);
  if (in.run_error) error_line(p, "Run: " + *in.run_error);
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, p.input_bg.vec4());
  ImGui::BeginChild("preview", ImVec2(cw, ImGui::GetTextLineHeight() * 2 + 22), false);
  ImGui::SetCursorPos(ImVec2(8, 6));
  {
    fonts::Scope f(fonts::Family::Proportional, 12.f);
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    ui::components::fit_text(in.preview.folder, cw - 16.f);
    ImGui::PopStyleColor();
  }
  // ImGui has already moved the cursor down by the item spacing; taking it off leaves a gap of
  // exactly 3 between the two lines.
  ImGui::SetCursorPos(ImVec2(8, ImGui::GetCursorPosY() + 3 - ImGui::GetStyle().ItemSpacing.y));
  {
    fonts::Scope f(fonts::Family::Proportional, 13.f);
    ui::components::fit_text(in.preview.file, cw - 16.f);
    item_probe::probe_last_item("record:preview:" + in.preview.file);
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // After EndChild the child window itself is the last item, so the help covers the whole preview
  // box.
  tooltip(kPreviewHelp);
  if (in.name_error) error_line(p, *in.name_error);
  problem_lines(p, in, cw);
  ImGui::Dummy(ImVec2(0, 14));
  // While an answer is pending the button is off even if starting is allowed, so one request
  // cannot be followed by a second click.
  const bool enabled = in.start_allowed && !in.waiting;
  if (w::filled_button("Start recording", ImVec2(cw, 40), p.accent, enabled)) out.start = true;
  item_probe::probe_last_item("record:start");
  if (in.waiting) item_probe::probe_last_item("record:waiting");
  // Waiting is checked first, because it disables the button whatever start_allowed says.
  tooltip(in.waiting         ? kWaitHelp
          : in.start_allowed ? "Start recording all connected sources into the file shown above"
                             : "Connect at least one device and fix any errors in the fields above first");
}

// Reads only `in` and reports only the stop click; the form is not touched while this card is
// shown.
void render_active(const FrameContext& ctx, const LeftColumnInput& in, float cw, LeftColumnResult& out) {
  const theme::Palette& p = ctx.palette;
  float elapsed_h;
  {
    fonts::Scope f(fonts::Family::Proportional, 28.f);
    ImGui::TextUnformatted(in.elapsed.c_str());
    // Measured inside the font scope and kept for the badge, which is drawn in a smaller font.
    elapsed_h = ImGui::GetItemRectSize().y;
  }
  ImGui::SameLine(0, 8);
  {
    // The badge sits on the middle of the elapsed time.
    fonts::Scope f(fonts::Family::Proportional, 11.f);
    ImVec2 ts = ImGui::CalcTextSize("RECORDING");
    ImVec2 size(ts.x + 12, ts.y + 6);
    // Moves the badge down by half the height difference: 28 against 18 gives 5. A badge taller
    // than the time is not moved up.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max((elapsed_h - size.y) / 2, 0.f));
    ImVec2 pos = ImGui::GetCursorScreenPos();
    auto* dl = ImGui::GetWindowDrawList();
    dl->AddRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), p.error.u32(), 4, 0, 1.f);
    dl->AddText(ImVec2(pos.x + 6, pos.y + 3), p.error.u32(), "RECORDING");
    // Drawing through the draw list does not advance the layout, so the Dummy reserves the badge's
    // space.
    ImGui::Dummy(size);
  }
  ImGui::Dummy(ImVec2(0, 10));
  {
    fonts::Scope f(fonts::Family::Proportional, 14.f);
    muted(p, st::recording_file_label(in.recording_file));
  }
  ImGui::Dummy(ImVec2(0, 4));
  muted(p, std::to_string(in.markers_added) + " markers added");
  if (in.disk) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushStyleColor(ImGuiCol_Text, w::disk_colour(in.disk->level, p));
    components::peer_text(in.disk->text);
    ImGui::PopStyleColor();
  }
  problem_lines(p, in, cw);
  ImGui::Dummy(ImVec2(0, 14));
  if (w::filled_button("Stop recording", ImVec2(cw, 40), p.error, !in.waiting)) out.stop = true;
  item_probe::probe_last_item("record:stop");
  if (in.waiting) item_probe::probe_last_item("record:waiting");
  if (in.waiting) tooltip(kWaitHelp);
}

// in.rows is dereferenced once live.sources is not zero, so it must point to a list by then.
void render_sources(const FrameContext& ctx, const LeftColumnInput& in, float cw, bool fill_height) {
  const theme::Palette& p = ctx.palette;
  w::render_section_title("Sources", p);
  ImGui::SameLine(0, 0);
  muted(p, " - " + std::to_string(in.live.sources) + " connected - " + std::to_string(in.live.channels) + " ch");
  if (in.live.sources == 0) {
    muted(p, "No sources connected");
    if (ImGui::Button("Open Connect \u2192")) ctx.route = sidebar::Route::Connect;
    item_probe::probe_last_item("record:open_connect");
    return;
  }
  const float sp = ImGui::GetStyle().ItemSpacing.y;
  // Lost sources are skipped in the loop below too; the estimate has to count the same rows.
  std::size_t shown = std::count_if(in.rows->begin(), in.rows->end(),
                                    [](const st::SourceRow& r) { return r.status != st::SourceStatus::Lost; });
  float rows_h = static_cast<float>(shown) * (34.f + 2 * sp + 1.f);
  // The rows take what they drew in the last frame (their separators and spacing included); when
  // they all fit, the list shows no scroll bar.
  ImGuiStorage* store = ImGui::GetStateStorage();
  // The height is stored in the parent window's storage, which is why the store is fetched before
  // BeginChild and written after EndChild.
  const ImGuiID drawn_id = ImGui::GetID("sources_drawn_h");
  const float drawn_last = store->GetFloat(drawn_id, rows_h);
  const float cap = 34.f * 6 + 12;
  // With fill_height the list takes the remaining space within 80 to 216: 500 left gives 216, 30
  // left gives 80. Otherwise it follows its rows up to the same cap.
  float h = fill_height ? std::min(cap, std::max(ImGui::GetContentRegionAvail().y, 80.f))
                        : std::min(std::max(rows_h, drawn_last), cap);
  // The half pixel absorbs rounding, which could otherwise bring up a scroll bar for rows that
  // fit.
  const bool fits = drawn_last <= h + 0.5f;
  ImGui::BeginChild("sources", ImVec2(cw, h), false,
                    fits ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse : 0);
  for (const auto& r : *in.rows) {
    if (r.status == st::SourceStatus::Lost) continue;
    w::render_source_icon(r.kind, p, ctx.theme.dark);
    ImGui::SameLine(0, 9);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
    // The pills line up 108 from the right edge, at 392 for cw 500, but never left of 200. The
    // name is cut 8 short of them.
    const float pill_x = std::max(cw - 108.f, 200.f);
    ui::components::fit_text(st::row_text(r), pill_x - ImGui::GetCursorPosX() - 8.f);
    ImGui::SameLine(pill_x);
    w::render_status_pill(r.status, p, ctx.theme.dark);
    item_probe::probe_last_item("record:pill:" + r.name);
    ImGui::Separator();
  }
  // The cursor position counts from the top of the content, scrolled or not, so this is the full
  // height of the rows even when the list is capped.
  const float drawn = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  store->SetFloat(drawn_id, drawn);
}

}  // namespace

// Draws the card first and the sources after it, since the list measures the space that the card
// leaves.
LeftColumnResult render_left_column(const FrameContext& ctx, const LeftColumnInput& in, prefs::RecordForm& form,
                                    float width, bool fill_height) {
  LeftColumnResult out;
  // Nine tenths of the inner width, but at least 300: width 500 gives 421.2, width 340 gives 300.
  // The inner max keeps the upper bound from dropping below the lower one, which std::clamp
  // requires.
  float cw = std::clamp(0.9f * (width - 32.f), 300.f, std::max(width - 32.f, 300.f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ctx.palette.card_bg.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui::style::kCardRounding);
  // The card is as tall as what it held in the last frame, so the sources list gets the rest.
  ImGuiStorage* store = ImGui::GetStateStorage();
  // Form and active card keep separate heights, so starting or stopping a recording does not begin
  // with the other card's size.
  ImGuiID height_id = ImGui::GetID(in.recording ? "record_card_h_active" : "record_card_h_form");
  float height = store->GetFloat(height_id, in.recording ? 230.f : 320.f);
  ImGui::BeginChild("record_card", ImVec2(width, height), true);
  if (in.recording) {
    render_active(ctx, in, cw, out);
  } else {
    render_form(ctx, in, form, cw, out);
  }
  // Takes off the spacing after the last item and adds the bottom padding of 16.
  float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 16.f;
  ImGui::EndChild();
  store->SetFloat(height_id, std::max(used, 120.f));
  // The card's padding, rounding and background end here, so the sources list does not inherit
  // them.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 14));
  render_sources(ctx, in, cw, fill_height);
  return out;
}

}  // namespace plexa::ui::views::record::parts::layout
