/*
 * Lays out the viewer's toolbar each frame and applies clicks to the state its arguments refer to.
 * plan turns a few facts about the window into an ordered list of items, and render_row walks that
 * list and draws each entry, so which controls appear is decided apart from how they look.
 * Settings of the signal go into the profile, while the tab, time window, sweep mode and motion
 * panel live in the arguments themselves. Button texts that depend on numbers are requested with a
 * key made from those numbers, and the functions in labels supply both.
 */
#include "ui/views/viewer/toolbar/toolbar.hpp"

#include "tavrin/util/num.hpp"
#include "ui/components/flow_row.hpp"
#include "viewer/fetch.hpp"
#include "ui/views/viewer/toolbar/atar_menu.hpp"
#include "ui/views/viewer/toolbar/controls.hpp"
#include "ui/views/viewer/toolbar/menus.hpp"
#include "viewer/signal/pipeline.hpp"
#include "util/siphash.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <bit>
#include <cmath>
#include <limits>

namespace plexa::ui::views::viewer::toolbar {

// The index selects limits and controls elsewhere: 0 admits the auto-clean items and 4 drops the
// notch. An unknown name falls back to 0 and is treated like EEG.
std::size_t tab_index(std::string_view tab) {
  if (tab == "EOG") return 1;
  if (tab == "EMG") return 2;
  if (tab == "ECG") return 3;
  if (tab == "fNIRS") return 4;
  return 0;
}

// The order of the list is the order on screen. Tabs appear only when there are at least two to
// choose from, and the tab number in an entry has meaning only for Item::Tab.
std::vector<PlanItem> plan(const PlanInputs& in) {
  std::vector<PlanItem> out;
  auto add = [&](Item i, std::size_t tab = 0) { out.push_back({i, tab}); };
  if (in.tab_count >= 2) {
    add(Item::CaptionExg);
    for (std::size_t i = 0; i < in.tab_count; ++i) add(Item::Tab, i);
    add(Item::Space);
  }
  add(Item::CaptionTime);
  add(Item::WindowMenu);
  add(Item::Latest);
  add(Item::Space);
  // An impedance window keeps the tab and time groups and ends with a caption; the filter and
  // display controls are left out.
  if (in.impedance) {
    add(Item::CaptionImpedance);
    return out;
  }
  // render_row draws the whole filter group when it meets Item::Filter and passes over the five
  // entries for its parts. They describe what filter::render shows, so a change of order or
  // condition has to be made in both places.
  add(Item::Filter);
  add(Item::LowCutoff);
  add(Item::HighCutoff);
  const bool fnirs = in.tab_index == 4;
  if (!fnirs) {
    add(Item::Notch);
    add(Item::Mains50);
    add(Item::Mains60);
  }
  if (in.development && in.tab_index == 0) {
    add(Item::AutoClean);
    add(Item::AtarMenu);
  }
  if (in.development && in.contact_available) add(Item::Contact);
  add(Item::Normalization);
  add(Item::Space);
  add(Item::CaptionDisplay);
  add(Item::Sensitivity);
  add(Item::Scale);
  add(Item::Sweep);
  add(Item::Psd);
  if (in.has_motion) add(Item::Imu);
  return out;
}

namespace labels {
std::uint64_t window_key(double w) { return tavrin::util::saturating_u64(w); }
// Formats the key itself, so window lengths with equal keys always have equal texts.
std::string window_text(double w) { return fmt::format("{}s window", window_key(w)); }
// Compares by bit pattern: a NaN matches itself, which == would deny, and the smallest change
// gives a new key even if the two decimals shown stay the same.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
std::uint64_t cutoff_key(double v, unsigned decimals) {
  util::SipHasher13 h;
  h.write_f64(v);
  h.write_u64(decimals);
  return h.finish();
}
// The inner braces take the number of decimals from d: 0.5 with d = 2 reads "Low 0.50 Hz".
std::string low_text(double v, unsigned d) { return fmt::format("Low {:.{}f} Hz", v, d); }
std::string high_text(double v, unsigned d) { return fmt::format("High {:.{}f} Hz", v, d); }
std::string notch_text(double v) {
  double r = std::round(v);
  // The cast to long long is defined only for values that fit, so NaN, infinities and huge numbers
  // are formatted as doubles instead. 49.8 rounds to 50 and reads "Notch 50 Hz".
  if (std::isfinite(r) && std::abs(r) < 1e15) return fmt::format("Notch {} Hz", static_cast<long long>(r));
  return fmt::format("Notch {} Hz", r);
}
// Builds the three labels from what the sampling rate permits, falling back to the stored values
// while no rate is known.
FilterTexts filter_texts(const plexa::viewer::ModalityProfile& stored, std::string_view tab, double srate,
                         unsigned decimals) {
  FilterTexts t;
  // Written as a negation so that a NaN rate also counts as unknown, along with zero and negative
  // ones.
  if (!(srate > 0.0)) {
    t.low = low_text(stored.filter_low, decimals);
    t.high = high_text(stored.filter_high, decimals);
    t.notch = notch_text(stored.notch_freq);
    return t;
  }
  const plexa::viewer::ModalityProfile shown = plexa::viewer::fetch::rate_corrected(stored, tab, srate);
  // Both copies have their filter forced on, so the questions below ask what the rate would allow,
  // whatever the user's switches say. The stored profile is not touched.
  plexa::viewer::ModalityProfile band_on = shown, notch_on = shown;
  band_on.filter_enabled = true;
  notch_on.notch_enabled = true;
  t.band_above_rate = plexa::viewer::signal::filter_in_effect(band_on, srate).band_blocked;
  t.notch_above_rate = !plexa::viewer::signal::filter_in_effect(notch_on, srate).notch;
  if (t.band_above_rate) {
    t.low = kBandAboveRate;
    // Half the sampling rate replaces the cutoff: a 1 Hz stream with two decimals shows "Nyquist
    // 0.50 Hz".
    t.high = fmt::format("Nyquist {:.{}f} Hz", srate / 2.0, decimals);
  } else {
    t.low = low_text(shown.filter_low, decimals);
    t.high = high_text(shown.filter_high, decimals);
  }
  t.notch = t.notch_above_rate ? std::string("Notch above rate") : notch_text(shown.notch_freq);
  return t;
}
std::string sensitivity_text(double v) { return fmt::format("Sens {:.2f}", v); }
std::string scale_text(double v) { return fmt::format("Scale {:.2f}", v); }
std::uint64_t atar_key(const plexa::viewer::AtarParams& p) {
  util::SipHasher13 h;
  p.hash_into(h);
  return h.finish();
}
}  // namespace labels

namespace {
constexpr const char* kSwitchTab = "Switch which signal type is shown below.";

// Needs a.window to be set, which render checks. The plan is made before the first click is
// handled, so the set of items stays fixed for the whole row.
void render_row(components::FlowRow& row, const ToolbarArgs& a) {
  const ViewerColors& c = a.colors;
  const plexa::viewer::WindowData& w = *a.window;
  plexa::viewer::ModalityProfile& p = a.profile;
  PlanInputs in{w.tabs.size(), w.has_impedance, a.development, a.tab_index, a.contact_available, !w.motion.empty()};
  for (const PlanItem& it : plan(in)) {
    switch (it.item) {
      case Item::CaptionExg: caption(row, "EXG", c); break;
      case Item::Tab: {
        const std::string& name = w.tabs[it.tab].first;
        // Kept in a local because ChipSpec stores only the pointer, which must stay valid until
        // chip returns. Tab names have to be distinct, since they form the ID.
        std::string id = "##tab_" + name;
        if (chip(row, {id.c_str(), name, name == a.active_tab, true, kSwitchTab, nullptr}, c)) {
          // Nothing here updates a.tab_index, so the rest of the row is still drawn for the
          // previous index in this frame. A click on the tab already active raises plot_epoch as
          // well.
          a.active_tab = name;
          ++a.plot_epoch;
        }
        break;
      }
      case Item::Space: row.space(8); break;
      case Item::CaptionTime: caption(row, "TIME", c); break;
      case Item::WindowMenu: {
        const std::string label = labels::refresh(a.labels.window, labels::window_key(a.window_sec),
                                                  [&] { return labels::window_text(a.window_sec); });
        if (menu_button(row, "##window", label, "##window_menu",
                        "Length of the visible time window (1\xE2\x80\x93"
                        "30 s).",
                        true, 0)) {
          menus::window_menu(a.temp, a.window_sec, a.plot_epoch, a.dark);
          end_menu();
        }
        break;
      }
      case Item::Latest:
        if (chip(row,
                 {"##latest", "Latest", a.follow_live, true, "Follow the live signal; off = scrub through history.",
                  nullptr},
                 c)) {
          a.follow_live = !a.follow_live;
          // Only switching on copies the timeline's end; switching off leaves paused_view_end as
          // it was.
          if (a.follow_live) a.paused_view_end = a.timeline_end;
        }
        break;
      case Item::CaptionImpedance: caption(row, "Raw impedance topography", c); break;
      case Item::Filter: filter::render(row, a); break;
      case Item::LowCutoff:
      case Item::HighCutoff:
      case Item::Notch:
      case Item::Mains50:
      case Item::Mains60: break;  // drawn by the filter group
      case Item::AutoClean:
        if (chip(row,
                 {"##autoclean", "Auto-clean", p.atar_enabled, !a.test_signal,
                  "Auto-clean \xE2\x80\x94 removes eye-blink & motion artifacts (ATAR, developer option).",
                  kTestSignalHover},
                 c)) {
          p.atar_enabled = !p.atar_enabled;
        }
        break;
      case Item::AtarMenu: {
        const std::string label =
            labels::refresh(a.labels.auto_clean, labels::atar_key(p.atar), [&] { return p.atar.summary(); });
        // Reads atar_enabled after the Auto-clean chip, which plan places first, so switching it
        // on enables this menu in the same frame.
        if (menu_button(row, "##atar", label, "##atar_menu", "Auto-clean (ATAR) parameters (developer option).",
                        !a.test_signal && p.atar_enabled, 380)) {
          atar_menu::render({a.temp, p.atar, c, w.srate, a.dark});
          end_menu();
        }
        break;
      }
      case Item::Contact:
        if (chip(row,
                 {"##contact", "Contact", p.gate_by_contact, !a.test_signal,
                  "Gate traces by electrode contact quality (developer option).", kTestSignalHover},
                 c)) {
          p.gate_by_contact = !p.gate_by_contact;
        }
        break;
      case Item::Normalization:
        // Never drawn as selected: the label names the current mode, and a click moves to the
        // other one. The fixed id keeps the probe name the same in both modes.
        if (chip(row,
                 {"##norm", p.normalization == plexa::viewer::NormalizationMode::Common ? "Common norm" : "Per-ch norm",
                  false, true, "Per-ch: scale each channel to its own height. Common: scale all channels together.",
                  nullptr},
                 c)) {
          p.normalization = p.normalization == plexa::viewer::NormalizationMode::Common
                                ? plexa::viewer::NormalizationMode::Individual
                                : plexa::viewer::NormalizationMode::Common;
        }
        break;
      case Item::CaptionDisplay: caption(row, "DISPLAY", c); break;
      case Item::Sensitivity: {
        const std::string label = labels::refresh(a.labels.sensitivity, labels::bits(p.sensitivity),
                                                  [&] { return labels::sensitivity_text(p.sensitivity); });
        if (menu_button(row, "##sensitivity", label, "##sensitivity_menu",
                        "Sensitivity \xE2\x80\x94 auto-fit aggressiveness; higher boosts small detail and lets big "
                        "spikes clip (0\xE2\x80\x93"
                        "2).",
                        true, 220)) {
          menus::sensitivity_menu(a.temp, p.sensitivity, a.dark);
          end_menu();
        }
        break;
      }
      case Item::Scale: {
        const std::string label =
            labels::refresh(a.labels.scale, labels::bits(p.scale), [&] { return labels::scale_text(p.scale); });
        if (menu_button(row, "##scale", label, "##scale_menu",
                        "Scale \xE2\x80\x94 manual vertical zoom for the active modality (0.1\xE2\x80\x93"
                        "3\xC3\x97).",
                        true, 220)) {
          menus::scale_menu(a.temp, p.scale, a.dark);
          end_menu();
        }
        break;
      }
      case Item::Sweep:
        // Works like the normalization chip, with the current mode as its label. The mode belongs
        // to the arguments, not to the profile.
        if (chip(row,
                 {"##sweep", a.dynamics == plexa::viewer::DynamicsMode::Flow ? "Flow" : "Stable", false, true,
                  "Stable: waveform holds a fixed grid and sweeps in place. Flow: scrolls continuously like a "
                  "strip chart.",
                  nullptr},
                 c)) {
          a.dynamics = a.dynamics == plexa::viewer::DynamicsMode::Flow ? plexa::viewer::DynamicsMode::Stable
                                                                       : plexa::viewer::DynamicsMode::Flow;
        }
        break;
      case Item::Psd:
        if (chip(row, {"##psd", "PSD", p.show_psd, true, "Show the power-spectrum (frequency) panel.", nullptr}, c)) {
          p.show_psd = !p.show_psd;
        }
        break;
      // Planned only when the window holds motion data, so without it the switch is absent and
      // show_motion keeps its last value.
      case Item::Imu:
        if (chip(row,
                 {"##imu", "IMU", a.show_motion, true,
                  "Show the motion panel (accelerometer and gyroscope; digital input when streamed).", nullptr},
                 c)) {
          a.show_motion = !a.show_motion;
        }
        break;
    }
  }
}
}  // namespace

void render(const ToolbarArgs& a) {
  // render_row dereferences the window unconditionally, so without one nothing is drawn, not even
  // the background.
  if (!a.window) return;
  ImVec2 wp = ImGui::GetWindowPos();
  ImVec2 ws = ImGui::GetWindowSize();
  // Drawn first because ImGui paints a draw list in order; later it would cover the chips.
  ImGui::GetWindowDrawList()->AddRectFilled(wp, ImVec2(wp.x + ws.x, wp.y + ws.y), a.colors.card.u32());
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(top.x + 12, top.y + 8));
  {
    // The 24 is the left margin of 12 and an equal one on the right: a window 800 wide leaves 776.
    // Below 24 the width stays at 0 instead of going negative.
    components::FlowRow row("##toolbar_row", std::max(ws.x - 24, 0.0f), 6, 6, kChipHeight);
    render_row(row, a);
    // Must come before the cursor is read for the bottom margin, while the row object is still
    // alive.
    row.end();
  }
  // The bottom margin, so the content's height is what the toolbar used.
  ImGui::SetCursorScreenPos(ImVec2(top.x, ImGui::GetCursorScreenPos().y + 8));
  // An item of no size, submitted so that ImGui counts the moved cursor towards the content's
  // extent.
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace plexa::ui::views::viewer::toolbar
