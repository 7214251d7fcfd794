/*
 * Describes what the viewer shows as short lines of text and hands them to the backend.
 * publish_if_due limits the rate, copies what it needs from the viewer's settings and the shared
 * state into an Inputs, and passes that to build_lines, which only formats. The stream must be
 * filled in before the device lookup, because it is the lookup key.
 */
#include "ui/views/viewer/view_state.hpp"

#include "device_meta/device_meta.hpp"
#include "state/state.hpp"
#include "viewer/file_mode.hpp"

#include <fmt/format.h>

namespace plexa::ui::views::viewer::view_state {

std::vector<std::string> build_lines(const Inputs& in) {
  std::vector<std::string> out;
  out.push_back(in.file_path ? "source: file (" + plexa::viewer::file_mode::file_name_for_status(*in.file_path) + ")"
                             : std::string("source: live"));
  out.push_back(fmt::format("device: {} \xC2\xB7 {} tab", in.stream.empty() ? "(none)" : in.stream, in.tab));
  if (in.montage) out.push_back("montage: " + *in.montage);
  if (in.test_signal) out.push_back("signal: device test signal (square wave, not EEG)");
  const auto& p = in.profile;
  std::string band = p.filter_enabled ? fmt::format("{:.2f}\xE2\x80\x93{:.2f} Hz", p.filter_low, p.filter_high) : "off";
  // On the fNIRS tab the notch reads "off" even when the profile has it enabled.
  std::string notch = p.notch_enabled && in.tab != "fNIRS" ? fmt::format("{:.0f} Hz", p.notch_freq) : "off";
  out.push_back(fmt::format("filter: {} \xC2\xB7 notch: {}", band, notch));
  // An unknown tab name counts as EEG here, so it gets the auto-clean line too.
  bool other = in.tab == "EOG" || in.tab == "EMG" || in.tab == "ECG" || in.tab == "fNIRS";
  if (in.development && !other) {
    out.push_back(p.atar_enabled ? "Auto-clean (ATAR): on \xC2\xB7 " + p.atar.summary()
                                 : std::string("Auto-clean (ATAR): off"));
  }
  out.push_back(std::string("normalization: ") + to_string(p.normalization));
  out.push_back(fmt::format("window: {:.0f} s", in.window_sec));
  if (in.hidden > 0) out.push_back(fmt::format("hidden channels: {}", in.hidden));
  out.push_back(in.follow_live ? "viewing: live" : "viewing: history");
  return out;
}

void publish_if_due(const backend::Backend& backend, ViewerState& vs) {
  auto now = std::chrono::steady_clock::now();
  auto& last = vs.rt.last_view_state_at;
  if (last && (now < *last || now - *last < std::chrono::milliseconds(250))) return;
  // Stamped before the work, so the 250 ms run from the start of one publication to the start of
  // the next.
  last = now;
  Inputs in;
  const auto& s = vs.settings;
  in.stream = s.runtime.selected_stream;
  in.tab = s.runtime.active_tab;
  {
    // The inner scope lets go of the shared state before the lines are built and published.
    auto g = state::read_state(backend.state);
    if (!g->viewer_source_mode.is_live()) in.file_path = g->viewer_source_mode.path;
    if (g->devices_info().is_object()) {
      if (auto it = g->devices_info().find(in.stream); it != g->devices_info().end()) {
        in.montage = device_meta::source_montage_label(*it);
        // Only a JSON boolean true counts; a number or a string does not.
        in.test_signal = it->is_object() && it->contains("test_signal") && (*it)["test_signal"] == true;
      }
    }
    in.development = g->development;
  }
  in.profile = s.active_profile();
  in.window_sec = s.prefs.window_sec;
  in.hidden = s.prefs.hidden_channels.size();
  in.follow_live = vs.rt.follow_live;
  backend.set_view_state(build_lines(in));
}

}  // namespace plexa::ui::views::viewer::view_state
