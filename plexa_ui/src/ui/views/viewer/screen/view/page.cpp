#include "ui/views/viewer/screen/view/page.hpp"

#include <imgui_internal.h>

namespace plexa::ui::views::viewer {

ImGuiID toggle_queue_id() { return ImHashStr("ToggleQueue"); }
ImGuiID ui_reset_request_id() { return ImHashStr("UiResetRequest"); }
ImGuiID viewer_settings_reset_id() { return ImHashStr("ViewerSettingsReset"); }

}  // namespace plexa::ui::views::viewer

namespace plexa::ui::views::viewer::screen::view::page {

void show(platform::Shell& shell, const Theme&, const backend::Backend&, const std::optional<std::string>&) {
  // Restoring the default viewer settings is all a reset asks of this page for now.
  shell.temp().take<bool>(viewer_settings_reset_id());
}

}  // namespace plexa::ui::views::viewer::screen::view::page
