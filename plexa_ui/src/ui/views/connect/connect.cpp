#include "ui/views/connect/connect.hpp"

namespace plexa::ui::views::connect {

const char* to_string(ConnectSubTab v) {
  switch (v) {
    case ConnectSubTab::Corvana: return "Corvana";
    case ConnectSubTab::NetworkLsl: return "NetworkLsl";
    case ConnectSubTab::SyntheticData: return "SyntheticData";
  }
  return "Corvana";
}

void show(const FrameContext&, ConnectState&) {}

}  // namespace plexa::ui::views::connect
