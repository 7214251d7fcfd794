#include "ui/views/resources/resources.hpp"

namespace plexa::ui::views::resources {

void show(const Theme&, const backend::Backend&) {}

}  // namespace plexa::ui::views::resources
