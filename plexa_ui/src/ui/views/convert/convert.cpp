#include "ui/views/convert/convert.hpp"

namespace plexa::ui::views::convert {

void show(const FrameContext&, ConvertState&) {}

}  // namespace plexa::ui::views::convert
