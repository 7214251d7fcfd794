/*
 * Turns names of temporary values into ids with ImGui's own string hash.
 */
#include "platform/temp_storage.hpp"

#include <imgui_internal.h>

namespace plexa::platform {

ImGuiID temp_key_hash(std::string_view name, ImGuiID seed) { return ImHashStr(name.data(), name.size(), seed); }

}  // namespace plexa::platform
