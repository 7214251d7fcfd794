#pragma once
#include "theme/theme.hpp"

namespace plexa::ui::components {

// A rotating arc `size` points across, at the cursor.
void spinner(float size, theme::Color32 colour);

}  // namespace plexa::ui::components
