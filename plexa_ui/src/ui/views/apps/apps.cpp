/*
 * Draws the Apps page: a toolbar with search and filter chips, an Essentials grid of pinned apps,
 * a grid per category and the About window. show moves the kept state into locals and a view
 * struct, rebuilds the sorted model cache when the plug-in revision or the apps folder changes,
 * and draws the rows computed from it. Cards change the pins, launch marks and About title through
 * that view, and show hands them back to AppsState at the end. Card heights must be measured
 * before the rows are computed, because the rows hold copies of the models.
 */
#include "ui/views/apps/apps.hpp"

#include "ui/components/fit_text.hpp"
#include "ui/components/peer_text.hpp"
#include "paths/paths.hpp"
#include "ui/components/inline_loading.hpp"
#include "ui/components/search_box.hpp"
#include "ui/fonts.hpp"
#include "ui/views/apps/card.hpp"
#include "util/text.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

namespace plexa::ui::views::apps {

std::set<std::string> default_pinned_apps() { return {"Chatbot", "File Converter", "Viewer"}; }

namespace {

using fonts::Family;

void label(float size, theme::Color32 colour, std::string_view text) {
  fonts::Scope f(Family::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  components::peer_text(text);
  ImGui::PopStyleColor();
}

// The layout adds ItemSpacing.y after the dummy, so that much is taken off first: with a spacing
// of 4, gap(14) submits a dummy 10 high and the cursor moves on by 14.
void gap(float h) { ImGui::Dummy(ImVec2(0.f, std::max(0.f, h - ImGui::GetStyle().ItemSpacing.y))); }

// Places the next item on this line when it fits, else on the next one.
void wrap_same_line(float next_width, float spacing, float row_right) {
  // This is the last item's right edge in screen coordinates, so row_right must be one too. With
  // last = 400, spacing 8 and a 90 wide item the edge would be 498: it stays on the line for
  // row_right 500 and wraps for 490.
  float last = ImGui::GetItemRectMax().x;
  if (last + spacing + next_width <= row_right) ImGui::SameLine(0.f, spacing);
}

// A configured folder wins over the one in the project's config directory. With neither the answer
// is empty, and build_app_models then marks no app as installed.
std::optional<std::filesystem::path> apps_folder(const plexa::state::AppState& st) {
  if (st.user_paths.app_dir) return std::filesystem::path(*st.user_paths.app_dir);
  if (auto dirs = paths::project_dirs()) return dirs->config_dir / "apps";
  return std::nullopt;
}

// Two missing folders count as equal, one missing folder as a change. Two present ones are
// compared element by element as written, without a look at the disk.
bool same_dir(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (!a || !b) return !a && !b;
  return std::equal(a->begin(), a->end(), b->begin(), b->end());
}

}  // namespace

// Edits search and filter in place. show has computed its rows before this call, so a keystroke or
// a click changes the cards on the next frame.
void render_toolbar(const FrameContext& ctx, float avail, std::string& search, data::AppFilter& filter,
                    std::size_t model_count) {
  float right = ImGui::GetCursorScreenPos().x + avail;
  // 46% of the width, held between 240 and 360 but no wider than the row: 700 gives 322, 1000
  // gives 360, and 200 gives 200 because the outer min outranks the lower bound.
  float w = std::min(avail, std::clamp(avail * 0.46f, 240.f, 360.f));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.f, 8.f));
  components::search_box::show(ctx.theme, search, "Search apps...", w);
  ImGui::PopStyleVar();
  // wrap_same_line needs the width of the whole chip group before it is placed, so the labels are
  // measured here and kept for the loop that draws them under the same indices.
  float chips_w = 0.f;
  std::vector<std::string> labels;
  for (auto f : data::kFilters) {
    labels.push_back(data::filter_label(f, model_count));
    chips_w += ImGui::CalcTextSize(labels.back().c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 8.f;
  }
  // The chips go below the search box as a group when they do not fit beside it; inside the group
  // a single chip can still wrap.
  wrap_same_line(chips_w, 10.f, right);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.f, 8.f));
  for (std::size_t i = 0; i < std::size(data::kFilters); ++i) {
    auto f = data::kFilters[i];
    bool selected = f == filter;
    float bw = ImGui::CalcTextSize(labels[i].c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
    if (i > 0) wrap_same_line(bw, 8.f, right);
    // selected is fixed before the button runs, so these three pushes and the PopStyleColor(3)
    // stay paired when a click changes filter.
    if (selected) {
      ImGui::PushStyleColor(ImGuiCol_Button, ctx.theme.accent_strong.vec4());
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ctx.theme.accent_strong.vec4());
      ImGui::PushStyleColor(ImGuiCol_Text, theme::Color32::white().vec4());
    }
    bool click;
    {
      fonts::Scope font(Family::Proportional, selected ? 13.f : ImGui::GetFontSize());
      click = ImGui::Button(labels[i].c_str(), ImVec2(0.f, 28.f));
    }
    if (selected) ImGui::PopStyleColor(3);
    if (click) filter = f;
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void render_essentials_header(const theme::Theme& theme) {
  label(12, theme.text_muted, "*");
  ImGui::SameLine(0.f, 7.f);
  label(12, theme.text_muted, "ESSENTIALS");
}

void render_category_header(const theme::Theme& theme, const std::string& heading, std::size_t count) {
  // A plug-in's category is the peer's text: one line within the page, the count still beside it.
  const std::string n = std::to_string(count);
  {
    fonts::Scope f(Family::Proportional, 12);
    ImGui::PushStyleColor(ImGuiCol_Text, theme.text_muted.vec4());
    const float room = ImGui::GetContentRegionAvail().x - 7.f - ImGui::CalcTextSize(n.c_str()).x;
    components::fit_text(util::ascii_upper(heading), std::max(1.f, room));
    ImGui::PopStyleColor();
  }
  ImGui::SameLine(0.f, 7.f);
  label(12, count_colour(theme), n);
}

theme::Color32 count_colour(const theme::Theme& theme) { return theme.text_muted; }

std::size_t render_card_grid(const FrameContext& ctx, const char* id, const std::vector<data::AppModel>& models,
                             int columns, state::AppsViewState& view, float card_w) {
  // Fewer than one column counts as one, which also keeps the division below from dividing by
  // zero. Rows round up: 7 models in 3 columns give (7 + 2) / 3 = 3 rows, the last with one card.
  const std::size_t cols = static_cast<std::size_t>(std::max(columns, 1));
  const std::size_t rows = (models.size() + cols - 1) / cols;
  // All rows of a grid are as high as its highest card, so the clipper can place any row
  // without drawing the rows above it.
  float card_h = 100.f;
  // A height of zero means not measured yet and is measured here; show fills the heights in
  // beforehand to spare that work.
  for (const auto& m : models)
    card_h = std::max(card_h, m.card_height > 0.f ? m.card_height : card::card_height(m, card_w));
  const float pitch = card_h + 12.f;
  std::size_t drawn = 0;
  ImGui::PushID(id);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12.f, 12.f));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows), pitch);
  while (clipper.Step()) {
    for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
      const float top = ImGui::GetCursorPosY();
      for (std::size_t c = 0; c < cols; ++c) {
        std::size_t i = static_cast<std::size_t>(r) * cols + c;
        if (i >= models.size()) break;
        if (c != 0) ImGui::SameLine(0.f, 12.f);
        ImGui::BeginGroup();
        card::render_app_card(ctx, models[i], view, card_w);
        ImGui::EndGroup();
        ++drawn;
      }
      // The next row starts one pitch further down whatever the cards submitted. The clipper
      // assumes this distance for the rows it skips, so cards 100 high must give rows exactly 112
      // apart.
      ImGui::SetCursorPosY(top + pitch);
    }
  }
  clipper.End();
  ImGui::PopStyleVar();
  ImGui::PopID();
  return drawn;
}

void show(const FrameContext& ctx, AppsState& s) {
  const theme::Theme& theme = ctx.theme;
  data::AppFilter filter = data::filter_from_key(s.filter_key);
  // These members are moved out for the frame and put back at the end of the function, so a return
  // added in between would lose them. view.pinned refers to this local, which must therefore
  // outlive the drawing.
  std::set<std::string> pinned = std::move(s.pinned_apps);
  state::AppsViewState view{std::move(s.about_title), std::move(s.launching), pinned, s.clock(), s.clock};
  data::expire_launches(view.launching, view.now);

  std::optional<std::filesystem::path> dir;
  bool connected = false, received = false;
  std::uint64_t rev = 0;
  {
    auto st = ctx.read_state();
    dir = apps_folder(*st);
    connected = st->connection.is_connected;
    received = st->plugins_received;
    rev = st->plugins_rev();
  }
  auto& cache = s.cache;
  // The records are read again only for a rebuild. rev comes from the first read, so if the list
  // changes between the two reads, the stored revision is already behind and the next frame
  // rebuilds.
  if (!(cache.valid && cache.plugins_rev == rev && same_dir(cache.base_dir, dir))) {
    std::vector<plexa::state::records::PluginRecord> plugins;
    {
      auto st = ctx.read_state();
      plugins = st->plugin_records();
    }
    cache.models = data::build_app_models(plugins, dir);
    data::sort_models(cache.models);
    // card_w is at least 1, so zero cannot match it and the new models are measured below.
    cache.card_width = 0.f;
    cache.base_dir = dir;
    cache.plugins_rev = rev;
    cache.valid = true;
  }
  // The page's frame and the width its cards get: one column of narrower cards when even one
  // full card does not fit.
  const float width = ImGui::GetContentRegionAvail().x;
  // 22 of margin on either side, matching the Indent below. A page 700 wide leaves 656, enough for
  // two 320 wide cards and the 12 between them.
  const float content_w = std::max(1.f, width - 44.f);
  const float card_w = card::card_width_for(content_w);
  if (cache.card_width != card_w) {
    // Measured once per list and width, so a frame can lay out any number of cards without measuring them.
    for (auto& m : cache.models) m.card_height = card::card_height(m, card_w);
    cache.card_width = card_w;
  }
  // Pins without a model go first, then the rows are built from copies. A card that changes the
  // pins while the grids are drawn therefore disturbs no row; the change shows on the next frame.
  data::prune_pinned(pinned, cache.models);
  std::string query = data::normalise_query(s.search);
  data::Rows rows = data::compute_rows(cache.models, pinned, filter, query);

  // The page frame.
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The page's height is known after its content is laid out. The content is drawn in channel 1,
  // the background is added to channel 0 afterwards, and the merge puts it underneath.
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + 18.f));
  ImGui::Indent(22.f);
  ImGui::BeginGroup();
  render_toolbar(ctx, content_w, s.search, filter, cache.models.size());
  gap(14.f);
  if (connected) {
    if (cache.models.empty()) {
      // Revision zero with nothing received means the list is still awaited; otherwise the empty
      // list is the backend's answer.
      if (rev == 0 && !received)
        components::inline_loading::show(theme, "Loading apps…");
      else
        label(14, theme.text_muted, "No apps reported by backend yet.");
    } else {
      if (rows.no_match) {
        // The message shows the search as typed, without its outer white space, while the query
        // used for matching is in lower case.
        std::string t = s.search;
        auto b = t.find_first_not_of(" \t\r\n\f\v");
        auto e = t.find_last_not_of(" \t\r\n\f\v");
        t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
        label(14, theme.text_muted, "No apps match \"" + t + "\"");
      }
      int columns = data::grid_columns(content_w);
      if (!rows.essentials.empty()) {
        gap(4.f);
        render_essentials_header(theme);
        gap(8.f);
        render_card_grid(ctx, "apps_grid_essentials", rows.essentials, columns, view, card_w);
        gap(12.f);
      }
      bool first = true;
      for (const auto& g : rows.groups) {
        gap(first && rows.essentials.empty() ? 4.f : 18.f);
        first = false;
        render_category_header(theme, g.heading, g.models.size());
        gap(8.f);
        // Headings come from the plug-ins, so this outer id keeps them apart from the fixed id of
        // the Essentials grid.
        ImGui::PushID("apps_grid_cat");
        render_card_grid(ctx, g.heading.c_str(), g.models, columns, view, card_w);
        ImGui::PopID();
        gap(12.f);
      }
    }
  }
  ImGui::EndGroup();
  ImGui::Unindent(22.f);
  // Must be read before another item is submitted, while the last item is still the group closed
  // above.
  float bottom = ImGui::GetItemRectMax().y + 18.f;
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(origin, ImVec2(origin.x + width, bottom), theme.bg.u32(), 12.f);
  layers.Merge(dl);
  // Claims the page as one item of its full size, so that the surrounding window's layout includes
  // the lower margin.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, bottom - origin.y));

  // The About window of the first model with that title.
  if (view.about_title) {
    // Points into cache.models, which stays unchanged from here on. When no model has the title
    // any more, open is false and the title is forgotten below.
    const data::AppModel* model = nullptr;
    for (const auto& m : cache.models)
      if (m.title == *view.about_title) {
        model = &m;
        break;
      }
    bool open = model != nullptr;
    if (model) {
      // 460 wide whatever the text (auto-resize fits only the height), opened over the middle of the
      // page rather than the window's corner, and kept inside the window.
      ImGui::SetNextWindowSizeConstraints(ImVec2(460.f, 0.f), ImVec2(460.f, FLT_MAX));
      ImVec2 page_min = ImGui::GetWindowPos(), page_size = ImGui::GetWindowSize();
      ImVec2 display = ImGui::GetIO().DisplaySize;
      // Centred on the page, then pulled back from the display's right edge, but not left of the
      // page. For a page at 200 that is 600 wide, the centred place is 270; on a display 700 wide
      // the limit is 240, so the window opens at 240.
      float left =
          std::min(std::max(page_min.x + page_size.x / 2 - 230.f, page_min.x), std::max(display.x - 460.f, page_min.x));
      ImGui::SetNextWindowPos(ImVec2(left, page_min.y + 40.f), ImGuiCond_Appearing);
      // The part from ### on makes the window's id, so it stays the same window when the title
      // before it changes.
      std::string title = "About " + model->title + "###apps_about";
      // The title bar is every window's (the theme's title colours), not a look of its own.
      bool shown =
          ImGui::Begin(title.c_str(), &open,
                       ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
      if (shown) { card::render_about_window(*model, theme); }
      ImGui::End();
    }
    if (!open) view.about_title.reset();
  }

  // Gives back what was moved out above, with the changes the toolbar and the cards made in this
  // frame.
  s.filter_key = std::string(data::filter_key(filter));
  s.pinned_apps = std::move(pinned);
  s.about_title = std::move(view.about_title);
  s.launching = std::move(view.launching);
}

}  // namespace plexa::ui::views::apps
