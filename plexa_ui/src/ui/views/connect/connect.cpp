/*
 * Lays out the Connect page each frame: selector cards on top, then the connected devices and the
 * list of the chosen tab, or a waiting message while the backend is away. Everything is drawn
 * inside a centred column that narrows the window for the length of show. The chosen tab lives in
 * the caller's ConnectState, while connection facts are copied out of the shared state under short
 * read locks. Windows of vanished cards are closed last, after the lists have had their turn to
 * draw.
 */
#include "ui/views/connect/connect.hpp"

#include "ui/components/spinner.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/lists.hpp"
#include "ui/views/connect/tabs.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::connect {

// Returns the enumerator names, unlike tab_line_name, whose wording is for the published view
// state. The final return covers values outside the enum.
const char* to_string(ConnectSubTab v) {
  switch (v) {
    case ConnectSubTab::Corvana: return "Corvana";
    case ConnectSubTab::NetworkLsl: return "NetworkLsl";
    case ConnectSubTab::SyntheticData: return "SyntheticData";
  }
  return "Corvana";
}

namespace {

// A selector card's title ("Synthetic Data", 18 points) and its margins.
constexpr float kMinSelectorWidth = 160.f;
// The widest the page's column grows: wider, its tables' cells sit too far apart to read across.
constexpr float kMaxColumnWidth = 1200.f;

// Narrows the window's content region to a centred column at most kMaxColumnWidth wide for a scope,
// so everything drawn in it lays out in that column.
class CentredColumn {
 public:
  // w_ has to stay the first member, since the two saved rectangles are read through it and
  // members are initialised in declaration order.
  CentredColumn() : w_(ImGui::GetCurrentWindow()), work_(w_->WorkRect), content_(w_->ContentRegionRect) {
    const float avail = ImGui::GetContentRegionAvail().x;
    const float col = std::min(avail, kMaxColumnWidth);
    // With 1600 available the column is 1200 and the shift 200. Rounding down keeps the left edge
    // from gaining a fraction of a pixel.
    shift_ = std::floor((avail - col) / 2.f);
    if (shift_ > 0.f) ImGui::Indent(shift_);
    const float right = ImGui::GetCursorScreenPos().x + col;
    // Taking the smaller edge means the column can only narrow the region, never widen it.
    w_->WorkRect.Max.x = std::min(w_->WorkRect.Max.x, right);
    w_->ContentRegionRect.Max.x = std::min(w_->ContentRegionRect.Max.x, right);
  }
  // Unindent acts on the current window, so the object must end while the window it was created in
  // is current again.
  ~CentredColumn() {
    w_->WorkRect = work_;
    w_->ContentRegionRect = content_;
    if (shift_ > 0.f) ImGui::Unindent(shift_);
  }
  CentredColumn(const CentredColumn&) = delete;
  CentredColumn& operator=(const CentredColumn&) = delete;

 private:
  ImGuiWindow* w_;
  ImRect work_, content_;
  float shift_ = 0.f;
};

const char* tab_line_name(ConnectSubTab t) {
  switch (t) {
    case ConnectSubTab::Corvana: return "Corvana";
    case ConnectSubTab::NetworkLsl: return "Network (LSL)";
    case ConnectSubTab::SyntheticData: return "Synthetic";
  }
  return "Corvana";
}

void publish_view_state(const FrameContext& ctx, ConnectSubTab tab) {
  thread_local std::optional<state::Instant> last;
  auto now = state::Clock::now();
  // Publishes at most every 250 ms per thread, as this is called each frame. A time before the
  // last one publishes at once instead of waiting for the clock to catch up.
  if (last && (now < *last || now - *last < std::chrono::milliseconds(250))) return;
  last = now;
  std::vector<std::string> lines;
  {
    auto g = ctx.read_state();
    // The lines are built under the read lock but handed over after it is released.
    lines = view_state_lines(*g, tab_line_name(tab));
  }
  ctx.backend.set_view_state(std::move(lines));
}

void heading(const theme::Theme& theme, const char* title, const char* line) {
  common::label(title, 20.f, theme.text);
  common::label(line, 15.f, theme.text_muted);
  ImGui::Dummy(ImVec2(0, 15));
}

}  // namespace

void show(const FrameContext& ctx, ConnectState& state) {
  const theme::Theme& theme = ctx.theme;
  publish_view_state(ctx, state.subtab);
  // In the central panel's own scroll area: a scroll area of its own would nest a second vertical
  // scroll bar inside the panel's whenever the window is shorter than the page.
  ImGui::PushID("##connect_page");
  CentredColumn column;
  {
    // Three side by side while each keeps room for its title; narrower, one below the other.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float avail = ImGui::GetContentRegionAvail().x;
    // With a spacing of 8, a width of 500 gives cards of about 161 and they stay side by side; 490
    // gives 158, below the minimum, so they stack at full width.
    const bool stacked = (avail - 2.f * spacing) / 3.f < kMinSelectorWidth;
    const float w = stacked ? avail : (avail - 2.f * spacing) / 3.f;
    struct Card {
      const char* title;
      const char* subtitle;
      ConnectSubTab tab;
    } cards[] = {{"Corvana", "Scan and connect to Corvana Devices", ConnectSubTab::Corvana},
                 {"Network", "Connect and synchronize via LSL", ConnectSubTab::NetworkLsl},
                 {"Synthetic Data", "Stream computer-generated signals", ConnectSubTab::SyntheticData}};
    for (int i = 0; i < 3; ++i) {
      if (i && !stacked) ImGui::SameLine();
      // A click changes the tab immediately, so the list below already belongs to the new tab in
      // this frame; the card's highlight follows in the next.
      if (common::action_card(theme, cards[i].title, cards[i].subtitle, state.subtab == cards[i].tab, w,
                              stacked ? 68.f : 120.f))
        state.subtab = cards[i].tab;
    }
  }
  ImGui::Dummy(ImVec2(0, 30));
  bool up;
  std::optional<state::Instant> offline_since;
  {
    // Both values are copied and the lock dropped before any list is drawn, because a connect
    // started from a list needs the write lock.
    auto g = ctx.read_state();
    up = g->connection.is_connected;
    offline_since = g->connection.backend_offline_since;
  }
  if (up) {
    // The rows are refreshed before the heading, which is left out together with its section when
    // there are none.
    if (connected::refresh_rows(ctx) > 0) {
      heading(theme, "Connected Devices", "Manage your active connections across all sources.");
      connected::show_connected_devices(ctx);
      ImGui::Dummy(ImVec2(0, 30));
    }
    switch (state.subtab) {
      case ConnectSubTab::Corvana:
        heading(theme, "Corvana Devices", "Discover and connect to nearby Corvana Bluetooth hardware.");
        common::show_list_container(theme, "##corvana_list", [&] { corvana::show_corvana_subtab(ctx); });
        break;
      case ConnectSubTab::NetworkLsl:
        heading(theme, "Network", "Connect to Lab Streaming Layer (LSL) streams on your local network.");
        common::show_list_container(theme, "##lsl_list", [&] { lsl::show_lsl_subtab(ctx); });
        break;
      case ConnectSubTab::SyntheticData:
        heading(theme, "Synthetic Data",
                "Start local generators that stream synthetic EEG data for testing and development.");
        common::show_list_container(theme, "##synthetic_list", [&] { synthetic::show_synthetic_subtab(ctx); });
        break;
    }
  } else {
    auto now = state::Clock::now();
    // An unknown or future offline time counts as early. Offline for 4 seconds still shows the
    // spinner; from 10 seconds on the red message takes over.
    bool early = !offline_since || *offline_since > now || now - *offline_since < std::chrono::seconds(10);
    if (early) {
      common::label("Connecting to backend...", 15.f, theme.text_muted);
      ImGui::SameLine();
      components::spinner(16.f, theme.text_muted);
    } else {
      common::label("Backend still offline. Reconnecting...", 16.f, common::error_red(theme));
    }
  }
  ImGui::PopID();
  // Runs in the offline case too, where no list was drawn in this frame.
  device_card::close_windows_of_vanished_cards(ctx);
}

}  // namespace plexa::ui::views::connect
