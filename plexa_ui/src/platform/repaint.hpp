#pragma once
// The repaint signal lives with the shared state, which stores its handle; the shell names it here.
#include "state/repaint.hpp"

namespace plexa::platform {
using state::RepaintHandle;
using state::RepaintSignal;
}  // namespace plexa::platform
