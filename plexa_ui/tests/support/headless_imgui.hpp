#pragma once
// A Dear ImGui context with the program's fonts and no window or GL behind it, so whole frames of
// the shell run on the CPU in tests and benchmarks.
#include "platform/window_shell.hpp"
#include "ui/fonts.hpp"

#include <imgui.h>

#include <utility>

namespace plexa::test {

// One frame with `draw` inside a window `name` of `size` at the origin.
template <class Draw>
void window_frame(const char* name, ImVec2 size, Draw&& draw, ImGuiWindowFlags extra = 0) {
  ImGui::GetIO().DeltaTime = 1.f / 60.f;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | extra);
  draw();
  ImGui::End();
  ImGui::Render();
}

// The same with the mouse at `mouse` and the primary button held while `down` (a click is a frame
// down, then one up).
template <class Draw>
void page_frame(const char* name, ImVec2 size, ImVec2 mouse, bool down, Draw&& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = mouse;
  io.MouseDown[0] = down;
  window_frame(name, size, std::forward<Draw>(draw));
}

class HeadlessImGui {
 public:
  explicit HeadlessImGui(ImVec2 display = ImVec2(1280, 800)) : ctx_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    ui::fonts::install(*io.Fonts);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~HeadlessImGui() { ImGui::DestroyContext(ctx_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  // One frame as the window shell runs it: logic between frames, then the frame itself.
  void frame(platform::App& app, platform::Shell& shell) {
    ImGui::GetIO().DeltaTime = 1.f / 60.f;
    ImGui::NewFrame();
    app.logic(shell);
    app.ui(shell);
    ImGui::Render();
  }

 private:
  ImGuiContext* ctx_;
};

}  // namespace plexa::test
