#include "ui/views/resources/resources.hpp"

namespace plexa::ui::views::resources {

void show(const FrameContext&, ResourcesState&) {}

}  // namespace plexa::ui::views::resources
