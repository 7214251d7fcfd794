#pragma once
// Where the device card leaves its requests to open or close a detached viewer.
#include "platform/temp_storage.hpp"
#include "ui/views/viewer/detached.hpp"

namespace plexa::ui::views::connect {

// The same slot the viewer page drains ("ToggleQueue").
inline platform::TempKey<viewer::ToggleQueue> toggle_queue_id() {
  return platform::TempKey<viewer::ToggleQueue>("ToggleQueue");
}

}  // namespace plexa::ui::views::connect
