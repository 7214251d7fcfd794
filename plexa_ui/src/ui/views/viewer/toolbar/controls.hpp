#pragma once
// The toolbar's building blocks: chips, captions and menu buttons placed in a flow row, and the
// probe that lets tests find them.
#include "ui/components/flow_row.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/views/viewer/colors.hpp"

#include <imgui.h>

#include <string>
#include <string_view>

namespace plexa::ui::views::viewer::toolbar {

using ItemProbe = components::item_probe::ItemProbe;
ItemProbe& item_probe();
void probe_last_item(std::string_view name);

inline constexpr float kChipText = 13.0f;
inline constexpr float kChipHeight = 24.0f;
inline constexpr float kCaptionText = 10.0f;
inline constexpr const char* kTestSignalHover =
    "Off for the device test signal \xE2\x80\x94 the square wave is shown raw.";

struct ChipSpec {
  const char* id;  // unique within the window
  std::string label;
  bool selected = false;
  bool enabled = true;
  const char* hover = nullptr;           // shown while enabled
  const char* disabled_hover = nullptr;  // shown while disabled (none when null)
  bool keeps_look = false;               // a disabled dependant keeps its selected look; a disabled switch does not
};

// Size of a chip with this label.
ImVec2 chip_size(const std::string& label);
// A chip at the cursor; true when clicked (never while disabled).
bool chip(const ChipSpec& spec, const ViewerColors& c);
// A chip placed in the row.
bool chip(components::FlowRow& row, const ChipSpec& spec, const ViewerColors& c);

// A 10-point caption in the muted colour, placed in the row.
void caption(components::FlowRow& row, const char* text, const ViewerColors& c);

// A menu button (13-point label, at least 24 high, the toolkit's button look) that opens the popup
// `popup` below it. Returns true while the popup is open; the caller then draws its content and
// calls end_menu. While disabled it is greyed out, shows no hover text and opens nothing.
bool menu_button(components::FlowRow& row, const char* id, const std::string& label, const char* popup,
                 const char* hover, bool enabled, float min_width);

// Ends the content of an open menu_button popup.
void end_menu();

// A 10-point text in a colour, on the current line.
void small_text(const std::string& text, theme::Color32 colour);

}  // namespace plexa::ui::views::viewer::toolbar

namespace plexa::ui::views::viewer::toolbar {
// A horizontal, always-clamping slider over [min, max] whose value snaps to `step` (none when 0);
// `label` is its trailing text (after "##" only an id). True when the user changed the value.
bool step_slider(const char* label, double& v, double min, double max, double step, const char* format,
                 float width = 200.0f);
}  // namespace plexa::ui::views::viewer::toolbar
