/*
 * Lets a caller press Connect page controls by name and read the commands that result. While a
 * frame draws, the page reports each probed control's name and rectangle; click() looks the name
 * up and replays mouse frames at its centre. A frame must therefore be drawn before the first
 * click.
 */
#pragma once
// Headless frames of the Connect page with a probe that finds named controls, so tests and the
// benchmark can click them.
#include "backend/backend.hpp"
#include "platform/window_shell.hpp"
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "theme/theme.hpp"
#include "ui/sidebar/routes.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/connect.hpp"

#include <imgui.h>

#include <map>
#include <optional>
#include <string>

namespace plexa::test {

struct ProbedRect {
  float x0, y0, x1, y1;
  ImVec2 centre() const { return ImVec2((x0 + x1) / 2, (y0 + y1) / 2); }
};

// One map serves the whole program, so two ConnectFrames alive at once would overwrite each
// other's rectangles.
inline std::map<std::string, ProbedRect>& probed() {
  static std::map<std::string, ProbedRect> m;
  return m;
}

class ConnectFrames {
 public:
  explicit ConnectFrames(ImVec2 display = ImVec2(1280, 1000))
      : imgui_(display), theme_(theme::Theme::light()), palette_(theme::Palette::from_theme(theme_)) {
    backend.state = state::make_state();
    auto [tx, rx] = state::channel<state::UiCommand>();
    backend.ui_tx = tx;
    ui_rx.emplace(std::move(rx));
    // Only the sender is kept, so chat commands have no receiver, unlike the UI commands that
    // drain() reads.
    backend.chat_tx = state::channel<state::ChatCommand>().first;
    ui::views::connect::common::item_probe() = [](const std::string& n, float a, float b, float c, float d) {
      probed()[n] = {a, b, c, d};
    };
    state::write_state(backend.state)->connection.is_connected = true;
  }
  ~ConnectFrames() { ui::views::connect::common::item_probe() = nullptr; }

  void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    // Cleared first, so that a control which is no longer drawn cannot be clicked at its old
    // place.
    probed().clear();
    test::page_frame("main", ImGui::GetIO().DisplaySize, mouse, down, [&] {
      ui::views::FrameContext ctx{shell, theme_, palette_, backend, route};
      ui::views::connect::show(ctx, page);
    });
  }

  // Hover, press and release over a control that the last frame drew; false when it was not drawn.
  bool click(const std::string& name) {
    auto it = probed().find(name);
    if (it == probed().end()) return false;
    // Copied out, because the next frame() clears the map and leaves `it` dangling.
    ImVec2 c = it->second.centre();
    frame(c, false);
    frame(c, true);
    frame(c, false);
    frame(ImVec2(-1, -1), false);
    return true;
  }

  void type(const std::string& text) {
    // Each byte is sent as one character, so the text must be ASCII.
    for (char ch : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(ch));
    frame(ImVec2(-1, -1));
    frame(ImVec2(-1, -1));
  }

  std::vector<state::UiCommand> drain() {
    std::vector<state::UiCommand> out;
    while (auto c = ui_rx->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // Declared first, so the ImGui context outlives the page state; theme_ must precede palette_,
  // which is built from it.
  HeadlessImGui imgui_;
  theme::Theme theme_;
  theme::Palette palette_;
  platform::Shell shell;
  backend::Backend backend;
  std::optional<state::Receiver<state::UiCommand>> ui_rx;
  ui::sidebar::Route route{};
  ui::views::connect::ConnectState page;
};

}  // namespace plexa::test
