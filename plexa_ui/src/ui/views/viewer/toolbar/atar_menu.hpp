#pragma once
// The drop-down behind the toolbar's auto-clean button: the ATAR parameters of the active profile,
// edited in place.
#include "platform/temp_storage.hpp"
#include "viewer/atar.hpp"
#include "ui/views/viewer/colors.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace plexa::ui::views::viewer::toolbar::atar_menu {

inline constexpr std::array<const char*, 12> kQuickWavelets = {"db2",  "db3",  "db4",   "db6",   "db8",     "sym4",
                                                               "sym6", "sym8", "coif3", "coif5", "bior3.5", "haar"};

// Window length in samples: max(2, floor(rate × clamped window)).
std::size_t window_samples(const plexa::viewer::AtarParams& p, double sampling_rate);
// The deepest packet level at which n samples still span the wavelet's filter; none without a rate.
std::optional<std::size_t> automatic_depth(const plexa::viewer::AtarParams& p, double sampling_rate);
// The "Fixed" chip: a depth when none is set (the automatic one clamped into 1–3, or 3 without a
// rate); an existing depth stays.
void choose_fixed(plexa::viewer::AtarParams& p, std::optional<std::size_t> automatic);
// The largest fixed depth: max(automatic, 1), or 12 without a rate.
std::size_t depth_cap(std::optional<std::size_t> automatic);
// Stores a chosen quick-pick wavelet; an unknown name changes nothing.
void choose_wavelet(plexa::viewer::AtarParams& p, std::string_view name);

struct MenuArgs {
  platform::TempStorage& temp;
  plexa::viewer::AtarParams& params;
  const ViewerColors& colors;
  double sampling_rate;
  bool dark;
};

// A plain label in the grid's left column with a hover text.
void row_label(const char* label, const char* hover);
// Entry box then slider over [min, max] with the step and unit text (none when empty).
void param_row(const MenuArgs& a, const char* id, double& value, double min, double max, unsigned decimals,
               const char* unit, double step);

void render(const MenuArgs& a);

}  // namespace plexa::ui::views::viewer::toolbar::atar_menu
