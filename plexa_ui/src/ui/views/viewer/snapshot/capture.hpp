#pragma once
// The page's snapshot step: the screenshot of this window, once it arrives, goes to the clipboard
// and/or to a PNG written on "cv.snap-save"; the writer's result becomes the status line.
#include "platform/window_shell.hpp"
#include "viewer/types.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace plexa::ui::views::viewer::snapshot {

// `shot` is this frame's screenshot of the window, or null; `now` names the file.
void process_screenshot(const std::shared_ptr<const platform::Screenshot>& shot, plexa::viewer::ViewerSnapshot& snap,
                        std::chrono::system_clock::time_point now, std::optional<platform::RepaintHandle> repaint);

// Once per frame of a viewer: takes the window's screenshot from the shell.
void frame_step(platform::Shell& shell, plexa::viewer::ViewerSnapshot& snap);

}  // namespace plexa::ui::views::viewer::snapshot
