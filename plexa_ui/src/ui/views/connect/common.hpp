#pragma once
// Widgets every list of the Connect page is built from, and the connect request they share.
#include "theme/theme.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/views/frame_context.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::connect::common {

theme::Color32 error_red(const theme::Theme& theme);

// Where a device card's content starts inside it: the lines above and below a card start there too.
inline constexpr float kCardInset = 15.f;

// A clickable selector card; true in the frame it was clicked.
bool action_card(const theme::Theme& theme, const char* title, const char* subtitle, bool selected, float width,
                 float height);
// The framed, centred column that holds a list.
void show_list_container(const theme::Theme& theme, const char* id, const std::function<void()>& body);
void render_header(const theme::Theme& theme, bool extended);
void show_pending_card(const theme::Theme& theme, std::string_view text);

// Filter box, header and scrolled rows. `count_matches` gives how many items match the search text;
// `draw_rows` draws the matching rows and answers how many it drew.
struct ListSpec {
  const char* id;
  float row_height = 55.f;
  bool extended = false;
  const char* empty_text;
  const char* no_match_text;
  std::size_t item_count = 0;
};
void show_filtered_device_list(const FrameContext& ctx, const ListSpec& spec,
                               const std::function<std::size_t(const std::string&)>& count_matches,
                               const std::function<std::size_t(const std::string&)>& draw_rows);

// Draws rows [0, count) of a long list with the toolkit's list clipper: only rows in view are drawn
// (heights measured from the first row). A row out of view whose card has a window open is still
// drawn where it would be, so its window stays.
void clipped_rows(std::size_t count, const std::function<void(std::size_t)>& draw_row,
                  const std::function<bool(std::size_t)>& keep_drawing);

// Queues the connect when the port is still being released, else marks it pending and sends it;
// a failed send rolls the pending state back.
void request_connect(const backend::Backend& backend, const std::string& port, const std::string& template_key,
                     const std::string& device_type, state::ConnectMode mode, bool digital_input, const char* reason,
                     bool releasing, const std::function<void(state::AppState&)>& also_under_lock = {});

// Test seam: when set, told the screen rectangle of each named control after it is drawn.
using ItemProbe = components::item_probe::ItemProbe;
ItemProbe& item_probe();
void probe_last_item(std::string_view name);

// A label at `size` points in `colour`.
void label(std::string_view text, float size, theme::Color32 colour);

}  // namespace plexa::ui::views::connect::common
