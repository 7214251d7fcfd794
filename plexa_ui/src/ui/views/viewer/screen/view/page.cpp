#include "ui/views/viewer/screen/view/page.hpp"

namespace plexa::ui::views::viewer {

platform::TempKey<ToggleQueue> toggle_queue_id() { return platform::TempKey<ToggleQueue>("ToggleQueue"); }
platform::TempKey<bool> ui_reset_request_id() { return platform::TempKey<bool>("UiResetRequest"); }
platform::TempKey<bool> viewer_settings_reset_id() { return platform::TempKey<bool>("ViewerSettingsReset"); }

}  // namespace plexa::ui::views::viewer

namespace plexa::ui::views::viewer::screen::view::page {

void show(const FrameContext& ctx, PageState&) {
  // Restoring the default viewer settings is all a reset asks of this page for now.
  ctx.shell.temp().take<bool>(viewer_settings_reset_id());
}

}  // namespace plexa::ui::views::viewer::screen::view::page
