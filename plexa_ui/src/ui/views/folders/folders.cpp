#include "ui/views/folders/folders.hpp"

namespace plexa::ui::views::folders {

void show(const FrameContext&, FoldersState&) {}

}  // namespace plexa::ui::views::folders
