#include "ui/views/folders/folders.hpp"

namespace plexa::ui::views::folders {

void show(const Theme&, const backend::Backend&) {}

}  // namespace plexa::ui::views::folders
