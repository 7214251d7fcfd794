#pragma once
// Where the desktop program's build of the library differs from the Python module's: it refuses
// cutoff_high on single-edge filters and writes warnings. The signal code is compiled once; each
// aggregate library links one definition of these (build_rules/module.cpp, build_rules/desktop.cpp).
#include <string_view>

namespace tavrin::build_rules {

bool strict_filter_kinds();
// Whether a warning under the logger `name` would be written, so that one not written is not formatted.
bool warns(const char* name);
void warn(const char* name, std::string_view text);

}  // namespace tavrin::build_rules
