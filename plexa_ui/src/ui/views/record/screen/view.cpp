#include "ui/views/record/screen/view.hpp"

namespace plexa::ui::views::record::screen::view {

void show(const FrameContext&, prefs::RecordForm&) {}

}  // namespace plexa::ui::views::record::screen::view
