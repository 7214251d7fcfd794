/*
 * Draws the column of recent recordings: search box and folder button, the state of the scan, then
 * the grouped list. The groups are flattened into lines of known height, so that a clipped loop
 * can draw them. A button pressed in a row is only noted during that loop and applied after it:
 * reuse copies the naming fields parsed from the file name into the form, open asks the viewer and
 * changes the route if it accepts. A refused open goes back to the caller in the result.
 */
#include "ui/views/record/parts/layout/recent.hpp"
#include "ui/style.hpp"

#include "paths/paths.hpp"
#include "platform/opener.hpp"
#include "ui/components/inline_loading.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/components/search_box.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/fonts.hpp"
#include "ui/layout.hpp"
#include "util/text.hpp"
#include "ui/views/record/parts/logic/integrity.hpp"
#include "viewer/file_mode.hpp"

#include <imgui.h>

#include <algorithm>
#include <filesystem>

namespace plexa::ui::views::record::parts::layout::recent {

namespace fs = std::filesystem;
namespace rc = logic::recent;
namespace ig = logic::integrity;
namespace item_probe = ui::components::item_probe;

namespace {

// What a row's buttons asked for in this frame; None leaves a choice noted from another row in
// place.
enum class Action { None, Reuse, Open };

// Compares only what follows the last dot, and by case: "a.db" passes, "a.db-wal" and "a.DB" do
// not.
bool is_db(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "db") == 0;
}

// One run: the file name (16 points) over the badge and meta line (15 points), "R" and "V" at the right.
constexpr float kNameLine = 16.f, kMetaLine = 15.f;

// Places its parts from the row's start position instead of letting them flow, so the row keeps
// the height line_height gives it. Returns the button pressed and changes neither form nor route
// itself.
Action render_run_row(const FrameContext& ctx, const rc::RecentRecording& r, fs::file_time_type now,
                      const std::string& recording) {
  const theme::Palette& p = ctx.palette;
  Action act = Action::None;
  // Each row has buttons labelled "R" and "V"; the path in the ID stack keeps those of different
  // rows apart.
  ImGui::PushID(r.path.c_str());
  float w = ImGui::GetContentRegionAvail().x;
  // Room kept for the two buttons: a row 300 wide gives the text 248, and the buttons start at
  // 252.
  float text_w = std::max(w - 52.f, 40.f);
  ImVec2 start = ImGui::GetCursorPos();
  {
    fonts::Scope f(fonts::Family::Proportional, 13.f);
    ui::components::fit_text(r.file_name, text_w);
  }
  ImGui::SetCursorPos(ImVec2(start.x, start.y + kNameLine));
  {
    fonts::Scope f(fonts::Family::Proportional, 12.f);
    // Width already taken on the second line, spacing included; what follows is fitted into the
    // rest, never less than 1 point.
    float used = 0.f;
    if (is_db(r.file_name) && r.regular_file) {
      // The callback holds its own copy of the handle, because the check may end after this frame
      // is over.
      auto repaint = ctx.shell.repaint_handle();
      auto st = ig::integrity_for(r.path, r.stamp, [repaint] { repaint.request_repaint(); });
      std::string badge = ig::badge_text(st);
      // Pending, unavailable and clean files have no badge text, so they take no width and the
      // line starts with the next part.
      if (!badge.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
        ui::components::fit_text(badge, text_w);
        ImGui::PopStyleColor();
        item_probe::probe_last_item("record:badge:" + r.file_name);
        used = ImGui::GetItemRectSize().x + ImGui::GetStyle().ItemSpacing.x;
        ImGui::SameLine();
      }
    }
    if (rc::end_in_log(r, recording)) {
      ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
      ui::components::fit_text(std::string(paths::kEndInLog), std::max(text_w - used, 1.f));
      ImGui::PopStyleColor();
      item_probe::probe_last_item("record:wal:" + r.file_name);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", paths::kEndInLogTip.data());
      used += ImGui::GetItemRectSize().x + ImGui::GetStyle().ItemSpacing.x;
      ImGui::SameLine();
    }
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    ui::components::fit_text(rc::meta_line(r.summary, rc::age_of(r.modified, now)), std::max(text_w - used, 1.f));
    ImGui::PopStyleColor();
  }
  fonts::Scope f(fonts::Family::Proportional, 10.f);
  // Centres the buttons on the two text lines: (16 + 15 - 10) / 2 puts them 10.5 points below the
  // row's start.
  ImGui::SetCursorPos(ImVec2(start.x + std::max(w - 48.f, 40.f), start.y + (kNameLine + kMetaLine - 10.f) / 2));
  if (ImGui::SmallButton("R")) act = Action::Reuse;
  item_probe::probe_last_item("record:reuse:" + r.file_name);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Use these settings");
  ImGui::SameLine(0, 4);
  if (ImGui::SmallButton("V")) act = Action::Open;
  item_probe::probe_last_item("record:open:" + r.file_name);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Open in viewer");
  ImGui::PopID();
  return act;
}

// The grouped list flattened into rows of fixed heights, so that only the visible ones are drawn.
struct Line {
  // The kind says which field below counts: `subject`, `session` or `run`. A Gap uses none of
  // them.
  enum class Kind { Gap, Subject, Session, Run } kind;
  const rc::SubjectGroup* subject = nullptr;
  int session = 0;
  const rc::RecentRecording* run = nullptr;
};

// The lines point into `groups`, which must stay alive and unchanged while they are used. One
// subject with one session of two runs gives four lines; a second subject is preceded by a Gap.
std::vector<Line> flatten(const std::vector<rc::SubjectGroup>& groups) {
  std::vector<Line> out;
  for (const auto& g : groups) {
    if (!out.empty()) out.push_back({Line::Kind::Gap});
    out.push_back({Line::Kind::Subject, &g});
    for (const auto& s : g.sessions) {
      out.push_back({Line::Kind::Session, nullptr, s.session});
      for (const auto* r : s.runs) out.push_back({Line::Kind::Run, nullptr, 0, r});
    }
  }
  return out;
}

// Must stay in step with what the drawing code puts out for each kind, or rows and scroll range
// drift apart. A run counts one spacing, not two, as its second line is placed by hand: 16 + 15 +
// 4 = 35 with a spacing of 4.
float line_height(const Line& l) {
  float sp = ImGui::GetStyle().ItemSpacing.y;
  switch (l.kind) {
    case Line::Kind::Gap: return 10.f;
    case Line::Kind::Subject: return 13.f + sp;
    case Line::Kind::Session: return 12.f + sp;
    case Line::Kind::Run: return kNameLine + kMetaLine + sp;
  }
  return 0.f;
}

}  // namespace

// With a target height the card is fixed and the list scrolls in a child of its own; without one
// the rows are laid straight into a card that grows to fit them.
ColumnResult render_recent_column(const FrameContext& ctx, const std::string& root,
                                  const std::vector<rc::RecentRecording>& list, bool running, bool start_failed,
                                  std::optional<float> target_height, std::string& search, prefs::RecordForm& form) {
  ColumnResult out;
  const theme::Palette& p = ctx.palette;
  // Without a target height the card is as tall as what it held in the last frame: the page
  // around it scrolls instead of the list.
  ImGuiStorage* store = ImGui::GetStateStorage();
  // The storage and the ID are both taken before BeginChild, so they belong to the surrounding
  // window; the write after EndChild uses the same pair.
  const ImGuiID grown_id = ImGui::GetID("recent_column_h");
  float h = target_height ? std::max(*target_height, 140.f) : store->GetFloat(grown_id, 140.f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, p.card_bg.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
  // Rounded like the form card beside it.
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui::style::kCardRounding);
  ImGui::BeginChild("recent_column", ImVec2(0, h), true,
                    target_height ? 0 : ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  float avail = ImGui::GetContentRegionAvail().x;
  // Leaves 124 points for the button, which is 116 wide, and the gap before it.
  ui::components::search_box::show(ctx.theme, search, "Search recordings by name", std::max(avail - 124.f, 100.f));
  ImGui::SameLine();
  std::error_code ec;
  // The overload with an error code makes a failed lookup count as "no directory" instead of
  // throwing in the middle of a frame.
  bool root_ok = !root.empty() && fs::is_directory(root, ec);
  ImGui::BeginDisabled(!root_ok);
  if (ImGui::Button("Show in Files", ImVec2(116, 30))) platform::reveal_in_file_manager(root);
  item_probe::probe_last_item("record:show_in_files");
  ImGui::EndDisabled();
  // A disabled item does not report hovering by default; without the flag the tooltip that
  // explains the grey button would never show.
  if (!root_ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Directory will be created on first recording");
  }
  ImGui::Dummy(ImVec2(0, 10));
  // A running scan hides the failure notice. In both cases the list handed in is still drawn
  // below.
  if (running) {
    ui::components::inline_loading::show(ctx.theme, "Scanning recordings...");
    ImGui::Dummy(ImVec2(0, 6));
  } else if (start_failed) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.warning.vec4());
    ImGui::TextUnformatted("Scan failed; retrying shortly");
    ImGui::PopStyleColor();
  }
  auto groups = rc::group(list, search);
  std::optional<float> list_h;
  // Takes 52 points off for the controls above the list, so a target of 400 gives 348; small
  // targets stop at 88.
  if (target_height) list_h = std::max(*target_height - 52.f, 88.f);
  if (groups.empty()) {
    ImGui::Dummy(ImVec2(0, 20));
    fonts::Scope f(fonts::Family::Proportional, 13.f);
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    // A search of nothing but spaces counts as no search when the message is picked.
    ImGui::TextUnformatted(util::trim(search).empty() ? "No recordings yet" : "No recordings match search");
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 20));
  } else {
    // Kept inside the card: a list taller than the room left would give the column a scroll bar
    // that shifts every row button sideways.
    float lh = list_h ? std::max(std::min(*list_h, ImGui::GetContentRegionAvail().y), 88.f) : 0.f;
    if (list_h) ImGui::BeginChild("recent_list", ImVec2(0, lh), false);
    const rc::RecentRecording* chosen = nullptr;
    Action action = Action::None;
    // One clock reading serves all rows, so their ages agree within a frame.
    auto now = fs::file_time_type::clock::now();
    std::string recording;
    {
      // The file name is copied out and `g` ends with this block, so it is not held while the rows
      // are drawn or the viewer is asked.
      auto g = ctx.read_state();
      if (g->is_recording) recording = g->recording_file;
    }
    auto lines = flatten(groups);
    // The first callback gives heights, the second draws. A Gap has no branch in the second, so
    // its height stays blank.
    ui::layout::clipped_rows(
        lines.size(), [&](std::size_t i) { return line_height(lines[i]); },
        [&](std::size_t i) {
          const Line& l = lines[i];
          if (l.kind == Line::Kind::Subject) {
            fonts::Scope f(fonts::Family::Proportional, 13.f);
            ImGui::PushStyleColor(ImGuiCol_Text, p.text.vec4());
            ui::components::fit_text(rc::subject_header(*l.subject));
            ImGui::PopStyleColor();
          } else if (l.kind == Line::Kind::Session) {
            fonts::Scope f(fonts::Family::Proportional, 12.f);
            ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
            ImGui::Text("Session %d", l.session);
            ImGui::PopStyleColor();
          } else if (l.kind == Line::Kind::Run) {
            Action a = render_run_row(ctx, *l.run, now, recording);
            if (a != Action::None) {
              action = a;
              chosen = l.run;
            }
          }
        });
    if (list_h) ImGui::EndChild();
    // Applied once the loop is done and while `groups` still exists. The run number is copied as
    // it is, not raised to the next one, and the form's other fields are left alone.
    if (chosen && action == Action::Reuse) {
      form.subject = chosen->parsed.subject;
      form.task = chosen->parsed.task;
      form.session = std::to_string(chosen->parsed.session);
      form.run = std::to_string(chosen->parsed.run);
    } else if (chosen && action == Action::Open) {
      // The route changes only when the request is accepted; otherwise the user stays here and the
      // caller learns of the refusal.
      if (plexa::viewer::file_mode::request_open_file_mode(ctx.backend.state, paths::to_lossy_string(chosen->path))) {
        ctx.route = sidebar::Route::View;
      } else {
        out.open_refused = true;
      }
    }
  }
  // Height of the content, read while the card is still the current window: the spacing after the
  // last item comes off and the bottom padding goes on. A cursor at 300 with a spacing of 4 gives
  // 308.
  float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 12.f;
  ImGui::EndChild();
  // Takes effect in the next frame, so a list that grows or shrinks is one frame behind.
  if (!target_height) store->SetFloat(grown_id, std::max(used, 86.f));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  return out;
}

}  // namespace plexa::ui::views::record::parts::layout::recent
