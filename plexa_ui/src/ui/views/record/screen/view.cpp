#include "ui/views/record/screen/view.hpp"

namespace plexa::ui::views::record::screen::view {

void show(const Theme&, const backend::Backend&, prefs::RecordForm&, sidebar::Route&) {}

}  // namespace plexa::ui::views::record::screen::view
