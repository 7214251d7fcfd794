#pragma once
// Test seam beside the item probe: once per frame, the layout of one GUI context as window tests
// need it to judge a page: every window (rectangle, scroll position and range), every run of text
// the frame drew (its characters and the rectangle its glyphs cover) and every named control of
// the item probe, visible or scrolled away, and the pointer as the frame saw it. Written only while
// the item probe logs to a file.
#include <string_view>

namespace plexa::ui::components::layout_probe {

// Call after the last window of the current context's frame was submitted: the layout is written to
// "<probe log>.<label>.json" (atomically, and only when it changed) once that frame is on screen, so
// a test that reads it can take a screenshot of it. Does nothing without a log.
void capture(std::string_view label);

// Called by the item probe for each named control (whether or not it is visible).
void note_item(std::string_view name);

// Set by the item probe when it logs to `path`.
void enable(std::string_view path);
bool enabled();

}  // namespace plexa::ui::components::layout_probe
