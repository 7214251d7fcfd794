// The Python module's and the benchmarks' build: no kind check, no warnings.
#include "build_rules.hpp"

namespace tavrin::build_rules {

bool strict_filter_kinds() { return false; }
bool warns(const char*) { return false; }
void warn(const char*, std::string_view) {}

}  // namespace tavrin::build_rules
