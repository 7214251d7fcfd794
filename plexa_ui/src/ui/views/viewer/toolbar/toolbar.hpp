#pragma once
// The viewer toolbar: modality tabs, window length and live following, the filter group, auto-clean
// and contact gating, normalisation, sensitivity, scale, sweep mode and the panel switches. It edits
// the values it is handed in place and nothing else.
#include "platform/temp_storage.hpp"
#include "ui/views/viewer/colors.hpp"
#include "ui/views/viewer/toolbar/filter_controls.hpp"
#include "viewer/types.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer::toolbar {

struct ToolbarArgs {
  // Read.
  const ViewerColors& colors;
  const plexa::viewer::WindowData* window;  // the window on screen (never null while the scope is shown)
  double timeline_end = 0.0;
  bool development = false;
  bool test_signal = false;
  std::size_t tab_index = 0;
  filter::BandpassLimits limits;
  bool contact_available = false;
  bool dark = true;
  // Edited.
  std::string& active_tab;
  double& window_sec;
  bool& follow_live;
  double& paused_view_end;
  std::uint64_t& plot_epoch;
  plexa::viewer::DynamicsMode& dynamics;
  bool& show_motion;
  plexa::viewer::ToolbarLabels& labels;
  plexa::viewer::ModalityProfile& profile;  // working copy of the active tab's profile
  platform::TempStorage& temp;              // entry buffers of the menus
  double srate = 0.0;                       // the stream's rate (0: none known); the filter labels show what it allows
};

// What the row holds, left to right, for the inputs of one frame.
enum class Item : std::uint8_t {
  CaptionExg,
  Tab,
  Space,
  CaptionTime,
  WindowMenu,
  Latest,
  CaptionImpedance,
  Filter,
  LowCutoff,
  HighCutoff,
  Notch,
  Mains50,
  Mains60,
  AutoClean,
  AtarMenu,
  Contact,
  Normalization,
  CaptionDisplay,
  Sensitivity,
  Scale,
  Sweep,
  Psd,
  Imu
};
struct PlanItem {
  Item item;
  std::size_t tab = 0;  // for Item::Tab, its index in the window's tabs
};
struct PlanInputs {
  std::size_t tab_count = 0;
  bool impedance = false;
  bool development = false;
  std::size_t tab_index = 0;  // 4 = fNIRS
  bool contact_available = false;
  bool has_motion = false;
};
std::vector<PlanItem> plan(const PlanInputs& in);

// Index of a modality tab name: "EOG" 1, "EMG" 2, "ECG" 3, "fNIRS" 4, anything else 0 (EEG).
std::size_t tab_index(std::string_view tab);

namespace labels {
// Rebuilds the label when its key changed or its text is empty; returns the cached text.
template <class F>
const std::string& refresh(plexa::viewer::CachedLabel& l, std::uint64_t key, F&& build) {
  if (l.key != key || l.text.empty()) {
    l.text = build();
    l.key = key;
  }
  return l.text;
}
// `window_sec` as an unsigned whole number (0 for NaN and below 0).
std::uint64_t window_key(double window_sec);
std::string window_text(double window_sec);  // "10s window"
std::uint64_t bits(double v);
std::uint64_t cutoff_key(double v, unsigned decimals);
std::string low_text(double v, unsigned decimals);   // "Low 1.0 Hz"
std::string high_text(double v, unsigned decimals);  // "High 40.0 Hz"
std::string notch_text(double v);                    // "Notch 50 Hz", halves away from zero

// The cutoff and notch texts of the filter in effect on a stream at `srate` (rate-corrected values;
// the band once FILTER is on, the notch once it is on); a band the rate cannot hold says so. With no
// rate known, the stored values.
inline constexpr std::string_view kBandAboveRate = "Band above rate";
struct FilterTexts {
  std::string low, high, notch;
  bool band_above_rate = false;
  bool notch_above_rate = false;
};
FilterTexts filter_texts(const plexa::viewer::ModalityProfile& stored, std::string_view tab, double srate,
                         unsigned decimals);
std::string sensitivity_text(double v);  // "Sens 0.00"
std::string scale_text(double v);        // "Scale 1.00"
std::uint64_t atar_key(const plexa::viewer::AtarParams& p);
}  // namespace labels

// Draws the toolbar into the current child area, in a card-filled frame with margins 12 / 8.
void render(const ToolbarArgs& a);

}  // namespace plexa::ui::views::viewer::toolbar
