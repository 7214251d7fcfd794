// CPU time of one Connect frame with 50 Bluetooth results, 20 connected sources and the information
// window of the first connected source open. Printed, never asserted.
#include "support/connect_frames.hpp"

#include <imgui_internal.h>

#include <ctime>
#include <cstdio>

using nlohmann::json;

namespace {
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

int main() {
  plexa::test::ConnectFrames f(ImVec2(1440, 1000));
  {
    auto g = plexa::state::write_state(f.backend.state);
    auto now = plexa::state::Clock::now();
    for (int i = 0; i < 50; ++i)
      g->bt_scan.devices.push_back({"CV ORVEN " + std::to_string(1000 + i), now, i % 7 == 0});
    json info = json::object();
    for (int i = 0; i < 20; ++i) {
      std::string port = "SRC-" + std::to_string(100 + i);
      info[port] = {{"name", "Source " + std::to_string(i)},
                    {"is_connected", true},
                    {"battery_level", 40 + i},
                    {"channels", {"Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2"}},
                    {"srate", 250},
                    {"channels_count", 8},
                    {"type", "EEG"},
                    {"source_port", port},
                    {"template_name", "template_orven"},
                    {"metadata_missing", {{"required", {"serial number"}}, {"recommended", json::array()}}}};
    }
    g->set_devices_info(info);
    g->set_all_templates({{"template_orven", {{"device", "Corvana"}, {"template", "orven"}}}});
  }
  f.frame();
  if (!f.click("template_link:SRC-100")) std::printf("the first template link was not drawn\n");
  f.frame();
  const int warm = 30, frames = 300;
  for (int i = 0; i < warm; ++i) f.frame();
  double t0 = cpu_seconds();
  for (int i = 0; i < frames; ++i) f.frame();
  double dt = (cpu_seconds() - t0) / frames;
  int cards = 0;
  for (auto& [name, r] : plexa::test::probed()) cards += name.rfind("action:", 0) == 0 ? 1 : 0;
  bool window = false;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    window = window || (w->Active && std::string(w->Name).rfind("Device Info: ", 0) == 0);
  std::printf("cards drawn per frame: %d, information window %s\n", cards, window ? "shown" : "not shown");
  std::printf("connect frame (50 BT results, 20 connected, info window %s): %.3f ms CPU per frame\n",
              window ? "open" : "closed", dt * 1e3);
  return 0;
}
