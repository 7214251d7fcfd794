#pragma once
// What every page gets for one frame besides its own state object. Pages are free functions
//   void show(const FrameContext& ctx, <Page>State& state);
// and reach nothing of the application beyond this: the app builds one FrameContext per frame (and
// one per extra window) and owns the page state objects between frames.
#include "backend/backend.hpp"
#include "platform/window_shell.hpp"
#include "state/state.hpp"
#include "theme/theme.hpp"
#include "ui/sidebar/routes.hpp"
#include "viewer/detached.hpp"

namespace plexa::ui::views {

struct FrameContext {
  // The window being drawn: per-id temporary storage (temp()), repaint requests, clipboard, URLs,
  // extra windows. Detached windows get the main shell too.
  platform::Shell& shell;
  const theme::Theme& theme;
  // The wider colours derived from `theme`, rebuilt only when the theme changes.
  const theme::Palette& palette;
  // Commands to the backend link and the chat worker; backend.state is the shared state.
  const backend::Backend& backend;
  // The page shown in the main window; a page navigates by assigning it (takes effect next frame).
  sidebar::Route& route;

  // Scopes of the shared state. Keep them short: copy out what the frame needs, then let go.
  state::ReadGuard read_state() const { return state::read_state(backend.state); }
  state::WriteGuard write_state() const { return state::write_state(backend.state); }
};

// Viewer keys whose detached window opens (or closes when open) before the next frame: any page may
// ask, the application applies them. Kept in shell.temp().
inline platform::TempKey<plexa::viewer::ToggleQueue> toggle_queue_id() {
  return platform::TempKey<plexa::viewer::ToggleQueue>("ToggleQueue");
}

}  // namespace plexa::ui::views
