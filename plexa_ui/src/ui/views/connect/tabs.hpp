#pragma once
// The Connect page's lists: connected sources and the three sub-tab bodies.
#include "ui/views/frame_context.hpp"

#include <cstddef>

namespace plexa::ui::views::connect {

namespace connected {
// Brings the row cache up to date and answers the row count (the page draws the heading only then).
std::size_t refresh_rows(const FrameContext& ctx);
void show_connected_devices(const FrameContext& ctx);
}  // namespace connected

namespace corvana {
void show_corvana_subtab(const FrameContext& ctx);
}
namespace lsl {
void show_lsl_subtab(const FrameContext& ctx);
}
namespace synthetic {
void show_synthetic_subtab(const FrameContext& ctx);
}

}  // namespace plexa::ui::views::connect
