#include "platform/draw_lists.hpp"

#include "logging/log.hpp"
#include "logging/peer_text.hpp"
#include "logging/rate_limit.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>

namespace plexa::platform {

namespace {
constexpr const char* kTarget = "plexa_ui::platform::draw_lists";

bool overfull(const ImDrawList* dl) {
  // The renderer honours vertex offsets when it can, then each run of 16-bit indices starts
  // afresh; the count that matters is the one since the last offset.
  return sizeof(ImDrawIdx) == 2 && dl && dl->_VtxCurrentIdx >= (1u << 16);
}

void empty(ImDrawList* dl) {
  dl->CmdBuffer.resize(0);
  dl->IdxBuffer.resize(0);
  dl->VtxBuffer.resize(0);
  dl->_VtxCurrentIdx = 0;
  dl->_VtxWritePtr = nullptr;
  dl->_IdxWritePtr = nullptr;
}

// A list that overflows once overflows every frame: a few records a minute say so.
bool may_log() {
  static logging::RateLimit limit(4, std::chrono::minutes(1));
  return limit.allow(logging::RateLimit::Clock::now());
}
}  // namespace

std::size_t drop_overfull_draw_lists() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return 0;
  // Ends the frame first, so what the end adds (tooltips, drag previews) is looked at too.
  if (g->FrameCountEnded != g->FrameCount) ImGui::EndFrame();
  std::size_t dropped = 0;
  for (ImGuiWindow* w : g->Windows) {
    if (!w || !w->Active || !overfull(w->DrawList)) continue;
    if (may_log())
      logging::warn(kTarget, "window \"{}\": {} vertices in one run of 16-bit indices; not drawn this frame",
                    logging::peer(w->Name ? w->Name : ""), w->DrawList->_VtxCurrentIdx);
    empty(w->DrawList);
    ++dropped;
  }
  for (ImDrawList* dl : {ImGui::GetBackgroundDrawList(), ImGui::GetForegroundDrawList()}) {
    if (!overfull(dl)) continue;
    if (may_log())
      logging::warn(kTarget, "{} vertices on the screen's own draw list; not drawn this frame", dl->_VtxCurrentIdx);
    empty(dl);
    ++dropped;
  }
  return dropped;
}

}  // namespace plexa::platform
