#pragma once
// The last guard before a frame is rendered: the toolkit aborts the program on a draw list whose
// 16-bit indices overflowed. Such a list is emptied (its window shows nothing for that frame) and
// logged instead.
#include <cstddef>

namespace plexa::platform {

// Empties every draw list of the current frame that holds more vertices than its 16-bit indices
// reach; call between the frame's content and ImGui::Render(). Answers how many it emptied.
std::size_t drop_overfull_draw_lists();

}  // namespace plexa::platform
