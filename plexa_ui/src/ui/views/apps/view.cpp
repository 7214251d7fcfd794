/*
 * Supplies the set of app titles that a fresh `AppsState` starts with as its pinned apps.
 */
#include "ui/views/apps/view.hpp"

namespace plexa::ui::views::apps {

std::set<std::string> default_pinned_apps() { return {"Chatbot", "File Converter", "Viewer"}; }

}  // namespace plexa::ui::views::apps

namespace plexa::ui::views::apps::view {

void show(const FrameContext&, AppsState&) {}

}  // namespace plexa::ui::views::apps::view
