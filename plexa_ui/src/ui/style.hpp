#pragma once
// One frame, rounding and alignment rule for every page: large framed areas (cards, panels, lists)
// round by kCardRounding with a kCardEdge outline; controls (buttons, chips, fields, combo boxes)
// by kControlRounding; windows and popups by kWindowRounding. Every page takes its corners from here.
#include <imgui.h>

namespace plexa::ui::style {

inline constexpr float kCardRounding = 12.f;
inline constexpr float kControlRounding = 6.f;
inline constexpr float kWindowRounding = 8.f;
inline constexpr float kCardEdge = 0.5f;
// Height of a page's form controls (fields and the combo boxes beside them).
inline constexpr float kTallControl = 28.f;

// Sets the rule's corners in a toolkit style.
void apply(ImGuiStyle& style);

// A form control as tall as kTallControl for the current font (a field, a combo box), and as wide
// as the row, for the scope's lifetime.
class TallControl {
 public:
  TallControl();
  ~TallControl();
  TallControl(const TallControl&) = delete;
  TallControl& operator=(const TallControl&) = delete;
};

}  // namespace plexa::ui::style
