#pragma once
// The plot code takes its SSE paths where it is built for SSE; each writes the same bytes as the
// portable path beside it, which the tests check by running both on the same inputs.
namespace plexa::ui::plot {

bool simd_paths_enabled();
// For tests: false runs the portable path on every machine.
void set_simd_paths_enabled(bool on);

}  // namespace plexa::ui::plot
