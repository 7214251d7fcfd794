#include "ui/views/connect/connect.hpp"

namespace plexa::ui::views::connect {

void show(const Theme&, const backend::Backend&, app::ConnectSubTab&) {}

}  // namespace plexa::ui::views::connect
