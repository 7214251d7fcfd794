/*
 * Flips queued keys in the open list one by one; an open key queued twice moves to the end.
 */
#include "viewer/detached.hpp"

#include <algorithm>

namespace plexa::viewer::toggle_queue {

void apply(const ToggleQueue& queue, std::vector<std::string>& open) {
  for (const auto& key : queue) {
    auto it = std::find(open.begin(), open.end(), key);
    if (it != open.end()) {
      open.erase(it);
    } else {
      open.push_back(key);
    }
  }
}

}  // namespace plexa::viewer::toggle_queue
