#pragma once
// Whether the window storage (the UI preferences file) could be written the last time it was.
#include <optional>
#include <string>

namespace plexa::platform {

// Why the last write of the window storage failed; none after one that worked, or before any.
std::optional<std::string> storage_write_error();

}  // namespace plexa::platform
