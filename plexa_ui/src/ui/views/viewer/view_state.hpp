#pragma once
// The lines that tell the assistant what this viewer shows, published at most every 250 ms.
#include "backend/backend.hpp"
#include "ui/views/viewer/state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer::view_state {

struct Inputs {
  std::optional<std::string> file_path;  // none: live
  std::string stream;
  std::string tab;
  std::optional<std::string> montage;
  bool test_signal = false;
  bool development = false;
  plexa::viewer::ModalityProfile profile;  // the effective one
  double window_sec = 10.0;
  std::size_t hidden = 0;
  bool follow_live = true;
};

std::vector<std::string> build_lines(const Inputs& in);
// Rebuilds and publishes the lines when 250 ms have passed since the last time.
void publish_if_due(const backend::Backend& backend, ViewerState& vs);

}  // namespace plexa::ui::views::viewer::view_state
