/*
 * Draws the band-pass and mains notch controls and writes the user's choices straight into the
 * profile. The permitted range of each cutoff is derived from the other one, so the entry row, the
 * slider and the presets of a menu all work within the same bounds. The button labels take another
 * path: they come from labels::filter_texts, which accounts for the sampling rate, and are
 * refreshed under a hash of their inputs. Switches are handled before the controls that depend on
 * them, so a click takes effect further along the row in the same frame.
 */
#include "ui/views/viewer/toolbar/filter_controls.hpp"

#include "ui/components/flow_row.hpp"
#include "ui/views/viewer/toolbar/controls.hpp"
#include "ui/views/viewer/widgets/numeric_entry.hpp"
#include "ui/views/viewer/toolbar/toolbar.hpp"

#include "util/siphash.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace plexa::ui::views::viewer::toolbar::filter {

// A label is also the ImGui ID of its button, so it must be unique within its table.
const std::array<Preset, 7> kLowPresets = {
    {{0.01, "0.01"}, {0.05, "0.05"}, {0.1, "0.1"}, {0.5, "0.5"}, {1, "1"}, {2, "2"}, {4, "4"}}};
const std::array<Preset, 10> kHighPresets = {{{0.1, "0.1"},
                                              {0.2, "0.2"},
                                              {0.5, "0.5"},
                                              {1, "1"},
                                              {15, "15"},
                                              {20, "20"},
                                              {30, "30"},
                                              {40, "40"},
                                              {50, "50"},
                                              {100, "100"}}};

BandpassLimits bandpass_limits(std::size_t tab_index) {
  switch (tab_index) {
    case 1: return {0.1, 0.1, 50.0, 0.1, 1};
    case 4: return {0.01, 0.01, 2.0, 0.01, 2};
    default: return {0.3, 0.1, 200.0, 1.0, 1};
  }
}

double low_step(std::size_t tab_index) { return tab_index == 4 ? 0.01 : 0.1; }

std::pair<double, double> low_range(const BandpassLimits& l, double filter_high) {
  return {l.min_low, std::max(filter_high - l.min_gap, l.min_low)};
}

// Mirror of low_range: with max_high 200 and min_gap 0.1, a low cutoff of 199.95 would start the
// range at 200.05, so it starts and ends at 200.
std::pair<double, double> high_range(const BandpassLimits& l, double filter_low) {
  return {std::min(filter_low + l.min_gap, l.max_high), l.max_high};
}

double snap(double v, double step, std::pair<double, double> range) {
  if (step > 0) v = range.first + std::round((v - range.first) / step) * step;
  return std::clamp(v, range.first, range.second);
}

namespace {
double clamp_into(double v, std::pair<double, double> r) { return std::clamp(v, r.first, r.second); }

// Entry row, slider and presets of one cutoff menu.
template <std::size_t N>
void cutoff_menu(const ToolbarArgs& a, const char* key, const char* label, const char* slider, double& value,
                 std::pair<double, double> range, double step, const std::array<Preset, N>& presets) {
  // The parameter key has three uses: it names the entry row's temporary storage, the flow row and
  // the prefix of the probe names.
  const unsigned d = a.limits.decimals;
  if (auto v = widgets::numeric_entry_row(a.temp, key, label, range.first, range.second, d, value, a.dark)) {
    value = clamp_into(*v, range);
  }
  ImGui::Dummy(ImVec2(0, 6));
  double copy = value;
  // ImGui rounds a dragged value to the displayed precision, so a 0.01 step needs two decimals;
  // with "%.1f" only tenths could be reached.
  const char* fmt = step < 0.1 && step > 0 ? "%.2f" : d >= 2 ? "%.2f" : "%.1f";
  // Slider steps start at the lower end of the range. For a low cutoff of 0.5 and a gap of 0.1
  // that is 0.6, so with a step of 1 a drag to 30.2 is 29.6 steps, rounds to 30 and stores 30.6.
  if (step_slider(slider, copy, range.first, range.second, step, fmt)) value = clamp_into(copy, range);
  ImGui::Dummy(ImVec2(0, 4));
  // At least 240 wide, which is the menus' minimum of 260 less the popup's padding of 10 on both
  // sides, so the presets do not wrap to a narrower popup.
  components::FlowRow row(key, std::max(ImGui::GetContentRegionAvail().x, 240.0f), 4, 4);
  for (const Preset* p : offered(presets, range)) {
    ImVec2 ts = ImGui::CalcTextSize(p->label);
    // SmallButton has no vertical frame padding, so the height is that of the text alone.
    row.item(ImVec2(ts.x + ImGui::GetStyle().FramePadding.x * 2, ts.y));
    ImGui::PushID(p->label);
    if (ImGui::SmallButton(p->label)) {
      // Needs no clamp, since offered has already dropped the presets outside the range. Unlike
      // the entry row and the slider, a preset also closes the menu.
      value = p->value;
      ImGui::CloseCurrentPopup();
    }
    probe_last_item(std::string(key) + ":" + p->label);
    ImGui::PopID();
  }
  row.end();
}
}  // namespace

void render(components::FlowRow& row, const ToolbarArgs& a) {
  plexa::viewer::ModalityProfile& p = a.profile;
  const bool enabled = !a.test_signal;
  if (chip(row,
           {"##filter", "FILTER", p.filter_enabled, enabled,
            "Band-pass filter the view \xE2\x80\x94 display only; your recording is untouched.", kTestSignalHover},
           a.colors)) {
    p.filter_enabled = !p.filter_enabled;
  }
  const bool cutoffs = enabled && p.filter_enabled;
  const BandpassLimits& l = a.limits;
  const unsigned d = l.decimals;

  // The labels show what the stream's rate lets the filter apply, not the stored values.
  util::SipHasher13 h;
  // The key covers the frequencies, rate, tab and decimals behind the label texts. A new input to
  // filter_texts has to be added here too, or a change in it would leave the key the same.
  h.write_f64(p.filter_low);
  h.write_f64(p.filter_high);
  h.write_f64(p.notch_freq);
  h.write_f64(a.srate);
  h.write_str(a.active_tab);
  h.write_u64(d);
  const std::uint64_t key = h.finish();
  std::optional<labels::FilterTexts> texts;
  // Built on first use and then shared, so filter_texts runs at most once per call however many
  // labels need it.
  auto text = [&]() -> const labels::FilterTexts& {
    if (!texts) texts = labels::filter_texts(p, a.active_tab, a.srate, d);
    return *texts;
  };
  const std::string low = labels::refresh(a.labels.low_cutoff, key, [&] { return text().low; });
  const std::string high = labels::refresh(a.labels.high_cutoff, key, [&] { return text().high; });
  // The low label doubles as the flag: filter_texts puts this text there when the rate blocks the
  // band-pass, even while FILTER is switched off.
  const bool above = a.srate > 0.0 && low == labels::kBandAboveRate;
  const char* above_hover = "The stream's sampling rate allows no band-pass filter here: nothing is filtered.";
  if (menu_button(row, "##low_cutoff", low, "##low_cutoff_menu",
                  above ? above_hover : "Band-pass low cutoff \xE2\x80\x94 removes slow drift below this frequency.",
                  cutoffs, 260)) {
    cutoff_menu(a, "filter_low", "Low Hz:", "Hz##low_slider", p.filter_low, low_range(l, p.filter_high),
                low_step(a.tab_index), kLowPresets);
    end_menu();
  }
  if (item_probe()) probe_last_item("filter:label:" + low);
  if (menu_button(row, "##high_cutoff", high, "##high_cutoff_menu",
                  above ? above_hover : "Band-pass high cutoff \xE2\x80\x94 removes fast noise above this frequency.",
                  cutoffs, 260)) {
    cutoff_menu(a, "filter_high", "High Hz:", "Hz##high_slider", p.filter_high, high_range(l, p.filter_low),
                l.high_step, kHighPresets);
    end_menu();
  }
  if (item_probe()) probe_last_item("filter:label:" + high);
  // plan leaves out the notch items for the same tab index; the two conditions must agree.
  if (a.tab_index == 4) return;

  const std::string notch = labels::refresh(a.labels.notch, key, [&] { return text().notch; });
  if (chip(row,
           {"##notch", notch, p.notch_enabled, enabled, "Remove mains hum (line noise); works with or without FILTER.",
            kTestSignalHover},
           a.colors)) {
    p.notch_enabled = !p.notch_enabled;
  }
  if (item_probe()) probe_last_item("filter:label:" + notch);
  const bool mains = enabled && p.notch_enabled;
  // The tolerance is strict: 50.3 selects this chip, 49.5 does not, and a frequency near neither
  // 50 nor 60 selects no chip. The last argument, keeps_look, leaves the choice visible while the
  // notch is off.
  if (chip(row,
           {"##mains50", "50", std::abs(p.notch_freq - 50.0) < 0.5, mains,
            "Mains frequency 50 Hz (Europe / most regions).", nullptr, true},
           a.colors)) {
    p.notch_freq = 50.0;
  }
  if (chip(row,
           {"##mains60", "60", std::abs(p.notch_freq - 60.0) < 0.5, mains, "Mains frequency 60 Hz (Americas).", nullptr,
            true},
           a.colors)) {
    p.notch_freq = 60.0;
  }
}

}  // namespace plexa::ui::views::viewer::toolbar::filter
