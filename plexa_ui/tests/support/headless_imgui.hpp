#pragma once
// A Dear ImGui context with the program's fonts and no window or GL behind it, so whole frames of
// the shell run on the CPU in tests and benchmarks.
#include "platform/window_shell.hpp"
#include "ui/fonts.hpp"

#include <imgui.h>

namespace plexa::test {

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
