/*
 * Runs one frame of a viewer page. show takes the page's state out of temporary storage, lets
 * frame work on it and puts it back, so the state is owned by the call while drawing. frame copies
 * the shared values, chooses a stream, fetches its window, runs the signal pipeline and then draws
 * the sections and dialogs. A step with nothing to show ends the frame early with a card or a line
 * of text. Later steps rely on earlier ones: the stream must be settled before the fetch, and the
 * tab before the pipeline.
 */
#include "ui/views/viewer/viewer.hpp"

#include "device_meta/device_meta.hpp"
#include "paths/paths.hpp"
#include "ui/fonts.hpp"
#include "viewer/file_mode.hpp"
#include "viewer/prefs.hpp"
#include "ui/views/viewer/colors.hpp"
#include "viewer/fetch.hpp"
#include "ui/views/viewer/keys.hpp"
#include "ui/views/viewer/markers.hpp"
#include "ui/views/viewer/modals.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "ui/views/viewer/modals/settings_modal.hpp"
#include "ui/views/viewer/snapshot/capture.hpp"
#include "ui/views/viewer/modals/snapshot_modal.hpp"
#include "ui/views/viewer/view_state.hpp"
#include "viewer/signal/pipeline.hpp"
#include "viewer/trace_style/schemes.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::viewer {

platform::TempKey<bool> ui_reset_request_id() { return platform::TempKey<bool>("UiResetRequest"); }
platform::TempKey<bool> viewer_settings_reset_id() { return platform::TempKey<bool>("ViewerSettingsReset"); }

using sections::text_line;
using sections::u32;

namespace {

// One read's copy of the shared state, so the values agree with each other and the state need not
// be held while drawing.
struct FrameValues {
  state::ViewerSourceMode mode;
  std::vector<std::string> keys;
  std::optional<std::string> notice, error;
  bool loading = false;
  bool live_devices = false;
  bool development = false;
  bool marker_ready = false;
  bool recording = false;
};

FrameValues read_frame_values(const FrameContext& ctx) {
  FrameValues v;
  auto g = ctx.read_state();
  const auto& st = *g;
  v.mode = st.viewer_source_mode;
  if (v.mode.is_live()) {
    for (const auto& [k, _] : st.live.signal_buffers) v.keys.push_back(k);
  } else {
    for (const auto& k : v.mode.stream_keys) {
      // Streams of the file that have no buffer yet are left out; if none has one, the list is
      // empty and the no-source screen shows.
      if (st.live.signal_buffers.contains(k)) v.keys.push_back(k);
    }
  }
  v.notice = st.viewer_notice;
  v.error = st.file_review_error;
  v.loading = st.file_review_loading;
  v.live_devices = st.devices_info().is_object() && !st.devices_info().empty();
  v.development = st.development;
  v.marker_ready = st.marker_device_port.has_value();
  v.recording = st.is_recording;
  std::sort(v.keys.begin(), v.keys.end());
  return v;
}

// Seconds a notice of a switch back to live stays once live streams show.
constexpr double kSwitchNoticeSec = 8.0;

// Messages say what is true now: the refusal for listed live devices goes when none is listed, and
// the notice of a switch back to live goes a while after live streams show.
void drop_stale_messages(const FrameContext& ctx, FrameValues& v, ScreenRuntime& rt) {
  // Matched by its text, so other errors stay until something else clears them.
  const bool stale_refusal = v.error && *v.error == plexa::viewer::file_mode::kLiveDevicesRefusal && !v.live_devices;
  bool stale_notice = false;
  if (v.mode.is_live() && v.notice && !v.keys.empty()) {
    const double now = ImGui::GetTime();
    // A new text restarts the clock and a repeated one keeps its start: a notice first seen beside
    // live streams at 100 s goes in the first frame at or after 108 s.
    if (!rt.notice_shown || rt.notice_shown->first != *v.notice) rt.notice_shown = std::pair{*v.notice, now};
    stale_notice = now - rt.notice_shown->second >= kSwitchNoticeSec;
  }
  if (!stale_refusal && !stale_notice) return;
  // The write access is taken only when there is something to drop.
  auto g = ctx.write_state();
  // The state may have changed since it was copied, so a message is cleared only if it is still
  // the one judged above; a newer one survives.
  if (stale_refusal && g->file_review_error == v.error) g->file_review_error.reset();
  if (stale_notice && g->viewer_notice == v.notice) g->viewer_notice.reset();
  // The copy is cleared as well, or this frame would still draw the message.
  if (stale_refusal) v.error.reset();
  if (stale_notice) {
    v.notice.reset();
    rt.notice_shown.reset();
  }
}

// The same two reds as EntryColours in the numeric entry, defined separately: change both to keep
// them alike.
theme::Color32 error_red(const theme::Theme& t) {
  return t.dark ? theme::Color32::rgb(220, 60, 60) : theme::Color32::rgb(176, 32, 32);
}

// A centred card of the given content height estimate.
template <class F>
void centred_card(const char* id, const ViewerColors& c, float block, F&& body) {
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // Rounded to 1/32 of a point; a block taller than the space starts at the top instead of at a
  // negative offset.
  float top = std::max(std::round((avail.y - block) * 0.5f * 32) / 32, 0.0f);
  // 800 points of space give a 460-point card and 400 give 368. With 200 the card keeps its
  // minimum of 280, and the clamp on the next offset keeps it at the left edge.
  float w = std::clamp(avail.x - 32, 280.0f, 460.0f);
  ImGui::Dummy(ImVec2(0, top));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail.x - w) * 0.5f, 0.0f));
  // The card is as high as its content: drawn behind it once the content is laid out.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Content goes to channel 1 and the background, whose height is known only later, to channel 0,
  // which the merge puts underneath. Splits of one draw list do not nest, so `body` must not split
  // it again.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 14, p0.y + 14));
  ImGui::BeginGroup();
  ImGui::PushID(id);
  // With the 14 points already added on the left, taking off 28 leaves the same margin on the
  // right.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w - 28);
  body();
  ImGui::PopTextWrapPos();
  ImGui::PopID();
  ImGui::EndGroup();
  // Refers to the group just ended, so no other item may come between EndGroup and this line.
  float bottom = ImGui::GetItemRectMax().y + 14;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(p0, ImVec2(p0.x + w, bottom), u32(c.card), 12);
  dl->AddRect(p0, ImVec2(p0.x + w, bottom), u32(c.border), 12, 0, 1);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(p0.x, bottom));
  // Moving the cursor alone does not extend the window's content; this empty item makes the card's
  // bottom padding count.
  ImGui::Dummy(ImVec2(w, 0));
}

std::string recordings_folder() { return paths::to_lossy_string(paths::default_recordings_dir()); }

// The model's notice (unless it only repeats `shown`) and its error, each followed by `gap`.
void notice_and_error(const FrameContext& ctx, const ViewerColors& c, const FrameValues& v, const std::string& shown,
                      float gap) {
  if (v.notice && *v.notice != shown) {
    text_line(v.notice->c_str(), c.secondary_text, 12);
    ImGui::Dummy(ImVec2(0, gap));
  }
  if (v.error) {
    text_line(v.error->c_str(), error_red(ctx.theme), 12);
    ImGui::Dummy(ImVec2(0, gap));
  }
}

void no_source_screen(const FrameContext& ctx, const ViewerColors& c, const FrameValues& v, ViewerState& vs) {
  std::string reviewing;
  // A file that could not be opened is not under review: only the failure shows.
  const bool open_failed = v.error && v.error->starts_with(plexa::viewer::file_mode::kOpenFailedPrefix);
  // Stays empty for a live source; otherwise it is also passed to notice_and_error, so a notice
  // with the same text is not drawn twice.
  if (!v.mode.is_live() && !open_failed)
    reviewing = "Reviewing file: " + plexa::viewer::file_mode::file_name_for_status(v.mode.path);
  // 104 only serves the vertical centring: the card still grows with the optional lines.
  centred_card("##no_source", c, 104, [&] {
    text_line("Viewer", c.text, 18);
    ImGui::Dummy(ImVec2(0, 6));
    text_line("No active devices streaming.", c.secondary_text, 14);
    ImGui::Dummy(ImVec2(0, 4));
    text_line(("Recordings: " + recordings_folder()).c_str(), c.muted_text, 12);
    if (!reviewing.empty()) {
      text_line(reviewing.c_str(), c.selected_fill, 12);
      ImGui::Dummy(ImVec2(0, 2));
    }
    notice_and_error(ctx, c, v, reviewing, 2);
    if (v.loading) {
      text_line("Loading selected file...", c.secondary_text, 12);
      ImGui::Dummy(ImVec2(0, 2));
    }
    bool enabled = !v.loading && !v.live_devices;
    if (!enabled) ImGui::BeginDisabled();
    // Only raises a flag; frame calls recordings_window right after this screen.
    if (ImGui::Button("Open Recording")) vs.rt.recordings_modal_open = true;
    if (!enabled) ImGui::EndDisabled();
    if (v.live_devices) {
      ImGui::Dummy(ImVec2(0, 2));
      text_line("Disconnect live devices to enable file review.", c.muted_text, 12);
    }
  });
}

// The card keeps the transport below its text, so a view without data can always be left.
void no_data_card(const ViewerColors& c, ViewerState& vs, double timeline_start, double timeline_end) {
  centred_card("##no_data", c, 74 + 48, [&] {
    text_line("Viewer", c.text, 18);
    ImGui::Dummy(ImVec2(0, 6));
    text_line("No data available for selected time window.", c.secondary_text, 14);
    ImGui::Dummy(ImVec2(0, 10));
    const double W = vs.settings.prefs.window_sec;
    // The view end is one window after the start, but not past the end of the data: with a start
    // of 0, an end of 4 and a 10 s window it is 4.
    sections::transport_row(c, vs.rt, W, std::min(timeline_start + W, timeline_end), timeline_end, false);
  });
}

void file_badges(const FrameContext& ctx, const ViewerColors& c, const FrameValues& v) {
  std::string badge;
  if (!v.mode.is_live()) {
    badge = "Reviewing file: " + plexa::viewer::file_mode::file_name_for_status(v.mode.path);
    ImFont* f = fonts::get(fonts::Family::Proportional, 12);
    ImVec2 ts = f->CalcTextSizeA(12, FLT_MAX, 0, badge.c_str());
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 size(ts.x + 20, ts.y + 8);
    // Reserves the space in the layout, since the shapes and text below go straight to the draw
    // list and take up none.
    ImGui::Dummy(size);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), u32(c.red_wash), size.y * 0.5f);
    dl->AddRect(p, ImVec2(p.x + size.x, p.y + size.y), u32(c.selected_fill), size.y * 0.5f, 0, 1);
    dl->AddText(f, 12, ImVec2(p.x + 10, p.y + 4), u32(c.text), badge.c_str());
    ImGui::Dummy(ImVec2(0, 8));
  }
  // For a live source `badge` is empty, so it holds back no notice that has text.
  notice_and_error(ctx, c, v, badge, 6);
}

// Drops the `causal` state carried between frames. frame calls this when the stream changes or
// when there is no window or no tab, so a later run does not continue from unrelated samples.
void reset_runtime(plexa::viewer::ViewerSettings& s) { s.runtime.causal.reset(); }

// The last frame a viewer was drawn in, and whether it showed the no-data card.
struct Visit {
  int frame = -1;
  bool no_data = false;
};

// The frame after the view state was taken; returns when the frame ends (early or not).
// `no_data` is set when the frame ends on the no-data card.
void frame(const FrameContext& ctx, const PageState& page, ViewerState& vs, const ViewerColors& colors, bool& no_data) {
  auto& s = vs.settings;
  auto& rt = vs.rt;
  if (!vs.prefs.prefs_loaded) plexa::viewer::prefs::read(s, vs.prefs);
  markers::normalize_presets(s.prefs.marker_presets);
  // Limited to 1 to 30 s after the preferences are read, because they may bring in another value,
  // and before anything below uses it.
  if (s.prefs.window_sec < 1.0) s.prefs.window_sec = 1.0;
  if (s.prefs.window_sec > 30.0) s.prefs.window_sec = 30.0;

  // Also ahead of the early returns, so the cards are reported too. The stream and tab are still
  // those left by the previous frame.
  view_state::publish_if_due(ctx.backend, vs);
  // Before any early return: a screenshot is this frame's only.
  snapshot::frame_step(ctx.shell, s.snapshot);

  FrameValues v = read_frame_values(ctx);
  drop_stale_messages(ctx, v, vs.rt);
  if (v.keys.empty()) {
    no_source_screen(ctx, colors, v, vs);
    modals::recordings_window(ctx, colors, vs);
    return;
  }
  file_badges(ctx, colors, v);

  std::string chosen = plexa::viewer::fetch::choose_stream(s.runtime.selected_stream, page.viewer_key, v.keys);
  if (chosen != s.runtime.selected_stream) {
    s.runtime.selected_stream = chosen;
    // A paused position belonged to the former stream's timeline, so the new stream starts at its
    // newest data, without the old carried state or history.
    rt.follow_live = true;
    reset_runtime(s);
    s.caches.invalidate_history();
  }
  std::optional<std::uint64_t> file_request;
  if (!v.mode.is_live()) file_request = v.mode.review_request_id;
  auto fr = plexa::viewer::fetch::fetch_window(ctx.backend.state, s, rt, file_request);
  if (!fr.window) {
    no_data_card(colors, vs, fr.timeline_start, fr.timeline_end);
    // Markers are not sent from here: there is no window to place them in.
    (void)keys::handle(rt, s.prefs, fr.timeline_start, fr.timeline_end);
    reset_runtime(s);
    no_data = true;
    return;
  }
  if (fr.window->time_problem) {
    // Wrapped: several stretches make a long line.
    ImGui::PushTextWrapPos(0.0f);
    text_line(fr.window->time_problem->c_str(), error_red(ctx.theme), 12);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 6));
  }
  if (fr.window->tabs.empty()) {
    // Falls back to the default tab name. `no_data` stays false, as this is not the no-data card
    // and show must not treat it as one.
    s.runtime.active_tab = "EEG";
    reset_runtime(s);
    s.caches.sweep = plexa::viewer::signal::SweepState{};
    text_line("No EXG channels available for selected source.", colors.secondary_text, 14);
    return;
  }
  const std::vector<plexa::viewer::ChannelTrace>* traces = fr.window->tab(s.runtime.active_tab);
  if (!traces) {
    // The tab remembered from another stream may not exist here. The first one is taken instead;
    // the check above guarantees there is one.
    s.runtime.active_tab = fr.window->tabs.front().first;
    traces = fr.window->tab(s.runtime.active_tab);
  }

  // Filled by position, so the order must follow the members of PipelineInput.
  plexa::viewer::signal::PipelineInput in{fr.window,
                                          s.runtime.selected_stream,
                                          s.runtime.active_tab,
                                          fr.profile,
                                          s.prefs,
                                          rt.follow_live,
                                          fr.development,
                                          fr.window->end};
  const plexa::viewer::signal::PreparedTraces* prepared =
      plexa::viewer::signal::run_pipeline(in, s.runtime, s.caches, s.scratch);
  if (!prepared) {
    no_data_card(colors, vs, fr.timeline_start, fr.timeline_end);
    no_data = true;
    return;
  }

  sections::SectionContext sc;
  {
    // A second short read, because the stream whose label is wanted was not settled at the first
    // one.
    auto g = ctx.read_state();
    if (g->devices_info().is_object()) {
      if (auto it = g->devices_info().find(s.runtime.selected_stream); it != g->devices_info().end()) {
        sc.montage_label = device_meta::source_montage_label(*it);
      }
    }
  }
  sc.streams = v.keys;
  sc.traces = traces;
  sc.prepared = prepared;
  sc.styles = plexa::viewer::trace_style::resolve_trace_styles(
      s.prefs.trace_style,
      plexa::viewer::Rgba{colors.secondary_text.r, colors.secondary_text.g, colors.secondary_text.b, 255},
      prepared->traces);
  sc.timeline_start = fr.timeline_start;
  sc.timeline_end = fr.timeline_end;
  sc.sample_rate = fr.srate;
  sc.claimed_rate = fr.claimed_srate;
  sc.stalled_since = fr.stalled_since;
  // At least one window long, and never zero: 4 s of data with a 10 s window give a span of 10.
  sc.timeline_span = std::max({fr.timeline_end - fr.timeline_start, s.prefs.window_sec, 0.1});
  // The earliest view end that still fills a window: data from 100 to 300 with a 10 s window give
  // 110, data ending at 104 give 104.
  sc.min_view_end = std::min(fr.timeline_start + s.prefs.window_sec, fr.timeline_end);
  sc.sweep_offset = prepared->sweep_rotation;
  sc.pad_samples = prepared->nan_prefix;
  sc.colors = colors;
  sc.stream_labels = rt.stream_labels;
  sc.window = fr.window;
  sc.is_recording = v.recording;
  sc.development = v.development;
  // Within 0.05 s counts as live, so a window ending at 99.96 on a timeline ending at 100 is at
  // the edge.
  sc.at_live_edge = std::abs(fr.window->end - fr.timeline_end) <= 0.05;
  sc.marker_stream_ready = v.marker_ready;
  sc.gate_by_contact = fr.profile.gate_by_contact;
  sc.file_mode = !v.mode.is_live();
  sc.backend = &ctx.backend;

  // Runs after the fetch, so a view moved by a key is fetched in the next frame. The marker is
  // kept until the sections are drawn.
  auto marker = keys::handle(rt, s.prefs, fr.timeline_start, fr.timeline_end);

  bool open_marker_modal = false;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, u32(colors.card));
  ImGui::PushStyleColor(ImGuiCol_Border, u32(colors.border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 12);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##viewer_frame", ImVec2(0, 0), true,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // Popped right after BeginChild, so the frame gets the style and its contents do not inherit it.
  // The counts must match the pushes.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  sections::render_sections(sc, vs, open_marker_modal, ctx.shell);
  ImGui::EndChild();

  // A marker goes to the live recording: pressed while a file is reviewed it belongs to none.
  if (marker && !sc.file_mode)
    ctx.backend.send_ui_command("add marker", state::UiCommand{state::UiCommand::AddMarker{*marker}});
  // Only ever sets the flag: assigning it would close the dialog in the next frame without a
  // request.
  if (open_marker_modal) rt.marker_modal_open = true;
  modals::marker_window(colors, vs);
  modals::settings_window(ctx.shell, colors, vs, ctx.shell.input_time());
  modals::snapshot_window(ctx.shell, colors, vs);
  // The window was fetched paused but following is on by now, so the view went back to live within
  // this frame; the new epoch marks that jump.
  if (fr.paused_at_fetch && rt.follow_live) ++rt.plot_epoch;
  plexa::viewer::prefs::save(s, vs.prefs);
}

}  // namespace

void show(const FrameContext& ctx, PageState& page) {
  ViewerColors colors = ViewerColors::from_theme(ctx.theme);
  auto& temp = ctx.shell.temp();
  ImGui::PushID("viewer_page");
  // The id depends on the id stack, so viewers drawn in different windows keep separate states.
  auto key = platform::TempKey<ViewerState>(ImGui::GetID("##viewer_state"));
  auto prefs_key = platform::TempKey<plexa::viewer::prefs::ViewerPrefsState>(ImGui::GetID("##viewer_prefs"));
  // This removes the state from storage, so it must be inserted again below. A first visit starts
  // from a default state.
  std::optional<ViewerState> taken = temp.take(key);
  ViewerState vs = taken ? std::move(*taken) : ViewerState{};
  // Taking the flag consumes it, so one request resets once. With prefs_loaded cleared, frame
  // reads the preferences again right away.
  if (temp.take(viewer_settings_reset_id()).value_or(false)) {
    vs.settings = plexa::viewer::ViewerSettings{};
    vs.rt = ScreenRuntime{};
    vs.prefs.prefs_loaded = false;
  }
  (void)prefs_key;
  // Coming back to a viewer that was left on the no-data card follows the newest data again.
  auto visit_key = platform::TempKey<Visit>(ImGui::GetID("##viewer_visit"));
  const int now = ImGui::GetFrameCount();
  // Last drawn in frame 120 and now in 121 is an unbroken visit and changes nothing; now in 200
  // means the page was left. A second draw within one frame does not count as coming back.
  if (const Visit* last = temp.get(visit_key); last && last->no_data && last->frame != now - 1 && last->frame != now) {
    vs.rt.follow_live = true;
  }
  bool no_data = false;
  // frame has several early returns; keeping the storage work out here puts the state back after
  // each of them.
  frame(ctx, page, vs, colors, no_data);
  temp.insert(visit_key, Visit{now, no_data});
  temp.insert(key, std::move(vs));
  ImGui::PopID();
}

}  // namespace plexa::ui::views::viewer
