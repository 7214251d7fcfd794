/*
 * Measures and draws one app card, handles its clicks and context menu, and fills the About
 * window. Measuring and drawing share the same text, badge and header helpers, so a card's height
 * can be taken before it is drawn; a change to a size or gap must be made on both sides. Drawing
 * goes straight to the window's draw list, and an invisible button over the card then takes the
 * input. Launches, pins and the About title are written to the view, which the page carries over
 * to the next frame.
 */
#include "ui/views/apps/card.hpp"

#include "ui/components/peer_text.hpp"
#include "logging/log.hpp"
#include "platform/opener.hpp"
#include "ui/fonts.hpp"
#include "ui/image/image.hpp"
#include "ui/text.hpp"
#include "util/text.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

namespace plexa::ui::views::apps::card {
namespace {

constexpr std::string_view kLog = "plexa_ui::ui::views::apps::card";
using fonts::Family;

// A wrap position of -1 turns wrapping off, which shields unwrapped labels from a position the
// caller has pushed.
void label(float size, theme::Color32 colour, std::string_view text, bool wrap = false) {
  fonts::Scope f(Family::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // Wrapped text follows the wrap position the caller pushed; other text stays on its line.
  if (!wrap) ImGui::PushTextWrapPos(-1.f);
  components::peer_text(text);
  if (!wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A card 320 wide leaves 320 - 28 - 40 - 13 = 239 for its text column. draw_icon has the 40 of the
// icon as literals, so they have to change together with kIcon.
constexpr float kCardMinH = 100.f, kPad = 14.f, kIcon = 40.f, kGap = 13.f;
// The text column of a card `card_w` wide.
float column_width(float card_w) { return std::max(1.f, card_w - 2 * kPad - kIcon - kGap); }

// Measured on the font itself, so heights can be taken outside a window too.
ImVec2 text_size(Family family, float size, std::string_view full, float wrap = -1.f) {
  // Size and label must be the ones text_at draws with, or text would run out of the space
  // measured for it. A wrap of -1 measures without wrapping.
  ImFont* font = fonts::get(family, size);
  const std::string text = components::peer_label(full);  // as text_at draws it
  ImVec2 ts = font->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, wrap, text.data(), text.data() + text.size());
  // Rounds a fraction up and leaves whole widths alone: 10.2 becomes 11, 10.0 stays 10.
  ts.x = IM_FLOOR(ts.x + 0.99999f);  // as the toolkit's CalcTextSize rounds
  return ts;
}

// Writes to the draw list without submitting an item, so the cursor and the layout stay as they
// are. wrap must be the width the text was measured with.
void text_at(Family family, float size, ImVec2 pos, theme::Color32 colour, std::string_view text, float wrap) {
  fonts::Scope f(family, size);
  const std::string shown = components::peer_label(text);
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), pos, colour.u32(), shown.data(),
                                      shown.data() + shown.size(), wrap);
}

// The extra 12 and 2 are the margins of 6 and 1 on either side that badge leaves around its text.
ImVec2 badge_size(std::string_view text) {
  ImVec2 ts = text_size(Family::Proportional, 9.5f, text);
  return ImVec2(ts.x + 12.f, ts.y + 2.f);
}

// A small framed badge at `pos`.
void badge(ImVec2 pos, std::string_view text, theme::Color32 fill, std::optional<theme::Color32> edge,
           theme::Color32 colour) {
  ImVec2 size = badge_size(text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), fill.u32(), 4.f);
  if (edge) dl->AddRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), edge->u32(), 4.f, 0, 0.5f);
  text_at(Family::Proportional, 9.5f, ImVec2(pos.x + 6.f, pos.y + 1.f), colour, text, -1.f);
}

// The header row: the title, and the badge beside it when it fits there, else on a line of its own.
struct Header {
  // The title's measured size, and the height of the whole header including the badge; the
  // description starts below h.
  float title_w = 0.f, title_h = 0.f, h = 0.f;
  bool badge_below = false;
};
// Shared by card_height and render_app_card, so both place the badge alike. In a column 239 wide,
// a one-line title of 150 with a badge of 60 needs 217 and keeps it beside; a title of 180 needs
// 247 and sends it below.
Header header_layout(std::string_view title, const std::optional<std::string>& badge_text, float col_w) {
  ImVec2 ts = text_size(Family::Proportional, 15, title, col_w);
  Header head{ts.x, ts.y, ts.y, false};
  if (!badge_text) return head;
  ImVec2 bs = badge_size(*badge_text);
  // The height of a single line tells whether the title has wrapped; the 0.5 below absorbs
  // rounding. A wrapped title puts the badge on its own line even if the width would do.
  float line = text_size(Family::Proportional, 15, "A").y;
  if (ts.y <= line + 0.5f && ts.x + 7.f + bs.x <= col_w) {
    // Beside the title the badge is drawn 3 lower than the title's top, so its bottom can reach
    // below the title.
    head.h = std::max(ts.y, 3.f + bs.y);
  } else {
    head.badge_below = true;
    head.h = ts.y + 4.f + bs.y;
  }
  return head;
}

using util::ascii_upper;

// Draws the picture at the cursor (40 × 40) when the shared loader has it; false otherwise.
bool draw_icon(const data::AppIcon& icon, const theme::Theme& theme) {
  // Embedded pictures are registered with the loader under their uri the first time, files are
  // requested by uri. A missing icon leaves e null and ends in false like a picture that is not
  // ready.
  auto& images = image::loader();
  const image::Entry* e = nullptr;
  ImU32 tint = IM_COL32_WHITE;
  if (const auto* b = std::get_if<data::EmbeddedIcon>(&icon)) {
    std::string uri(b->uri);
    if (!images.contains(uri))
      images.include_bytes(uri, std::string(reinterpret_cast<const char*>(b->png.data()), b->png.size()));
    e = &images.get(uri);
    tint = theme.text.u32();  // the built-in pictures are white shapes
  } else if (const auto* f = std::get_if<data::FileIcon>(&icon)) {
    image::FetchRules rules;
    rules.pixels = image::kIconPixels;
    e = &images.get(f->uri, rules);
  }
  if (!e || e->status != image::Status::Ready) return false;
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImVec2 size = image::fit(e->texture, ImVec2(40.f, 40.f));
  // Centres the fitted picture in the 40 × 40 square: one of 40 × 20 moves down by 10. The cursor
  // returns to the corner afterwards, so the caller's layout does not depend on the picture.
  ImGui::SetCursorScreenPos(ImVec2(pos.x + (40.f - size.x) / 2.f, pos.y + (40.f - size.y) / 2.f));
  image::draw(*e, size, 0.f, tint);
  ImGui::SetCursorScreenPos(pos);
  return true;
}

// The folder is checked at the moment of the click, since it may have gone since the models were
// built.
void reveal(const data::AppModel& model) {
  auto target = data::reveal_target(model.path);
  if (!target) {
    logging::warn(kLog, "Show app folder: {:?} is not an absolute path to an existing folder; nothing opened",
                  model.path);
    return;
  }
  platform::reveal_in_file_manager(*target);
}

}  // namespace

// 500 gives 320, 250 gives 250, and zero or less gives 1, so the width stays positive.
float card_width_for(float available) { return std::clamp(available, 1.f, kCardWidth); }

// Must follow render_app_card in its limit of 92 characters, its column and its gap of 3. A header
// of 18 and a description of 64 give 28 + 85 = 113; with a description of 48 the sum is 97 and the
// minimum of 100 applies.
float card_height(const data::AppModel& model, float card_w) {
  const float col_w = column_width(card_w);
  float desc = text_size(Family::Proportional, 13, text::truncate_chars(model.description, 92), col_w).y;
  std::optional<std::string> own;
  if (model.badge) own = ascii_upper(*model.badge);
  // Launching swaps the badge; the card keeps one height either way.
  float head = std::max(header_layout(model.title, own, col_w).h, header_layout(model.title, "LAUNCHING…", col_w).h);
  return std::max(kCardMinH, 2 * kPad + std::max(kIcon, head + 3.f + desc));
}

// Decodes a whole sequence rather than taking a byte: a title starting with U+00C9 gives both of
// its bytes. An empty title gives an empty string.
std::string first_character(std::string_view title) {
  if (title.empty()) return {};
  char32_t c = 0;
  util::decode_utf8(title, 0, c);
  std::string out;
  util::append_utf8(out, c);  // an invalid first byte shows as U+FFFD, never as a lone byte
  return out;
}

void launch(const backend::Backend& backend, const data::AppModel& model, state::AppsViewState& view) {
  backend.send_ui_command("launch app", plexa::state::UiCommand::LaunchPlugin{model.title, std::nullopt});
  // Takes a fresh time, as view.now dates from the start of the frame. Launching the same title
  // again overwrites the mark and restarts the period after which expire_launches drops it.
  view.launching[model.title] = view.clock ? view.clock() : data::Clock::now();
}

void render_app_card(const FrameContext& ctx, const data::AppModel& model, state::AppsViewState& view, float card_w) {
  const theme::Theme& theme = ctx.theme;
  const float col_w = column_width(card_w);
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Every piece is placed from one layout, so the card is exactly as high as card_height says.
  ImDrawListSplitter layers;
  // Icon and text go to channel 1, so that the card's fill, added to channel 0 later, ends up
  // beneath them.
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  // Icon.
  ImVec2 icon_pos(origin.x + kPad, origin.y + kPad);
  ImGui::SetCursorScreenPos(icon_pos);
  if (std::holds_alternative<data::MissingIcon>(model.icon)) {
    fonts::Scope f(Family::Proportional, 13);
    dl->AddText(ImVec2(icon_pos.x + 12.f, icon_pos.y + 12.f), theme.text_muted.u32(), "[]");
  } else if (!draw_icon(model.icon, theme)) {
    // Still loading, or a file the loader cannot read (a broken PNG or SVG): a letter tile.
    dl->AddRectFilled(icon_pos, ImVec2(icon_pos.x + kIcon, icon_pos.y + kIcon), theme.surface_alt.u32(), 8.f);
    fonts::Scope f(Family::RobotoMedium, 18);
    std::string initial = first_character(model.title);
    ImVec2 ts = ImGui::CalcTextSize(initial.c_str());
    dl->AddText(ImVec2(icon_pos.x + (kIcon - ts.x) / 2.f, icon_pos.y + (kIcon - ts.y) / 2.f), theme.text.u32(),
                initial.c_str());
  }
  // Title, badge and description.
  const float col_x = icon_pos.x + kIcon + kGap;
  bool launching = view.launching.contains(model.title);
  std::optional<std::string> badge_text;
  if (launching)
    badge_text = "LAUNCHING…";
  else if (model.badge)
    badge_text = ascii_upper(*model.badge);
  // The badge offsets below repeat the gaps header_layout counted: 7 beside the title and 3 down,
  // or 4 under it.
  Header head = header_layout(model.title, badge_text, col_w);
  text_at(Family::Proportional, 15, ImVec2(col_x, icon_pos.y), theme.text, model.title, col_w);
  if (badge_text) {
    ImVec2 at = head.badge_below ? ImVec2(col_x, icon_pos.y + head.title_h + 4.f)
                                 : ImVec2(col_x + head.title_w + 7.f, icon_pos.y + 3.f);
    if (launching)
      badge(at, *badge_text, theme.accent_strong, std::nullopt, theme::Color32::white());
    else
      badge(at, *badge_text, theme.surface_alt, theme.border, theme.text_muted);
  }
  text_at(Family::Proportional, 13, ImVec2(col_x, icon_pos.y + head.h + 3.f), theme.text_muted,
          text::truncate_chars(model.description, 92), col_w);
  // show stores the measured height in the model; zero means it has not been measured.
  const float h = model.card_height > 0.f ? model.card_height : card_height(model, card_w);
  ImVec2 max(origin.x + card_w, origin.y + h);
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(origin, max, theme.surface.u32(), 12.f);
  dl->AddRect(origin, max, theme.border.u32(), 12.f, 0, 0.5f);
  layers.Merge(dl);

  // The whole card is one button, keyed by title: cards of one title act together.
  ImGui::SetCursorScreenPos(origin);
  ImGui::PushID(model.title.c_str());
  // The drawing above reserved no space, so this button also gives the card its size in the grid's
  // layout. It answers on release for either mouse button, and the next line tells them apart.
  bool clicked = ImGui::InvisibleButton("card", ImVec2(max.x - origin.x, max.y - origin.y),
                                        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  bool right = clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Right);
  if (ImGui::IsItemHovered()) {
    // Comes after the merge, so the outline lies over the fill and the thin border.
    dl->AddRect(origin, max, theme.accent.u32(), 12.f, 0, 1.5f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (clicked && !right) launch(ctx.backend, model, view);
  // OpenPopup and BeginPopup have to run under the same pushed id, or the menu would not be found;
  // both therefore stand before PopID.
  if (right) ImGui::OpenPopup("card_menu");
  if (ImGui::BeginPopup("card_menu")) {
    if (ImGui::MenuItem("Launch")) launch(ctx.backend, model, view);
    // Pins go by title and reach the page's set through the view. The grids of this frame are
    // already worked out, so the card moves on the next one.
    bool pinned = view.pinned.contains(model.title);
    if (ImGui::MenuItem(pinned ? "Unpin from Essentials" : "Pin to Essentials")) {
      if (pinned)
        view.pinned.erase(model.title);
      else
        view.pinned.insert(model.title);
    }
    if (model.installed && ImGui::MenuItem("Show app folder")) reveal(model);
    if (ImGui::MenuItem("About")) view.about_title = model.title;
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

void render_about_window(const data::AppModel& model, const theme::Theme& theme) {
  // Applies to the description and the folder, which ask for wrapping; the title and the category
  // switch it off and stay on one line.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440.f);
  label(16, theme.text, model.title);
  ImGui::Dummy(ImVec2(0.f, 4.f));
  label(13, theme.text_muted, "Category: " + model.category);
  ImGui::Dummy(ImVec2(0.f, 6.f));
  label(13, theme.text, model.description, true);
  if (model.installed) {
    ImGui::Dummy(ImVec2(0.f, 8.f));
    label(12, theme.text_muted, "Folder: " + model.path, true);
  }
  ImGui::PopTextWrapPos();
}

}  // namespace plexa::ui::views::apps::card
