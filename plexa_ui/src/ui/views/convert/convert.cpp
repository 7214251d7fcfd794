#include "ui/views/convert/convert.hpp"

namespace plexa::ui::views::convert {

void show(const Theme&, const backend::Backend&) {}

}  // namespace plexa::ui::views::convert
