#pragma once
#include "ui/views/frame_context.hpp"

#include <cstdint>

namespace plexa::ui::views::connect {

// The Connect page's source tabs.
enum class ConnectSubTab : std::uint8_t { Corvana, NetworkLsl, SyntheticData };
const char* to_string(ConnectSubTab v);

// What the Connect page keeps between frames (the tab is also a stored preference).
struct ConnectState {
  ConnectSubTab subtab = ConnectSubTab::Corvana;
};

// One frame of the Connect page: selector cards, the connected list and the chosen sub-tab.
void show(const FrameContext& ctx, ConnectState& state);

}  // namespace plexa::ui::views::connect
