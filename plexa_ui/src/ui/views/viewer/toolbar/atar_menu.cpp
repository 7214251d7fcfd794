/*
 * Draws the ATAR parameter menu in immediate mode: each row reads the caller's AtarParams and
 * writes an edit straight back, so rows drawn later in the same frame already see it. The window
 * length, wavelet and sampling rate give the automatic decomposition depth, which in turn limits
 * the fixed depth. Row order therefore matters: the depth is worked out after the window and
 * wavelet rows. The small functions outside the anonymous namespace hold the rules for depth and
 * wavelet choice apart from the drawing.
 */
#include "ui/views/viewer/toolbar/atar_menu.hpp"

#include "ui/components/flow_row.hpp"
#include "ui/views/viewer/toolbar/controls.hpp"
#include "ui/views/viewer/widgets/numeric_entry.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace plexa::ui::views::viewer::toolbar::atar_menu {

namespace {
// The comparison rejects NaN, zero and negative rates; isfinite is there for infinity.
bool rate_known(double r) { return std::isfinite(r) && r > 0; }
}  // namespace

std::size_t window_samples(const plexa::viewer::AtarParams& p, double sampling_rate) {
  double n = std::floor(sampling_rate * p.clamped().window_sec);
  // Negated so that NaN also ends here: converting NaN or a negative double to size_t is
  // undefined. At 250 Hz a 2 s window gives 500, while a rate of 0 gives 2.
  if (!(n >= 2)) return 2;
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> automatic_depth(const plexa::viewer::AtarParams& p, double sampling_rate) {
  if (!rate_known(sampling_rate)) return std::nullopt;
  const std::size_t n = window_samples(p, sampling_rate);
  const std::size_t f = p.clamped().wavelet.filter_len();
  // Keeps the divisor at 1 or more: a filter length of 1 would give 0, and a length of 0 would
  // wrap around.
  const std::size_t L = f > 1 ? f - 1 : 1;
  // Here n / L would be 0, bit_width(0) is 0, and the -1 would turn into a huge size_t.
  if (n < L) return 0;
  // This is floor(log2(n / L)) in integers. With n = 500 and a filter of length 8, L = 7 and n / L
  // = 71, whose bit width is 7, so the depth is 6: 7 × 64 = 448 still fits into 500, 7 × 128 = 896
  // does not.
  return static_cast<std::size_t>(std::bit_width(n / L) - 1);
}

void choose_fixed(plexa::viewer::AtarParams& p, std::optional<std::size_t> automatic) {
  if (p.max_level) return;
  // An automatic depth of 6 starts the fixed one at 3, 2 stays 2, and 0 is raised to 1.
  p.max_level = automatic ? std::clamp<std::size_t>(*automatic, 1, 3) : 3;
}

std::size_t depth_cap(std::optional<std::size_t> automatic) {
  // Never below 1, so the range from 1 to the cap that depth_row clamps into is valid even when
  // the automatic depth is 0.
  return automatic ? std::max<std::size_t>(*automatic, 1) : 12;
}

void choose_wavelet(plexa::viewer::AtarParams& p, std::string_view name) {
  if (auto w = tavrin::wavelet::Wavelet::from_name(name)) p.wavelet = *w;
}

void row_label(const char* label, const char* hover) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover);
}

void param_row(const MenuArgs& a, const char* id, double& value, double min, double max, unsigned decimals,
               const char* unit, double step) {
  // The id scope keeps sliders apart whose labels are equal, such as the bf and gf rows, which
  // share one unit text.
  ImGui::PushID(id);
  if (auto v = widgets::numeric_entry_row(a.temp, id, "", min, max, decimals, value, a.dark)) {
    value = std::clamp(*v, min, max);
  }
  ImGui::SameLine();
  // The slider works on a copy after the entry, so the two never fight within one frame.
  double copy = value;
  std::string label = std::string(unit) + "##slider";
  // The value is written only when the slider reports a change, so drawing it does not round or
  // clamp a stored value by itself.
  if (step_slider(label.c_str(), copy, min, max, step, "", 140.0f)) value = copy;
  ImGui::PopID();
}

namespace {
// The literals in these texts are split after an escape when the next letter is a hex digit:
// "\xB8" followed directly by "a" would be read as one longer escape.
constexpr const char* kHoverMode =
    "Soft: shrink large wavelet coefficients smoothly. Elim: zero them. LinAtten: attenuate linearly between "
    "\xCE\xB8"
    "a and \xCE\xB8"
    "b.";
constexpr const char* kHoverBeta =
    "Higher removes artifacts more aggressively and also eats more EEG. 0.1 = preprocessing-suite default, 0.6 = "
    "compact headsets.";
constexpr const char* kHoverK1 =
    "Lower threshold as a multiple of the pooled EEG std over the last 60 s (filter on). Lower = more cleaning.";
constexpr const char* kHoverK2 = "Upper threshold k2 = ratio \xC3\x97 k1 (filter on).";
constexpr const char* kHoverWindow = "Overlap-add window; the hop is half of it. Longer = smoother, slower.";
constexpr const char* kHoverIpr =
    "Inter-percentile range of the wavelet coefficients that sets the adaptive threshold (percentiles).";
constexpr const char* kHoverWavelet = "Wavelet family of the packet decomposition.";
constexpr const char* kHoverDepth =
    "Wavelet-packet depth. Auto = pywt maximum (spkit / suite parity). A fixed depth is capped at the automatic "
    "one; lower is cheaper.";
constexpr const char* kHoverC =
    "ATAR, Bajaj et al., Biomed. Signal Process. Control 55 (2020) 101624. "
    "knee control: \xCE\xB8"
    "a = max(k1, k2\xC2\xB7"
    "exp(\xE2\x88\x92\xCE\xB2\xC2\xB7"
    "c\xC2\xB7"
    "IPR / 2k2)). "
    "Higher = threshold falls faster = more cleaning.";
constexpr const char* kHoverBf =
    "LinAtten mode only: coefficients above \xCE\xB8"
    "b = bf\xC2\xB7\xCE\xB8"
    "a are zeroed.";
constexpr const char* kHoverGf =
    "Soft mode only: coefficients below \xCE\xB8"
    "g = gf\xC2\xB7\xCE\xB8"
    "a pass unchanged.";

bool menu_chip(const char* id, const char* label, bool selected, const ViewerColors& c) {
  return chip(ChipSpec{id, label, selected, true, nullptr, nullptr}, c);
}

// Call end_grid() only when this returns true; when the table does not open, the style variable is
// already popped here.
bool begin_grid(const char* id) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 3));
  bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  if (!open) ImGui::PopStyleVar();
  return open;
}
void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}
void next_row(const char* label, const char* hover) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  row_label(label, hover);
  ImGui::TableSetColumnIndex(1);
}

void ipr_pair(const MenuArgs& a) {
  plexa::viewer::AtarParams& p = a.params;
  // Hand-edited values can invert the entry bounds: the pair is clamped first then.
  if (!(p.ipr_low >= 0 && p.ipr_high <= 100 && p.ipr_low + 1 <= p.ipr_high)) {
    plexa::viewer::AtarParams c = p.clamped();
    p.ipr_low = c.ipr_low;
    p.ipr_high = c.ipr_high;
  }
  ImGui::PushID("ipr");
  if (auto v = widgets::numeric_entry_row(a.temp, "atar_ipr_lo", "", 0.0, p.ipr_high - 1, 0, p.ipr_low, a.dark)) {
    p.ipr_low = std::clamp(*v, 0.0, p.ipr_high - 1);
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("\xE2\x80\x93");
  ImGui::SameLine();
  // The bounds use the low value as just edited: with 25 and 75, raising the low one to 60 limits
  // this entry to 61–100 in the same frame.
  if (auto v = widgets::numeric_entry_row(a.temp, "atar_ipr_hi", "", p.ipr_low + 1, 100.0, 0, p.ipr_high, a.dark)) {
    p.ipr_high = std::clamp(*v, p.ipr_low + 1, 100.0);
  }
  ImGui::PopID();
}

void wavelet_row(const MenuArgs& a) {
  plexa::viewer::AtarParams& p = a.params;
  // A copy of the name, so a click in the loop below that replaces p.wavelet leaves the comparison
  // steady; the highlight moves on the next frame.
  const std::string current(p.wavelet.name());
  const bool quick = std::find(kQuickWavelets.begin(), kQuickWavelets.end(), current) != kQuickWavelets.end();
  components::FlowRow row("##wavelets", 280, 4, 4);
  // A wavelet outside the quick picks gets its own selected chip in front, so the current choice
  // stays visible. Clicking that chip does nothing.
  if (!quick) {
    row.item(chip_size(current));
    menu_chip("##wavelet_current", current.c_str(), true, a.colors);
  }
  for (const char* name : kQuickWavelets) {
    row.item(chip_size(name));
    std::string id = std::string("##wavelet_") + name;
    if (menu_chip(id.c_str(), name, current == name, a.colors)) choose_wavelet(p, name);
  }
  row.end();
}

void depth_row(const MenuArgs& a, std::optional<std::size_t> automatic) {
  plexa::viewer::AtarParams& p = a.params;
  if (menu_chip("##depth_auto", "Auto", !p.max_level, a.colors)) p.max_level.reset();
  ImGui::SameLine(0, 4);
  if (menu_chip("##depth_fixed", "Fixed", p.max_level.has_value(), a.colors)) choose_fixed(p, automatic);
  if (p.max_level) {
    const std::size_t cap = depth_cap(automatic);
    // Repeated each time the row is drawn, because the cap moves with the window, wavelet and
    // rate: if it falls from 6 to 4, a stored depth of 5 becomes 4. This changes the parameters
    // without a click.
    p.max_level = std::clamp<std::uint64_t>(*p.max_level, 1, cap);
    int level = static_cast<int>(*p.max_level);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120);
    if (ImGui::SliderInt("level##depth", &level, 1, static_cast<int>(cap), "%d", ImGuiSliderFlags_AlwaysClamp)) {
      p.max_level = static_cast<std::uint64_t>(std::clamp(level, 1, static_cast<int>(cap)));
    }
    probe_last_item("atar:depth_slider");
  }
  if (automatic) {
    ImGui::SameLine();
    small_text(fmt::format("auto = {} @ {:.0f} Hz", *automatic, a.sampling_rate), a.colors.muted_text);
  }
}
}  // namespace

void render(const MenuArgs& a) {
  plexa::viewer::AtarParams& p = a.params;
  const ViewerColors& c = a.colors;
  const bool rate = rate_known(a.sampling_rate);
  // An item of no height that makes the content at least 380 wide.
  ImGui::Dummy(ImVec2(380, 0));
  if (begin_grid("##atar_main")) {
    next_row("Mode", kHoverMode);
    const std::pair<const char*, tavrin::atar::AtarMode> modes[] = {{"Soft", tavrin::atar::AtarMode::Soft},
                                                                    {"Elim", tavrin::atar::AtarMode::Elim},
                                                                    {"LinAtten", tavrin::atar::AtarMode::LinAtten}};
    bool first = true;
    for (auto [name, m] : modes) {
      if (!first) ImGui::SameLine(0, 4);
      first = false;
      std::string id = std::string("##mode_") + name;
      if (menu_chip(id.c_str(), name, p.mode == m, c)) p.mode = m;
    }

    next_row("Strength \xCE\xB2", kHoverBeta);
    param_row(a, "atar_beta", p.beta, 0.01, 1.0, 2, "", 0.01);
    ImGui::SameLine();
    // The presets come after the entry and slider, so these show the new value from the next
    // frame.
    if (ImGui::SmallButton("0.1")) p.beta = 0.1;
    ImGui::SameLine();
    if (ImGui::SmallButton("0.6")) p.beta = 0.6;

    next_row("Threshold k1", kHoverK1);
    param_row(a, "atar_k1", p.k1_scale, 0.25, 4.0, 2, "\xC3\x97 std", 0.05);

    next_row("k2 / k1", kHoverK2);
    param_row(a, "atar_k2", p.k2_ratio, 1.1, 5.0, 2, "\xC3\x97", 0.05);

    next_row("Window", kHoverWindow);
    param_row(a, "atar_window", p.window_sec, 1.0, 6.0, 1, "s", 0.5);
    if (rate) {
      ImGui::SameLine();
      // Computed after the window row, so the count matches an edit made in this frame.
      small_text(fmt::format("{} samples", window_samples(p, a.sampling_rate)), c.muted_text);
    }

    next_row("IPR", kHoverIpr);
    ipr_pair(a);

    next_row("Wavelet", kHoverWavelet);
    wavelet_row(a);

    // Must follow the window and wavelet rows, since both feed the depth; computed earlier, the
    // cap and the "auto" text would lag one frame behind an edit.
    const auto automatic = automatic_depth(p, a.sampling_rate);
    next_row("Depth", kHoverDepth);
    depth_row(a, automatic);
    end_grid();
  }
  ImGui::Dummy(ImVec2(0, 4));
  if (ImGui::CollapsingHeader("Advanced")) {
    if (begin_grid("##atar_advanced")) {
      next_row("Control c", kHoverC);
      param_row(a, "atar_c", p.control_c, 1.0, 1000.0, 0, "", 1.0);
      next_row("LinAtten bf", kHoverBf);
      param_row(a, "atar_bf", p.bf, 1.1, 10.0, 2,
                "\xC3\x97 \xCE\xB8"
                "a",
                0.05);
      next_row("Soft gf", kHoverGf);
      param_row(a, "atar_gf", p.gf, 0.05, 0.95, 2,
                "\xC3\x97 \xCE\xB8"
                "a",
                0.01);
      end_grid();
    }
  }
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::Separator();
  small_text("Filter off \xE2\x86\x92 fixed 10 / 100 \xC2\xB5V thresholds (k1, k2 unused).", c.muted_text);
  ImGui::SameLine();
  // Replaces the whole struct, including mode, wavelet and a fixed depth. The rows above are
  // already drawn, so they show the defaults on the next frame.
  if (ImGui::SmallButton("Reset to defaults")) p = plexa::viewer::AtarParams{};
  probe_last_item("atar:reset");
}

}  // namespace plexa::ui::views::viewer::toolbar::atar_menu
