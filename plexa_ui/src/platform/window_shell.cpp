#include "platform/window_shell.hpp"

#include "logging/log.hpp"
#include "logging/peer_text.hpp"
#include "platform/draw_lists.hpp"
#include "platform/opener.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>

namespace plexa::platform {

namespace {
constexpr const char* kTarget = "plexa_ui::platform::window_shell";
}  // namespace

// ---------------------------------------------------------------- windows and contexts

struct Shell::ExtraWindow {
  GLFWwindow* window = nullptr;
  ImGuiContext* ctx = nullptr;
  // The renderer of every context makes its own font texture and stores it in the shared atlas; the
  // atlas carries the texture of the context that draws, so each window keeps its id here.
  ImTextureID font_tex = nullptr;
};

FrameShownHook& frame_shown_hook() {
  static FrameShownHook hook = nullptr;
  return hook;
}

namespace {

bool shown(GLFWwindow* w) {
  return !w || (glfwGetWindowAttrib(w, GLFW_VISIBLE) && !glfwGetWindowAttrib(w, GLFW_ICONIFIED));
}

}  // namespace

bool Shell::main_window_shown() const { return shown(main_); }

bool Shell::extra_window_shown(const std::string& key) const {
  auto it = extra_.find(key);
  return it != extra_.end() && shown(it->second->window);
}

namespace {

struct WindowBinding {
  explicit WindowBinding(ImGuiContext* context) : ctx(context) {}
  ImGuiContext* ctx = nullptr;
  // ImGui 1.86 reads input state once per frame, so what happens between two frames would merge: a
  // press and its release lost, a modifier let go before the key pressed after it, a click taking
  // the focus before the keys typed ahead of it. Every event of the window (keys, characters, mouse
  // buttons, pointer moves, the wheel, focus, the pointer entering or leaving) queues in order. A
  // frame takes them up to the second change of one key or button, or past the first press (a key
  // other than a modifier, or a mouse button change, or the wheel); only the characters and repeats
  // of a key press still come with it. The rest waits for the next frame.
  enum class Kind { Key, Char, Button, Move, Wheel, Focus, Enter };
  struct Input {
    Kind kind;
    int key = 0, scancode = 0, action = 0, mods = 0;  // Key; Button uses key and action
    unsigned codepoint = 0;                           // Char
    double x = 0, y = 0;                              // Move (window units), Wheel (offsets)
    int flag = 0;                                     // Focus, Enter
  };
  enum class Closed { No, ByKey, ByPointer, ByWheel };
  std::deque<Input> queue;
  std::vector<int> changed_this_frame;  // keys, and mouse buttons as -1 - button
  Closed closed = Closed::No;
  // The pointer as the frames have taken it so far, not as the window system has it now.
  double mouse_x = 0, mouse_y = 0;
  bool mouse_known = false, hovered = false, focused = false;
  std::array<bool, ImGuiMouseButton_COUNT> buttons{};
};

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

// Whether the frame can still take `in`, noting what it takes.
bool admit(WindowBinding& b, const WindowBinding::Input& in) {
  using K = WindowBinding::Kind;
  using C = WindowBinding::Closed;
  auto& changed = b.changed_this_frame;
  auto change = [&](int id) {
    if (std::find(changed.begin(), changed.end(), id) != changed.end()) return false;
    changed.push_back(id);
    return true;
  };
  switch (in.kind) {
    case K::Char: return b.closed == C::No || b.closed == C::ByKey;
    case K::Key:
      if (in.action == GLFW_REPEAT) return b.closed == C::No || b.closed == C::ByKey;
      if (b.closed != C::No || !change(in.key)) return false;
      if (in.action == GLFW_PRESS && !is_modifier(in.key)) b.closed = C::ByKey;
      return true;
    case K::Button:
      if (b.closed != C::No || !change(-1 - in.key)) return false;
      b.closed = C::ByPointer;
      return true;
    case K::Wheel:
      if (b.closed != C::No && b.closed != C::ByWheel) return false;
      b.closed = C::ByWheel;
      return true;
    case K::Move:
    case K::Focus:
    case K::Enter: return b.closed == C::No;
  }
  return false;
}

// Hands the queued input this frame may take to the window's context.
void deliver(GLFWwindow* win, WindowBinding& b) {
  using K = WindowBinding::Kind;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(b.ctx);
  while (!b.queue.empty()) {
    const WindowBinding::Input in = b.queue.front();
    if (!admit(b, in)) break;
    switch (in.kind) {
      case K::Char: ImGui_ImplGlfw_CharCallback(win, in.codepoint); break;
      case K::Key: ImGui_ImplGlfw_KeyCallback(win, in.key, in.scancode, in.action, in.mods); break;
      case K::Button:
        if (in.key >= 0 && in.key < ImGuiMouseButton_COUNT)
          b.buttons[static_cast<std::size_t>(in.key)] = in.action == GLFW_PRESS;
        break;
      case K::Move:
        b.mouse_x = in.x;
        b.mouse_y = in.y;
        b.mouse_known = true;
        break;
      case K::Wheel: ImGui_ImplGlfw_ScrollCallback(win, in.x, in.y); break;
      case K::Focus:
        b.focused = in.flag != 0;
        ImGui_ImplGlfw_WindowFocusCallback(win, in.flag);
        break;
      case K::Enter:
        b.hovered = in.flag != 0;
        // No moves come from outside: a focused window's pointer is where it went, off every control.
        if (!b.hovered) glfwGetCursorPos(win, &b.mouse_x, &b.mouse_y);
        ImGui_ImplGlfw_CursorEnterCallback(win, in.flag);
        break;
    }
    b.queue.pop_front();
  }
  ImGui::SetCurrentContext(prev);
}

void on_input(GLFWwindow* win, const WindowBinding::Input& in) {
  auto* b = static_cast<WindowBinding*>(glfwGetWindowUserPointer(win));
  if (!b || !b->ctx) return;
  b->queue.push_back(in);
  deliver(win, *b);
}

void bind_pointer(GLFWwindow* win, WindowBinding& b) {
  glfwGetCursorPos(win, &b.mouse_x, &b.mouse_y);
  b.mouse_known = true;
  b.hovered = glfwGetWindowAttrib(win, GLFW_HOVERED) != 0;
  b.focused = glfwGetWindowAttrib(win, GLFW_FOCUSED) != 0;
}

// After the GLFW backend's new frame, which reads the pointer and buttons as they are now: the
// pointer as the queue has handed it over instead.
void use_queued_pointer(GLFWwindow* win) {
  auto* b = static_cast<WindowBinding*>(glfwGetWindowUserPointer(win));
  if (!b) return;
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) io.MouseDown[i] = b->buttons[static_cast<std::size_t>(i)];
  if (b->mouse_known && (b->hovered || b->focused))
    io.MousePos = ImVec2(static_cast<float>(b->mouse_x), static_cast<float>(b->mouse_y));
  else
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

// After a frame of this window: the next frame takes what waited. Answers whether input still
// waits or was just handed over, so that another frame follows.
bool after_frame(GLFWwindow* win) {
  auto* b = static_cast<WindowBinding*>(glfwGetWindowUserPointer(win));
  if (!b) return false;
  b->changed_this_frame.clear();
  b->closed = WindowBinding::Closed::No;
  if (b->queue.empty()) return false;
  deliver(win, *b);
  return true;
}

std::shared_ptr<RepaintSignal>* g_repaint = nullptr;
// SIGTERM, SIGINT and SIGHUP (the terminal went away) close the main window the same way its close
// button does, so the preferences are saved.
std::atomic<bool> g_close_signal{false};
extern "C" void on_close_signal(int) { g_close_signal.store(true); }
// Frames still to draw after input: hover and release effects show up one frame late in ImGui.
int g_frames_after_input = 0;

void wake_on_input(GLFWwindow*) {
  g_frames_after_input = 2;
  if (g_repaint && *g_repaint) (*g_repaint)->request_repaint();
}

void install_callbacks(GLFWwindow* w) {
  using K = WindowBinding::Kind;
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int f) {
    on_input(win, {.kind = K::Focus, .flag = f});
    wake_on_input(win);
  });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int e) {
    on_input(win, {.kind = K::Enter, .flag = e});
    wake_on_input(win);
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int b, int a, int m) {
    on_input(win, {.kind = K::Button, .key = b, .action = a, .mods = m});
    wake_on_input(win);
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double x, double y) {
    on_input(win, {.kind = K::Wheel, .x = x, .y = y});
    wake_on_input(win);
  });
  glfwSetKeyCallback(w, [](GLFWwindow* win, int k, int s, int a, int m) {
    on_input(win, {.kind = K::Key, .key = k, .scancode = s, .action = a, .mods = m});
    wake_on_input(win);
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned c) {
    on_input(win, {.kind = K::Char, .codepoint = c});
    wake_on_input(win);
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
    on_input(win, {.kind = K::Move, .x = x, .y = y});
    wake_on_input(win);
  });
  glfwSetWindowSizeCallback(w, [](GLFWwindow* win, int, int) { wake_on_input(win); });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) { wake_on_input(win); });
  if (auto* b = static_cast<WindowBinding*>(glfwGetWindowUserPointer(w))) bind_pointer(w, *b);
}

// WM_CLASS of the next window: desktops group the program's windows and match its .desktop file by
// the class. GLFW uses the hints only when both parts are set (else it falls back to the title).
void set_class_hint(const std::string& app_id) {
  if (app_id.empty()) return;
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_id.c_str());
}

float window_content_scale(GLFWwindow* w) {
  float sx = 1.f, sy = 1.f;
  glfwGetWindowContentScale(w, &sx, &sy);
  return sx;
}

// After the GLFW backend's new frame, which works in window pixels: the same in points.
void use_points(GLFWwindow* w) {
  int ww = 0, wh = 0, fw = 0, fh = 0;
  glfwGetWindowSize(w, &ww, &wh);
  glfwGetFramebufferSize(w, &fw, &fh);
  PointView v = point_view(ImVec2(static_cast<float>(ww), static_cast<float>(wh)),
                           ImVec2(static_cast<float>(fw), static_cast<float>(fh)), window_content_scale(w));
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = v.display_size;
  io.DisplayFramebufferScale = v.framebuffer_scale;
  if (v.mouse_scale != 1.f && io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX) {
    io.MousePos.x /= v.mouse_scale;
    io.MousePos.y /= v.mouse_scale;
  }
}

// The version of the window's context as major * 10 + minor.
int gl_version_of(GLFWwindow* w) {
  return glfwGetWindowAttrib(w, GLFW_CONTEXT_VERSION_MAJOR) * 10 + glfwGetWindowAttrib(w, GLFW_CONTEXT_VERSION_MINOR);
}

// `before_swap` sees the finished back buffer (framebuffer size in pixels).

void render_context(GLFWwindow* w, const std::array<float, 4>& clear,
                    const std::function<void(int, int)>& before_swap) {
  drop_overfull_draw_lists();
  ImGui::Render();
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(w, &fb_w, &fb_h);
  glViewport(0, 0, fb_w, fb_h);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  before_swap(fb_w, fb_h);
  glfwSwapBuffers(w);
  if (frame_shown_hook()) frame_shown_hook()();
}

// The back buffer as top-down opaque RGBA.
std::shared_ptr<Screenshot> read_back_buffer(int fb_w, int fb_h) {
  auto shot = std::make_shared<Screenshot>();
  if (fb_w <= 0 || fb_h <= 0) return shot;
  const std::size_t row = static_cast<std::size_t>(fb_w) * 4;
  shot->rgba.resize(row * static_cast<std::size_t>(fb_h));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, fb_w, fb_h, GL_RGBA, GL_UNSIGNED_BYTE, shot->rgba.data());
  // Flipped in place: a second frame-sized buffer would be one more the allocator keeps.
  std::vector<std::uint8_t> line(row);
  for (int y = 0, z = fb_h - 1; y < z; ++y, --z) {
    std::uint8_t* a = shot->rgba.data() + row * static_cast<std::size_t>(y);
    std::uint8_t* b = shot->rgba.data() + row * static_cast<std::size_t>(z);
    std::memcpy(line.data(), a, row);
    std::memcpy(a, b, row);
    std::memcpy(b, line.data(), row);
  }
  // The framebuffer may have no alpha bits, or ImGui's blending may leave alpha below 1.
  for (std::size_t i = 3; i < shot->rgba.size(); i += 4) shot->rgba[i] = 255;
  shot->width = static_cast<std::uint64_t>(fb_w);
  shot->height = static_cast<std::uint64_t>(fb_h);
  const ImVec2 ds = ImGui::GetIO().DisplaySize;
  shot->source_size = {ds.x, ds.y};
  return shot;
}

}  // namespace

PointView point_view(ImVec2 window_size, ImVec2 framebuffer_size, float content_scale) {
  // Unknown or absurd scales draw at one point per pixel.
  float s = std::isfinite(content_scale) && content_scale >= 0.25f && content_scale <= 8.f ? content_scale : 1.f;
  // Where the window system already counts in points (its framebuffer is denser than the window),
  // only the framebuffer scale applies; on X11 window sizes are pixels and are divided here.
  if (window_size.x > 0 && framebuffer_size.x > window_size.x * 1.01f) s = 1.f;
  PointView v;
  v.display_size = ImVec2(window_size.x / s, window_size.y / s);
  v.framebuffer_scale = ImVec2(v.display_size.x > 0 ? framebuffer_size.x / v.display_size.x : s,
                               v.display_size.y > 0 ? framebuffer_size.y / v.display_size.y : s);
  v.mouse_scale = s;
  return v;
}

float Shell::content_scale() const {
  if (!main_) return 1.f;
  float s = window_content_scale(main_);
  return std::isfinite(s) && s >= 0.25f && s <= 8.f ? s : 1.f;
}

float Shell::window_units_per_point() const {
  if (!main_) return 1.f;
  int ww = 0, wh = 0, fw = 0, fh = 0;
  glfwGetWindowSize(main_, &ww, &wh);
  glfwGetFramebufferSize(main_, &fw, &fh);
  return point_view(ImVec2(static_cast<float>(ww), static_cast<float>(wh)),
                    ImVec2(static_cast<float>(fw), static_cast<float>(fh)), content_scale())
      .mouse_scale;
}

Shell::Shell() = default;
Shell::~Shell() = default;

void Shell::request_discard(const char*) {
  discard_requested_ = true;
  repaint_->request_repaint();
}

std::optional<Geometry> Shell::geometry() const {
  if (!main_) return std::nullopt;  // headless (benchmarks)
  GLFWmonitor* monitor = glfwGetWindowMonitor(main_);
  bool fullscreen = monitor != nullptr;
  if (!monitor) monitor = glfwGetPrimaryMonitor();
  if (!monitor) return std::nullopt;
  const GLFWvidmode* mode = glfwGetVideoMode(monitor);
  // In points, like every size the program gives the shell.
  const float s = window_units_per_point();
  if (!mode || mode->width / s < 1024 || mode->height / s < 600) return std::nullopt;
  Geometry g;
  g.monitor_size = ImVec2(static_cast<float>(mode->width) / s, static_cast<float>(mode->height) / s);
  int w = 0, h = 0;
  glfwGetWindowSize(main_, &w, &h);
  if (w <= 0 || h <= 0) return std::nullopt;
  g.inner_size = ImVec2(static_cast<float>(w) / s, static_cast<float>(h) / s);
  int l = 0, t = 0, r = 0, b = 0;
  glfwGetWindowFrameSize(main_, &l, &t, &r, &b);
  if (l + t + r + b > 0) g.outer_size = ImVec2(static_cast<float>(w + l + r) / s, static_cast<float>(h + t + b) / s);
  g.fullscreen = fullscreen;
  g.maximized = fullscreen || glfwGetWindowAttrib(main_, GLFW_MAXIMIZED) != 0;
  return g;
}

void Shell::maximize() {
  if (main_) glfwMaximizeWindow(main_);
}

void Shell::restore(ImVec2 inner_size, ImVec2 position) {
  if (!main_) return;
  glfwRestoreWindow(main_);
  const float s = window_units_per_point();
  glfwSetWindowSize(main_, static_cast<int>(inner_size.x * s), static_cast<int>(inner_size.y * s));
  glfwSetWindowPos(main_, static_cast<int>(position.x * s), static_cast<int>(position.y * s));
}

double Shell::input_time() const { return main_ ? glfwGetTime() : ImGui::GetTime(); }

void Shell::request_screenshot() {
  shots_[ImGui::GetCurrentContext()].requested = true;
  repaint_->request_repaint();
}

bool Shell::screenshot_requested() const {
  auto it = shots_.find(ImGui::GetCurrentContext());
  return it != shots_.end() && it->second.requested;
}

std::shared_ptr<const Screenshot> Shell::take_screenshot() {
  auto it = shots_.find(ImGui::GetCurrentContext());
  if (it == shots_.end()) return nullptr;
  return std::exchange(it->second.current, nullptr);
}

void Shell::deliver_screenshot(std::shared_ptr<const Screenshot> shot) {
  auto& slot = shots_[ImGui::GetCurrentContext()];
  slot.requested = false;
  slot.current = std::move(shot);
}

void Shell::begin_frame_shots() {
  auto it = shots_.find(ImGui::GetCurrentContext());
  if (it != shots_.end() && it->second.captured) it->second.current = std::exchange(it->second.captured, nullptr);
}

void Shell::end_frame_shots(int fb_w, int fb_h) {
  auto it = shots_.find(ImGui::GetCurrentContext());
  if (it == shots_.end()) return;
  // An image nobody took this frame is dropped with the frame.
  it->second.current.reset();
  if (!it->second.requested) return;
  it->second.requested = false;
  it->second.captured = read_back_buffer(fb_w, fb_h);
  repaint_->request_repaint();
}

void Shell::set_clipboard(const std::string& text) {
  if (main_) glfwSetClipboardString(main_, text.c_str());
}

void Shell::open_url(const std::string& url) {
  if (auto r = platform::open_url(url); !r) logging::warn(kTarget, "failed to open {}: {}", url, r.error());
}

bool Shell::show_extra_window(const std::string& key, const ExtraWindowOptions& options,
                              const std::function<void()>& content) {
  shown_this_frame_.push_back(key);
  auto& slot = extra_[key];
  ImGuiContext* prev = ImGui::GetCurrentContext();
  if (!slot) {
    glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
    set_class_hint(options.app_id);
    GLFWwindow* w = glfwCreateWindow(static_cast<int>(options.inner_size.x), static_cast<int>(options.inner_size.y),
                                     options.title.c_str(), nullptr, main_);
    if (!w) {
      // No native window: draw the content as a window inside the main window.
      extra_.erase(key);
      bool open = true;
      ImGui::SetNextWindowSize(options.inner_size, ImGuiCond_FirstUseEver);
      if (ImGui::Begin(options.title.c_str(), &open)) content();
      ImGui::End();
      return !open;
    }
    const float ws = window_units_per_point();
    glfwSetWindowSizeLimits(w, static_cast<int>(options.min_inner_size.x * ws),
                            static_cast<int>(options.min_inner_size.y * ws), GLFW_DONT_CARE, GLFW_DONT_CARE);
    slot = std::make_unique<ExtraWindow>();
    slot->window = w;
    ImGui::SetCurrentContext(main_ctx_);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImGuiStyle style = ImGui::GetStyle();
    slot->ctx = ImGui::CreateContext(atlas);
    ImGui::SetCurrentContext(slot->ctx);
    ImGui::GetStyle() = style;
    ImGui::GetIO().IniFilename = nullptr;
    glfwSetWindowUserPointer(w, new WindowBinding{slot->ctx});
    glfwMakeContextCurrent(w);
    ImGui_ImplGlfw_InitForOpenGL(w, false);
    install_callbacks(w);
    ImGui_ImplOpenGL3_Init(glsl_version_.c_str());
    logging::info(kTarget, "window \"{}\": draw lists past 65536 vertices: {}", logging::peer(options.title),
                  (ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset)
                      ? "yes"
                      : "no (a list past them is not drawn)");
  }
  ExtraWindow& ew = *slot;
  glfwMakeContextCurrent(ew.window);
  ImGui::SetCurrentContext(ew.ctx);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const ImTextureID outer_tex = atlas->TexID;
  if (ew.font_tex) atlas->SetTexID(ew.font_tex);
  ImGui_ImplOpenGL3_NewFrame();
  if (!ew.font_tex) ew.font_tex = atlas->TexID;  // made by this first frame
  ImGui_ImplGlfw_NewFrame();
  use_queued_pointer(ew.window);
  use_points(ew.window);
  ImGui::NewFrame();
  begin_frame_shots();
  content();
  render_context(ew.window, {0.f, 0.f, 0.f, 1.f}, [this](int w, int h) { end_frame_shots(w, h); });
  if (after_frame(ew.window)) repaint_->request_repaint();
  bool closed = glfwWindowShouldClose(ew.window) != 0;
  glfwSetWindowShouldClose(ew.window, GLFW_FALSE);
  atlas->SetTexID(outer_tex);
  glfwMakeContextCurrent(main_);
  ImGui::SetCurrentContext(prev);
  return closed;
}

struct ShellLoop {
  static void close_unshown(Shell& shell) {
    for (auto it = shell.extra_.begin(); it != shell.extra_.end();) {
      bool shown = std::find(shell.shown_this_frame_.begin(), shell.shown_this_frame_.end(), it->first) !=
                   shell.shown_this_frame_.end();
      if (shown) {
        ++it;
        continue;
      }
      shell.shots_.erase(it->second->ctx);
      destroy(shell, *it->second);
      it = shell.extra_.erase(it);
    }
    shell.shown_this_frame_.clear();
  }
  static void destroy(Shell& shell, Shell::ExtraWindow& ew) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(shell.main_ctx_);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // Outside the extra windows' frames the atlas holds the main window's own texture.
    const ImTextureID main_tex = atlas->TexID;
    glfwMakeContextCurrent(ew.window);
    ImGui::SetCurrentContext(ew.ctx);
    // The renderer deletes the texture it made and clears the atlas's id: only this window's.
    if (ew.font_tex) atlas->SetTexID(ew.font_tex);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(ew.ctx);
    delete static_cast<WindowBinding*>(glfwGetWindowUserPointer(ew.window));
    glfwDestroyWindow(ew.window);
    glfwMakeContextCurrent(shell.main_);
    ImGui::SetCurrentContext(shell.main_ctx_);
    atlas->SetTexID(main_tex);
    ImGui::SetCurrentContext(prev == ew.ctx ? shell.main_ctx_ : prev);
  }

  // The main window's Dear ImGui context, its renderer and the input callbacks; the binding is the
  // window's until shut_down.
  static WindowBinding* start_imgui(Shell& shell, GLFWwindow* window, const char* glsl) {
    shell.glsl_version_ = glsl;
    g_repaint = &shell.repaint_;
    shell.repaint_->set_waker([] { glfwPostEmptyEvent(); });

    IMGUI_CHECKVERSION();
    shell.main_ctx_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    auto* binding = new WindowBinding{shell.main_ctx_};
    glfwSetWindowUserPointer(window, binding);
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    install_callbacks(window);
    ImGui_ImplOpenGL3_Init(glsl);
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const bool offsets = (ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) != 0;
    logging::info(kTarget, "OpenGL {}; draw lists past 65536 vertices: {}", version ? version : "(unknown)",
                  offsets ? "yes" : "no (a list past them is not drawn)");
    return binding;
  }

  static void draw_frame(Shell& shell, App& app, GLFWwindow* window) {
    ImGui::SetCurrentContext(shell.main_ctx_);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    use_queued_pointer(window);
    use_points(window);
    ImGui::NewFrame();
    shell.begin_frame_shots();
    // Extra windows draw in their own contexts; without native windows they fall back to windows
    // inside this frame, so the main frame is open already.
    app.logic(shell);
    close_unshown(shell);
    glfwMakeContextCurrent(window);
    ImGui::SetCurrentContext(shell.main_ctx_);
    app.ui(shell);
    render_context(window, app.clear_color(), [&shell](int w, int h) { shell.end_frame_shots(w, h); });
    if (after_frame(window)) g_frames_after_input = 2;
    // Input keeps its effect for a frame or two (key releases, hover changes): draw again soon.
    if (g_frames_after_input > 0) --g_frames_after_input;
    if (shell.discard_requested_ || g_frames_after_input > 0 || ImGui::IsAnyItemActive()) {
      shell.discard_requested_ = false;
      shell.repaint_->request_repaint_after(std::chrono::milliseconds(16));
    }
  }

  // The app is gone before the windows and contexts it drew with.
  static void shut_down(Shell& shell, std::unique_ptr<App> app, WindowBinding* binding, GLFWwindow* window) {
    app->on_exit();
    end_dialogs();  // a save dialog still open would outlive the window
    for (auto& [key, ew] : shell.extra_) destroy(shell, *ew);
    shell.extra_.clear();
    app.reset();
    shell.repaint_->set_waker(nullptr);
    g_repaint = nullptr;
    ImGui::SetCurrentContext(shell.main_ctx_);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(shell.main_ctx_);
    delete binding;
    glfwDestroyWindow(window);
    glfwTerminate();
  }
};

namespace {

// The main window with an OpenGL 3 context; `glsl` names the shading language it speaks. Most
// drivers answer a 3.0 request with their newest compatible version. One that stops below 3.2
// cannot draw with vertex offsets, which large draw lists need: a 3.2 core context then, where
// there is one. The hints stay, so the extra windows get the same kind of context.
GLFWwindow* open_main_window(const NativeOptions& options, const char*& glsl) {
  glsl = "#version 130";
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // Sizes are given in points: on a 2x monitor the windows open twice as many pixels wide.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  set_class_hint(options.app_id);
  auto create_main = [&] {
    return glfwCreateWindow(static_cast<int>(options.inner_size.x), static_cast<int>(options.inner_size.y),
                            options.title.c_str(), nullptr, nullptr);
  };
  GLFWwindow* window = create_main();
  if (window && gl_version_of(window) < 32) {
    glfwDestroyWindow(window);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glsl = "#version 150";
    window = create_main();
    if (!window) {
      glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
      glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_ANY_PROFILE);
      glsl = "#version 130";
      window = create_main();
    }
  }
  return window;
}

void dress_main_window(const Shell& shell, GLFWwindow* window, const NativeOptions& options) {
  const float scale = shell.window_units_per_point();
  glfwSetWindowSizeLimits(window, static_cast<int>(options.min_inner_size.x * scale),
                          static_cast<int>(options.min_inner_size.y * scale), GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (options.icon && options.icon->width > 0) {
    GLFWimage img{options.icon->width, options.icon->height, const_cast<unsigned char*>(options.icon->rgba.data())};
    glfwSetWindowIcon(window, 1, &img);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
}

void catch_close_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_close_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

using LoopClock = std::chrono::steady_clock;

// How long the loop sleeps before its next turn: until the repaint deadline, at most a quarter
// second (the auto-save clock and the close signal still need a turn); none when a frame is due.
std::optional<double> idle_wait(std::optional<LoopClock::time_point> deadline, LoopClock::time_point now) {
  if (deadline && *deadline <= now) return std::nullopt;
  double wait = 0.25;
  if (deadline) wait = std::min(wait, std::chrono::duration<double>(*deadline - now).count());
  return std::max(wait, 0.0);
}

}  // namespace

std::expected<void, std::string> run_native(const NativeOptions& options, const AppCreator& creator) {
  glfwSetErrorCallback(
      [](int code, const char* text) { logging::warn(kTarget, "GLFW error {}: {}", code, text ? text : ""); });
  if (!glfwInit()) return std::unexpected(std::string("GLFW initialisation failed (is there a display?)"));
  const char* glsl = nullptr;
  GLFWwindow* window = open_main_window(options, glsl);
  if (!window) {
    glfwTerminate();
    return std::unexpected(std::string("could not create the main window with an OpenGL 3 context"));
  }
  Shell shell;
  shell.main_ = window;
  dress_main_window(shell, window, options);
  WindowBinding* binding = ShellLoop::start_imgui(shell, window, glsl);

  std::unique_ptr<Storage> storage;
  if (options.persistence) {
    if (auto file = storage_file(options.app_id)) storage = std::make_unique<Storage>(*file);
  }
  CreationContext cc{shell, storage.get()};
  std::unique_ptr<App> app = creator(cc);
  if (storage) {
    // What the app would store right after start is no change of a setting.
    app->save(*storage);
    storage->take_baseline();
  }
  catch_close_signals();

  auto last_save = LoopClock::now();
  shell.repaint_->request_repaint();
  while (!glfwWindowShouldClose(window)) {
    if (auto wait = idle_wait(shell.repaint_->next_deadline(), LoopClock::now()))
      glfwWaitEventsTimeout(*wait);
    else
      glfwPollEvents();
    const auto now = LoopClock::now();
    if (g_close_signal.load()) glfwSetWindowShouldClose(window, GLFW_TRUE);
    if (glfwWindowShouldClose(window)) break;
    if (storage && now - last_save >= app->auto_save_interval()) {
      app->save(*storage);
      storage->flush();
      last_save = now;
    }
    if (shell.repaint_->take_due(now)) ShellLoop::draw_frame(shell, *app, window);
  }

  if (storage) {
    app->save(*storage);
    storage->flush();
  }
  ShellLoop::shut_down(shell, std::move(app), binding, window);
  return {};
}

}  // namespace plexa::platform
