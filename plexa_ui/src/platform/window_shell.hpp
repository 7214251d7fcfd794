#pragma once
// The window shell: GLFW windows with one Dear ImGui context each, the event loop with repaint
// deadlines, persistent key-value storage, per-id temporary storage, clipboard and extra windows.
#include "platform/memory.hpp"
#include "platform/repaint.hpp"
#include "platform/storage.hpp"
#include "platform/temp_storage.hpp"

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GLFWwindow;

namespace plexa::platform {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

struct NativeOptions {
  std::string title;
  std::string app_id;
  ImVec2 inner_size{1280, 800};
  ImVec2 min_inner_size{1024, 600};
  std::optional<IconImage> icon;
  bool persistence = true;
};

struct Geometry {
  ImVec2 monitor_size{0, 0};
  ImVec2 inner_size{0, 0};
  std::optional<ImVec2> outer_size;
  bool maximized = false;
  bool fullscreen = false;
};

struct ExtraWindowOptions {
  std::string title;
  ImVec2 inner_size{960, 640};
  ImVec2 min_inner_size{480, 360};
  std::string app_id;
};

class Shell;

// The pixels of one window as it was drawn at the end of a frame.
struct Screenshot {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  GivenBackBytes rgba;                 // 4 bytes per pixel, rows top to bottom, opaque
  std::array<float, 2> source_size{};  // the window in points
};

// ImGui draws in points: on a display with content scale s (2 on a 2x monitor) a window of w pixels
// is w / s points wide, and the framebuffer holds s pixels per point.
struct PointView {
  ImVec2 display_size;       // points
  ImVec2 framebuffer_scale;  // framebuffer pixels per point
  float mouse_scale = 1.f;   // window pixels per point (cursor positions are divided by it)
};
PointView point_view(ImVec2 window_size, ImVec2 framebuffer_size, float content_scale);

// What the application implements.
class App {
 public:
  virtual ~App() = default;
  virtual void logic(Shell& shell) = 0;
  virtual void ui(Shell& shell) = 0;
  virtual void save(Storage& storage) = 0;
  virtual void on_exit() = 0;
  virtual std::chrono::milliseconds auto_save_interval() const { return std::chrono::seconds(30); }
  virtual std::array<float, 4> clear_color() const { return {0.f, 0.f, 0.f, 1.f}; }
};

struct CreationContext {
  Shell& shell;
  Storage* storage;  // none without persistence
};

using AppCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  // Repaint requests of this window; the handle can be copied to other threads.
  RepaintHandle repaint_handle() const { return RepaintHandle(repaint_); }
  void request_repaint() { repaint_->request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds d) { repaint_->request_repaint_after(d); }
  // Lays out and draws the frame once more before it is shown (ImGui has no discard; the next
  // frame follows at once).
  void request_discard(const char* reason);

  std::optional<Geometry> geometry() const;
  void maximize();
  void restore(ImVec2 inner_size, ImVec2 position);

  double input_time() const;
  TempStorage& temp() { return temp_; }
  void set_clipboard(const std::string& text);
  void open_url(const std::string& url);

  // Shows (creating when needed) an extra native window for `key` this frame and draws `content`
  // in it. Answers true when its close button was pressed. Windows not shown in a frame close.
  bool show_extra_window(const std::string& key, const ExtraWindowOptions& options,
                         const std::function<void()>& content);

  // Whether the main window, or the extra window of `key`, is mapped and not iconified (true
  // without a native window).
  bool main_window_shown() const;
  bool extra_window_shown(const std::string& key) const;

  // The content scale of the main window's monitor (1 without a window or a known scale).
  float content_scale() const;
  // Window-system units per point: the content scale where window sizes are pixels (X11), else 1.
  float window_units_per_point() const;
  GLFWwindow* main_window() const { return main_; }

  // Screenshot of the window being drawn (the current ImGui context): read at the end of this frame
  // and handed out during the next one by take_screenshot, which gives each image out once.
  void request_screenshot();
  bool screenshot_requested() const;
  std::shared_ptr<const Screenshot> take_screenshot();
  // Hands an image to the window being drawn as if it had been captured (tests, headless runs).
  void deliver_screenshot(std::shared_ptr<const Screenshot> shot);

  struct ExtraWindow;

 private:
  friend std::expected<void, std::string> run_native(const NativeOptions&, const AppCreator&);
  friend struct ShellLoop;
  GLFWwindow* main_ = nullptr;
  ImGuiContext* main_ctx_ = nullptr;
  std::shared_ptr<RepaintSignal> repaint_ = std::make_shared<RepaintSignal>();
  TempStorage temp_;
  std::map<std::string, std::unique_ptr<ExtraWindow>> extra_;
  std::vector<std::string> shown_this_frame_;
  bool discard_requested_ = false;
  std::string glsl_version_;
  struct ShotSlot {
    bool requested = false;
    std::shared_ptr<const Screenshot> captured;  // for the next frame
    std::shared_ptr<const Screenshot> current;   // this frame's
  };
  std::map<ImGuiContext*, ShotSlot> shots_;
  void begin_frame_shots();
  void end_frame_shots(int fb_w, int fb_h);
};

// Test seam: called once a window's frame is on screen (after its buffer swap), with that window's
// ImGui context current.
using FrameShownHook = void (*)();
FrameShownHook& frame_shown_hook();

// Runs the event loop until the main window closes.
std::expected<void, std::string> run_native(const NativeOptions& options, const AppCreator& creator);

}  // namespace plexa::platform
