/*
 * Draws the window a card opens: device information for a connected source, a template editor for
 * one that is not. show first copies what it needs out of the shared state, then draws from those
 * copies. The tables and editor_rows leave the shared templates alone; they change the local
 * working copy and the selected name and note their requests in a Pending. Once the widgets are
 * drawn, show carries the requests out and finally stores the source's new choice of template.
 */
#include "backend/zmq_client/commands.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/fonts.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/templates.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <map>

namespace plexa::ui::views::connect::device_card::modal {

using nlohmann::json;
namespace tpl = templates;

namespace {

// Template lists resolved for one source, with the inputs they came from. The key is empty until
// the first resolution, which forces one.
struct CacheEntry {
  std::optional<std::tuple<std::string, std::optional<std::string>, std::uint64_t>> key;
  tpl::TemplateLists lists;
};

// One entry per source id, never erased. Being thread_local, it needs no lock of its own.
std::map<std::string, CacheEntry>& cache() {
  thread_local std::map<std::string, CacheEntry> c;
  return c;
}

// What the user asked for while the widgets were drawn. show acts on it afterwards, so the map and
// the lists stay as they are during drawing.
struct Pending {
  std::optional<json> create;
  std::optional<std::string> remove;
  bool changed = false;
};

void editor_rows(const FrameContext& ctx, const CardArgs& a, const tpl::TemplateLists& lists, std::string& selected,
                 const json& working, Pending& pending) {
  const theme::Theme& theme = ctx.theme;
  ImGui::Dummy(ImVec2(0, 12));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::TextColored(theme.text.vec4(), "Template:");
  ImGui::SameLine();
  if (lists.names.size() < 2) {
    components::peer_text(theme.text_muted.vec4(), selected);
  } else {
    ImGui::SetNextItemWidth(260);
    std::string id = a.source_id + "_template_selector";
    if (ImGui::BeginCombo(("##" + id).c_str(), components::peer_label(selected).c_str())) {
      // The raw name after ## keeps the entries' IDs apart even if two names look the same once
      // peer_label has prepared them.
      for (const auto& n : lists.names)
        if (ImGui::Selectable((components::peer_label(n) + "##" + n).c_str(), n == selected)) selected = n;
      ImGui::EndCombo();
    }
  }
  ImGui::SameLine(0, 12);
  components::peer_text(theme.text_muted.vec4(), "Type: " + *lists.model);
  ImGui::Dummy(ImVec2(0, 6));

  // The typed name has to outlive the frame, so it is read from temporary storage here and written
  // back at the end, keyed by the source.
  platform::TempKey<std::string> field_key("new_template_name", ImGui::GetID(a.source_id.c_str()));
  std::string field = ctx.shell.temp().get(field_key) ? *ctx.shell.temp().get(field_key) : std::string();
  ImGui::TextColored(theme.text.vec4(), "Create:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(220);
  ImGui::InputTextWithHint("##new_template_name", "new template_name", &field);
  common::probe_last_item("new_template_name");
  tpl::NewKey nk;
  {
    auto g = ctx.read_state();
    nk = tpl::new_template_key(field, *lists.model, g->all_templates());
  }
  // A key can come with a problem; then the name is still shown below with the reason, but saving
  // is blocked.
  bool can_save = nk.key && !nk.problem;
  bool can_delete;
  {
    auto g = ctx.read_state();
    can_delete = tpl::can_delete(g->all_templates(), selected, *lists.model, lists.names.size());
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(!can_save);
  bool save = ImGui::Button("Save As New");
  common::probe_last_item("save_as_new");
  if (save) {
    json t = working;
    // Every other member goes as it is, a read-only flag too: whether the copy is editable is
    // the backend's to say, and the re-fetch after the create brings its answer.
    t["template_name"] = *nk.key;
    pending.create = std::move(t);
    // show files the new template in the map under `selected`, so this has to be the new key by
    // then. It also makes the copy the source's choice.
    selected = *nk.key;
    field.clear();
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(!can_delete);
  if (ImGui::Button("Delete Selected")) {
    // The name is noted before `selected` moves to the first other one: with A, B and C listed and
    // B selected, B is removed and A becomes the choice.
    pending.remove = selected;
    for (const auto& n : lists.names)
      if (n != selected) {
        selected = n;
        break;
      }
  }
  ImGui::EndDisabled();
  if (nk.key && !field.empty()) {
    common::label("Will save as: " + *nk.key, 13.f, theme.text_muted);
    if (nk.problem) common::label(*nk.problem, 13.f, theme::Color32::rgb(220, 80, 80));
  }
  // After a save the field is empty here, which clears the input for the next frame.
  ctx.shell.temp().insert(field_key, field);
}

}  // namespace

// Runs in a fixed order: gather, draw, apply. `working` is a fresh copy in each frame, so an edit
// lasts only if the last part puts it into the shared map.
void show(const FrameContext& ctx, const CardArgs& a, bool& open) {
  const theme::Theme& theme = ctx.theme;
  json working;
  tpl::TemplateLists lists;
  std::string selected;
  std::optional<std::string> stored_choice;
  std::shared_ptr<const stream_metadata::StreamMetadata> meta;
  std::optional<json> snapshot;
  bool read_only = false;
  // Taken before Begin, while the caller's ID stack is still in force. The same source drawn from
  // two different ID scopes thus gets two separate windows.
  const ImGuiID window_seed = ImGui::GetID("info");
  if (a.connected) {
    if (a.record) working = *a.record;
    auto g = ctx.read_state();
    if (auto it = g->live.stream_metadata.find(a.source_id); it != g->live.stream_metadata.end()) meta = it->second;
    // The configuration is found through the record's source_port and copied, so it can be drawn
    // after the state guard is gone. Without a match the snapshot stays empty and the overview
    // leaves its section out.
    if (a.record && a.record->is_object() && a.record->contains("source_port") &&
        (*a.record)["source_port"].is_string())
      if (auto it = g->connect_configs.find((*a.record)["source_port"].get<std::string>());
          it != g->connect_configs.end())
        snapshot = it->second;
  } else {
    auto g = ctx.read_state();
    if (auto it = g->selected_templates.find(a.source_id); it != g->selected_templates.end())
      stored_choice = it->second;
    auto& e = cache()[a.source_id];
    auto key = std::make_tuple(a.template_name, stored_choice, g->templates_rev());
    // Resolving is skipped while the card's template, the stored choice and the templates'
    // revision are the same as at the last resolution. Anything else that comes to influence the
    // lists has to join this key.
    if (!e.key || *e.key != key) {
      e.lists = tpl::resolve_template_lists(a.template_name, stored_choice, g->all_templates());
      e.key = key;
    }
    lists = e.lists;
    selected = lists.selected;
    read_only = tpl::read_only(lists.working);
    // Without a merged result `working` stays null, and the window shows the loading text instead
    // of an editor.
    auto merged = tpl::merge_record(lists.working, a.record);
    if (merged) working = std::move(*merged);
  }

  // The editor's title names the template being edited, also after another one is picked.
  std::string title = a.connected ? "Device Info: " + a.display_name
                      : a.template_name == "template_lsl"
                          ? "Stream Info: " + a.display_name
                          : "Edit Template: " + (selected.empty() ? a.template_name : selected);
  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(850, 200), ImVec2(850, 100000));
  // On a viewport 720 high the window opens at 680; from 860 up it opens at 820. Applied only on
  // appearing, so a height the user drags to is kept.
  ImGui::SetNextWindowSize(ImVec2(850, std::min(820.f, vp->Size.y - 40.f)), ImGuiCond_Appearing);
  // Marks where the visible title ends, so that the probe below can report it without the ID part.
  const std::size_t shown_title = title.size();
  // The ID after ### does not contain the template's name, so picking another template changes the
  // title but not the window's identity.
  title += "###info_" + a.source_id + std::to_string(window_seed);
  if (!ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove)) {
    ImGui::End();
    return;
  }
  if (common::item_probe()) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    common::item_probe()("window:" + title.substr(0, shown_title), w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x,
                         w->Pos.y + w->TitleBarHeight());
  }
  ImGui::Dummy(ImVec2(0, 10));

  Pending pending;
  if (working.is_null() || (working.is_object() && working.empty())) {
    ImGui::TextColored(theme.text_muted.vec4(), "Loading template data...");
  } else {
    auto tab = ctx.shell.temp().get(info_tab_key(a.source_id)) ? *ctx.shell.temp().get(info_tab_key(a.source_id))
                                                               : InfoTab::Overview;
    ImGui::BeginGroup();
    if (a.connected) {
      if (ImGui::Selectable("Overview", tab == InfoTab::Overview, 0, ImVec2(90, 0))) tab = InfoTab::Overview;
      ImGui::SameLine();
      if (ImGui::Selectable("Metadata", tab == InfoTab::Metadata, 0, ImVec2(90, 0))) tab = InfoTab::Metadata;
      ImGui::SameLine();
      if (ImGui::Selectable("Raw JSON", tab == InfoTab::RawJson, 0, ImVec2(90, 0))) tab = InfoTab::RawJson;
      common::probe_last_item("tab:Raw JSON");
      ImGui::Dummy(ImVec2(0, 8));
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme.surface.vec4());
    // At most 600 high, leaving room for the editor rows under it.
    float scroll_h = std::clamp(ImGui::GetContentRegionAvail().y - (lists.model ? 150.f : 10.f), 120.f, 600.f);
    // With 200 left and editor rows to come, 50 would remain, so the clamp gives 120; with 800
    // left, 650 is cut to 600.
    ImGui::BeginChild(("##scroll" + a.source_id).c_str(), ImVec2(0, scroll_h), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
    if (a.connected) {
      if (tab == InfoTab::Overview)
        render_overview(ctx, working, snapshot ? &*snapshot : nullptr, a.source_id);
      else if (tab == InfoTab::Metadata)
        metadata_tab::render(ctx, meta, a.record, a.source_id);
      else
        render_raw_json(ctx, working, theme.text, a.source_id);
    } else {
      // The device string picks the editor. Any value other than the two below, or none, falls
      // back to the JSON text, which is read-only and never raises pending.changed.
      std::string device = working.value("device", json()).is_string() ? working["device"].get<std::string>() : "";
      if (device == "random")
        template_tables::render_synthetic_table(ctx, working, a.source_id, read_only, pending.changed);
      else if (device == "Corvana")
        template_tables::render_corvana_table(ctx, working, a.source_id, read_only, pending.changed);
      else
        render_raw_json(ctx, working, theme.text, a.source_id);
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    if (a.connected) ctx.shell.temp().insert(info_tab_key(a.source_id), tab);
    if (!a.connected && read_only) common::label("Read-only template: save a copy to edit it.", 13.f, theme.text_muted);
    if (!a.connected && lists.model) editor_rows(ctx, a, lists, selected, working, pending);
  }

  // Changes go to the shared map first, then to the backend.
  std::optional<std::string> device;
  // Sent along with a delete. It comes from the template drawn in this frame, which is the one
  // being deleted, not the one `selected` has moved on to.
  if (working.is_object() && working.contains("device") && working["device"].is_string())
    device = working["device"].get<std::string>();
  if (pending.create) {
    {
      // The guard ends with this block, so the state is not held while the command is sent; the
      // delete and update branches do the same.
      auto g = ctx.write_state();
      auto map = g->all_templates();
      map[selected] = *pending.create;
      g->set_all_templates(std::move(map));
    }
    ctx.backend.send_ui_command("create template", state::UiCommand::CreateTemplate{*pending.create});
  }
  if (pending.remove) {
    {
      auto g = ctx.write_state();
      auto map = g->all_templates();
      map.erase(*pending.remove);
      g->set_all_templates(std::move(map));
    }
    ctx.backend.send_ui_command("delete template", state::UiCommand::DeleteTemplate{*pending.remove, device});
  }
  // The one check that keeps a read-only template's edits from the backend (the tables report them).
  if (pending.changed && !read_only && !a.connected) {
    // Uses lists.selected, not `selected`: the picker may have moved `selected` on in this very
    // frame, while `working` still holds the template the tables edited.
    working["template_name"] = lists.selected;
    // Recorded before the map and the queue, so that no re-fetch or queued update can outrun it.
    ctx.backend.template_edits->edited(lists.selected, working);
    {
      auto g = ctx.write_state();
      auto map = g->all_templates();
      map[lists.selected] = working;
      g->set_all_templates(std::move(map));
    }
    // A link that cannot take the update any more takes none of the queued ones either.
    if (!ctx.backend.send_ui_command("update template", state::UiCommand::UpdateTemplate{lists.selected, working}))
      ctx.backend.template_edits->forget(lists.selected);
  }
  // Catches a pick, a save and a delete alike, and also the first resolved name when nothing was
  // stored, since an empty optional differs from any string. Comparing first avoids a write in
  // each frame; the new choice changes the cache key, so the lists are resolved again in the next
  // one.
  if (!a.connected && !selected.empty() && stored_choice != selected)
    ctx.write_state()->selected_templates[a.source_id] = selected;
  ImGui::End();
}

}  // namespace plexa::ui::views::connect::device_card::modal
