/*
 * Keeps the page descriptions in one constant table and finds a page's row from its route number.
 * The side bar walks the table in order, while descriptor() goes through its own index list, so
 * moving a row means updating that list too.
 */
#include "ui/sidebar/routes.hpp"

#include "ui/icons.hpp"

namespace plexa::ui::sidebar {

const std::array<RouteDescriptor, 7>& route_table() {
  static const std::array<RouteDescriptor, 7> table = {{
      {"Welcome to Corvana Plexa", "Your command center for EEG research", icons::kPlug, "Connect", 880, 470, 40, 100,
       '1', 0, false, false},
      {"Record", "Capture a new session from your connected sources.", icons::kRecord, "Record", 960, 560, 0, 100, '2',
       1, false, false},
      {std::nullopt, std::nullopt, icons::kEye, "View", 720, 0, 0, 100, '3', 2, false, true},
      {"Folders", "Quick access to local application directories", icons::kFolder, "Folders", 600, 480, 40, 200, '4', 4,
       true, false},
      {"Convert", "Batch-convert Corvana DB and BDF recordings into analysis formats.", icons::kArrows, "Convert", 840,
       560, 0, 100, '5', 5, true, false},
      {"Apps", "Click any app to launch it.", icons::kApps, "Apps", 720, 480, 0, 200, '6', 3, true, false},
      {"Resources", "Manuals, documentation, tutorials, and downloads", icons::kBooks, "Resources", 640, 480, 0, 200,
       '7', 6, true, false},
  }};
  return table;
}

const RouteDescriptor& descriptor(Route route) {
  // Indexed by route number, holding table positions: Folders is route 4 but the fourth row, so
  // entry 4 holds 3.
  static constexpr std::array<std::size_t, 7> entry_of_route = {0, 1, 2, 5, 3, 4, 6};
  auto r = static_cast<std::size_t>(route);
  // A route value above 6 gets row 0, the Connect page, which keeps both lookups in bounds.
  return route_table()[entry_of_route[r < 7 ? r : 0]];
}

}  // namespace plexa::ui::sidebar
