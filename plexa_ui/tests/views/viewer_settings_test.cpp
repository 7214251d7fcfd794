// The viewer's "Viewer Settings" and "Save Snapshot" windows, the trace-style editor and the
// snapshot step, in headless ImGui frames; clicks are found by hovering the items.
#include "platform/folder_picker.hpp"
#include "platform/image_clipboard.hpp"
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "support/peak_rss.hpp"
#include "support/test_env.hpp"
#include "ui/views/viewer/modals/settings_modal.hpp"
#include "ui/views/viewer/modals/trace_style_editor.hpp"
#include "ui/views/viewer/snapshot/capture.hpp"
#include "ui/views/viewer/modals/snapshot_modal.hpp"
#include "ui/views/viewer/panels/impedance.hpp"
#include "ui/views/viewer/viewer.hpp"
#include "viewer/trace_style/schemes.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace plexa::ui::views::viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string cwd() { return fs::current_path().string(); }

// Runs in `dir` and comes back (gtest runs each case in its own process under ctest).
struct InDir {
  fs::path old = fs::current_path();
  explicit InDir(const fs::path& dir) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old); }
};

fs::path fresh_dir(const std::string& name) {
  fs::path d = test::temp_home() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(SnapshotFolder, NormalisedAsTyped) {
  struct Case {
    std::string typed;
    std::string want;
  } cases[] = {
      {"  ~/shots/today.png  ", cwd() + "/~/shots"},  // parent of the file; no home expansion
      {"/Users/a/snap.PNG", "/Users/a"},
      {"/Users/a/snap.png.bak", "/Users/a/snap.png.bak"},
      {"/Users/a/.png", "/Users/a/.png"},  // a name whose only dot leads it has no extension
      {"frame.png", cwd()},
      {"", cwd()},
      {" \t ", cwd()},
      {"/snap.png", "/"},
      {"/tmp/out/", "/tmp/out/"},
      {"shots", cwd() + "/shots"},
      {"a b/c", cwd() + "/a b/c"},
      {"/x/dir.png/", "/x/dir.png/"},  // a trailing separator names the folder itself
      {"/x/a..PnG", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(modals::normalize_snapshot_dir(c.typed), c.want) << "[" << c.typed << "]";
  EXPECT_EQ(modals::default_snapshot_dir(), cwd());
}

TEST(SnapshotFolder, UnreadableWorkingDirectoryStandsAsDot) {
  fs::path gone = fresh_dir("gone_cwd");
  InDir in(gone);
  fs::remove(gone);  // Linux cannot name a removed working directory
  EXPECT_EQ(modals::default_snapshot_dir(), ".");
  EXPECT_EQ(modals::normalize_snapshot_dir("shots"), "./shots");
  EXPECT_EQ(modals::normalize_snapshot_dir("x.png"), ".");
}

TEST(TraceStyleEditor, TextsOfTheSection) {
  std::pair<std::size_t, const char*> counts[] = {{0, "No channel has its own style."},
                                                  {1, "1 channel has its own style."},
                                                  {2, "2 channels have their own style."},
                                                  {3, "3 channels have their own style."}};
  for (auto [n, want] : counts) EXPECT_EQ(modals::trace_style_editor::exceptions_text(n), want);
  std::pair<plexa::viewer::ColorScheme, const char*> names[] = {
      {plexa::viewer::ColorScheme::Distinct, "Distinct"},
      {plexa::viewer::ColorScheme::ByRegion, "By scalp region"},
      {plexa::viewer::ColorScheme::ColorblindSafe, "Colour-blind safe"},
      {plexa::viewer::ColorScheme::Monochrome, "Monochrome"},
      {plexa::viewer::ColorScheme::SingleColor, "Single colour"}};
  for (auto [s, want] : names) {
    EXPECT_STREQ(modals::trace_style_editor::scheme_name(s), want);
    EXPECT_GT(std::string(modals::trace_style_editor::scheme_help(s)).size(), 20u);
  }
}

// ---------------------------------------------------------------- headless frames

class Frames : public ::testing::Test {
 protected:
  // One frame drawing `body` inside a full-screen host window.
  void frame(const std::function<void()>& body) {
    test::window_frame("host", ImGui::GetIO().DisplaySize, body, ImGuiWindowFlags_NoBringToFrontOnFocus);
  }

  // Where the item `label` of the window hovered there can be hovered: sweeps the pointer over
  // `from`..`to`, one frame per position.
  std::optional<ImVec2> find(const char* label, ImVec2 from, ImVec2 to, const std::function<void()>& body,
                             float step_x = 6, float step_y = 5) {
    ImGuiIO& io = ImGui::GetIO();
    for (float y = from.y; y < to.y; y += step_y) {
      for (float x = from.x; x < to.x; x += step_x) {
        io.MousePos = ImVec2(x, y);
        frame(body);
        ImGuiContext& g = *GImGui;
        if (g.HoveredId != 0 && g.HoveredWindow && g.HoveredId == ImHashStr(label, 0, g.HoveredWindow->ID))
          return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }

  // Draws frames until the folder pick has ended (the worker answers on its own thread); false when
  // it is still running after a generous wait.
  bool frames_until_pick_ends(const ViewerState& vs, const std::function<void()>& body) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (vs.settings.snapshot.folder_pick.running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      frame(body);
    }
    return !vs.settings.snapshot.folder_pick.running();
  }

  // The window's rectangle after the last frame.
  std::pair<ImVec2, ImVec2> window_rect(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    if (!w) return {ImVec2(0, 0), ImGui::GetIO().DisplaySize};
    return {w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)};
  }

  // Finds and clicks `label` in window `name`.
  bool click(const char* name, const char* label, const std::function<void()>& body) {
    auto [a, b] = window_rect(name);
    auto at = find(label, a, b, body);
    if (!at) return false;
    click_at(*at, body);
    return true;
  }

  void click_at(ImVec2 at, const std::function<void()>& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(body);
    io.MouseDown[0] = true;
    frame(body);
    io.MouseDown[0] = false;
    frame(body);
  }

  test::HeadlessImGui imgui_{ImVec2(1280, 800)};
  platform::Shell shell_;
  ViewerColors colors_ = ViewerColors::from_theme(theme::Theme::dark_theme());
};

TEST(ResetLabel, ArmedRedReadsOnTheButtonFillOfEveryTheme) {
  // The app's buttons are filled with the theme's surface_alt.
  for (const auto& t :
       {theme::Theme::dark_theme(), theme::Theme::light(), theme::Theme::build(false, theme::LightVariant::Crisp2)}) {
    SCOPED_TRACE(t.dark ? "dark" : "light");
    EXPECT_GE(panels::contrast_ratio(modals::armed_reset_colour(t.surface_alt), t.surface_alt), 3.0);
  }
}

TEST_F(Frames, ResetArmsForThreeSecondsThenConfirmsAndCloses) {
  ViewerState vs;
  vs.rt.settings_modal_open = true;
  double now = 100.0;
  auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(40, 20));
    modals::settings_window(shell_, colors_, vs, now);
  };
  frame(body);
  frame(body);
  const char* reset = "Reset GUI to defaults###reset_gui";
  ASSERT_TRUE(click("Viewer Settings", reset, body));
  EXPECT_DOUBLE_EQ(*shell_.temp().get(modals::reset_deadline_id()), 103.0);
  EXPECT_TRUE(vs.rt.settings_modal_open);
  EXPECT_FALSE(shell_.temp().get(ui_reset_request_id()));

  now = 104.0;  // too late: only re-arms
  ASSERT_TRUE(click("Viewer Settings", reset, body));
  EXPECT_DOUBLE_EQ(*shell_.temp().get(modals::reset_deadline_id()), 107.0);
  EXPECT_FALSE(shell_.temp().get(ui_reset_request_id()));
  EXPECT_TRUE(vs.rt.settings_modal_open);

  now = 106.0;  // 2 s after arming: resets and closes
  ASSERT_TRUE(click("Viewer Settings", reset, body));
  ASSERT_TRUE(shell_.temp().get(ui_reset_request_id()));
  EXPECT_TRUE(*shell_.temp().get(ui_reset_request_id()));
  EXPECT_DOUBLE_EQ(*shell_.temp().get(modals::reset_deadline_id()), 0.0);
  EXPECT_FALSE(vs.rt.settings_modal_open);
}

// A folder dialog that waits until the test lets it answer.
struct GatedPicker {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::optional<fs::path>> answer;
  std::optional<platform::FolderPickRequest> seen;
  void install() {
    platform::set_folder_picker([this](const platform::FolderPickRequest& r) {
      std::unique_lock lock(m);
      seen = r;
      cv.wait(lock, [&] { return answer.has_value(); });
      return *answer;
    });
  }
  void reply(std::optional<fs::path> p) {
    std::lock_guard lock(m);
    answer = std::move(p);
    cv.notify_all();
  }
  ~GatedPicker() { platform::set_folder_picker(nullptr); }
};

TEST_F(Frames, BrowseDisablesItselfAndTakesTheChosenOrCancelledFolder) {
  ViewerState vs;
  vs.rt.settings_modal_open = true;
  vs.settings.snapshot.snapshot_dir = "/tmp/start/x.png";
  auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(40, 20));
    modals::settings_window(shell_, colors_, vs, 10.0);
  };
  struct Case {
    std::optional<fs::path> answer;
    std::string want;
  } cases[] = {{fs::path("/data/shots/pic.png"), "/data/shots"}, {std::nullopt, "/data/shots"}};
  for (int i = 0; i < 3; ++i) frame(body);  // an auto-sized window takes its size on later frames
  for (const auto& c : cases) {
    GatedPicker picker;
    picker.install();
    ASSERT_TRUE(click("Viewer Settings", "Browse\xE2\x80\xA6###browse", body));
    EXPECT_TRUE(vs.settings.snapshot.folder_pick.running());
    frame(body);
    frame(body);
    EXPECT_TRUE(vs.settings.snapshot.folder_pick.running());  // disabled while the dialog is open
    picker.reply(c.answer);
    EXPECT_TRUE(frames_until_pick_ends(vs, body));
    EXPECT_EQ(vs.settings.snapshot.snapshot_dir, c.want);
    ASSERT_TRUE(picker.seen);
    EXPECT_EQ(picker.seen->title, "Choose snapshot save folder");
  }
}

// A dialog that cannot be shown ends the pick with its reason under the folder row, not a silent cancel;
// the next pick that works clears it.
TEST_F(Frames, BrowseThatFailsShowsWhyAndKeepsTheFolder) {
  ViewerState vs;
  vs.rt.settings_modal_open = true;
  vs.settings.snapshot.snapshot_dir = "/tmp/start";
  auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(40, 20));
    modals::settings_window(shell_, colors_, vs, 10.0);
  };
  auto browse = [&] {
    return click("Viewer Settings", "Browse\xE2\x80\xA6###browse", body) && frames_until_pick_ends(vs, body);
  };
  for (int i = 0; i < 3; ++i) frame(body);
  platform::set_folder_picker([](const platform::FolderPickRequest&) -> std::optional<fs::path> {
    throw std::runtime_error("no display to show the dialog on");
  });
  ASSERT_TRUE(browse());
  EXPECT_EQ(vs.settings.snapshot.browse_error, "Browse failed: no display to show the dialog on");
  EXPECT_EQ(vs.settings.snapshot.snapshot_dir, "/tmp/start");
  auto height = [&] {
    for (int i = 0; i < 3; ++i) frame(body);  // the auto-sized window follows its content a frame late
    auto [top, bottom] = window_rect("Viewer Settings");
    return bottom.y - top.y;
  };
  const float with_reason = height();
  platform::set_folder_picker([](const platform::FolderPickRequest&) { return std::optional<fs::path>("/data/b"); });
  ASSERT_TRUE(browse());
  platform::set_folder_picker(nullptr);
  EXPECT_FALSE(vs.settings.snapshot.browse_error);
  EXPECT_EQ(vs.settings.snapshot.snapshot_dir, "/data/b");
  EXPECT_LT(height(), with_reason) << "the reason takes a line of the window while it is shown";
}

// Records what would go to the clipboard.
struct FakeClipboard {
  std::vector<std::shared_ptr<const platform::Screenshot>> images;
  std::optional<std::string> refuse;
  FakeClipboard() {
    platform::set_image_clipboard(
        [this](std::shared_ptr<const platform::Screenshot> s) -> std::expected<void, std::string> {
          if (refuse) return std::unexpected(*refuse);
          images.push_back(std::move(s));
          return {};
        });
  }
  ~FakeClipboard() { platform::set_image_clipboard(nullptr); }
};

std::shared_ptr<platform::Screenshot> image(std::uint64_t w, std::uint64_t h) {
  auto s = std::make_shared<platform::Screenshot>();
  s->width = w;
  s->height = h;
  s->rgba.assign(w * h * 4, 0);
  for (std::size_t i = 0; i < s->rgba.size(); ++i) s->rgba[i] = static_cast<std::uint8_t>(i * 7);
  s->source_size = {static_cast<float>(w), static_cast<float>(h)};
  return s;
}

std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Frames of the snapshot step until the writer's status has arrived.
std::string wait_status(plexa::viewer::ViewerSnapshot& snap) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    snapshot::process_screenshot(nullptr, snap, std::chrono::system_clock::now(), std::nullopt);
    if (snap.status && *snap.status != "Saving snapshot...") return *snap.status;
    std::this_thread::sleep_for(5ms);
  }
  return "timed out";
}

// Right after a save starts: a small image may be written before the call returns, and the status then
// already names the file.
bool saving_or_saved(const plexa::viewer::ViewerSnapshot& snap, const fs::path& file) {
  return snap.status && (*snap.status == "Saving snapshot..." || *snap.status == "Saved snapshot to " + file.string());
}

TEST(SnapshotStep, AWriterThatFailsEndsTheSaveWithItsReason) {
  plexa::viewer::ViewerSnapshot snap;
  snap.status = "Saving snapshot...";
  snap.save_job.finish(std::unexpected(std::string("std::bad_alloc")));
  snapshot::process_screenshot(nullptr, snap, std::chrono::system_clock::now(), std::nullopt);
  EXPECT_EQ(snap.status, "Snapshot failed: std::bad_alloc");
  EXPECT_FALSE(snap.save_job.running());
}

TEST(SnapshotStep, ClipboardSaveBothAndNeither) {
  FakeClipboard clip;
  fs::path root = fresh_dir("snap_step");
  InDir in(root);
  auto when = local_time(2026, 3, 1, 14, 5, 9);
  const std::string name = "Corvana_Viewer_snapshot_2026-03-01_14-05-09.png";

  plexa::viewer::ViewerSnapshot snap;
  snapshot::process_screenshot(image(4, 3), snap, when, std::nullopt);  // nothing asked: nothing happens
  EXPECT_FALSE(snap.status);
  EXPECT_TRUE(clip.images.empty());

  snap.pending_clipboard = true;
  snap.status = "Capturing screenshot...";
  snapshot::process_screenshot(nullptr, snap, when, std::nullopt);  // no screenshot yet: the request waits
  EXPECT_TRUE(snap.pending_clipboard);
  auto shot = image(4, 3);
  snapshot::process_screenshot(shot, snap, when, std::nullopt);
  EXPECT_EQ(*snap.status, "Copied snapshot to clipboard");
  EXPECT_FALSE(snap.pending_clipboard);
  ASSERT_EQ(clip.images.size(), 1u);
  EXPECT_EQ(clip.images[0]->rgba, shot->rgba);
  EXPECT_TRUE(fs::is_empty(root));  // a copy writes no file

  snap.pending_save_dir = "  rel shots  ";  // relative, with spaces around it
  snapshot::process_screenshot(image(4, 3), snap, when, std::nullopt);
  fs::path first = root / "rel shots" / name;
  EXPECT_TRUE(saving_or_saved(snap, first)) << *snap.status;
  EXPECT_FALSE(snap.pending_save_dir);
  EXPECT_EQ(wait_status(snap), "Saved snapshot to " + first.string());
  EXPECT_EQ(fs::file_size(first) > 8, true);

  // Both at once, in the same second: copied, then a second file beside the first.
  snap.pending_clipboard = true;
  snap.pending_save_dir = (root / "rel shots").string();
  snapshot::process_screenshot(image(4, 3), snap, when, std::nullopt);
  fs::path second = root / "rel shots" / "Corvana_Viewer_snapshot_2026-03-01_14-05-09-2.png";
  EXPECT_TRUE(saving_or_saved(snap, second)) << *snap.status;
  EXPECT_EQ(clip.images.size(), 2u);
  EXPECT_EQ(wait_status(snap), "Saved snapshot to " + second.string());
  EXPECT_TRUE(fs::exists(first));
}

TEST(SnapshotStep, FailuresReachTheStatus) {
  FakeClipboard clip;
  fs::path root = fresh_dir("snap_fail");
  test::write_file(root / "blocker", "a file, not a folder");
  plexa::viewer::ViewerSnapshot snap;
  snap.pending_save_dir = (root / "blocker" / "sub").string();
  snapshot::process_screenshot(image(2, 2), snap, std::chrono::system_clock::now(), std::nullopt);
  std::string s = wait_status(snap);
  EXPECT_EQ(s.rfind("Snapshot failed: failed to create folder", 0), 0u) << s;

  clip.refuse = platform::kImageCopyUnavailable;
  snap.pending_clipboard = true;
  snapshot::process_screenshot(image(2, 2), snap, std::chrono::system_clock::now(), std::nullopt);
  EXPECT_EQ(*snap.status, platform::kImageCopyUnavailable);
}

// Snapshot after snapshot of a large window at the sizes it is given, each copied and saved: the window's pixels, their copy
// for the writer and the writer's buffers go back to the system once let go of, whichever thread
// drops them last, so the process stays at the size of the snapshot in hand while the small things
// that stay (texts, the log) are allocated between them.
TEST(SnapshotStep, RepeatedSnapshotsGiveTheirPixelsBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in its quarantine";
#endif
  // The clipboard serves one image at a time, the last one copied.
  std::shared_ptr<const platform::Screenshot> served;
  platform::set_image_clipboard([&](std::shared_ptr<const platform::Screenshot> s) -> std::expected<void, std::string> {
    served = std::move(s);
    return {};
  });
  fs::path root = fresh_dir("snap_memory");
  plexa::viewer::ViewerSnapshot snap;
  std::deque<std::string> texts;
  constexpr int kWarm = 3, kShots = kWarm + 60;
  std::size_t warm = 0, largest = 0;
  for (int i = 0; i < kShots; ++i) {
    if (i == kWarm) warm = test::current_rss_bytes();
    snap.pending_clipboard = true;
    snap.pending_save_dir = root.string();
    // The window is resized now and then between snapshots.
    const std::uint64_t w = 1024 + (i * 97) % 600, h = 700 + (i * 53) % 300;
    largest = std::max<std::size_t>(largest, w * h * 4);
    snapshot::process_screenshot(image(w, h), snap, std::chrono::system_clock::now(), std::nullopt);
    for (int k = 0; k < 64; ++k) texts.push_back(std::string(200 + (i * 64 + k) % 300, 'x'));
    ASSERT_EQ(wait_status(snap).rfind("Saved snapshot to ", 0), 0u) << *snap.status;
  }
  // 60 more window images of 3 to 6.5 MB came and went; one of them is still served. The writer lets
  // go of its copy just after it has handed over the status.
  auto end = std::chrono::steady_clock::now() + 60s;
  std::size_t now = test::current_rss_bytes();
  while (now >= warm + 2 * largest && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    now = test::current_rss_bytes();
  }
  EXPECT_LT(now, warm + 2 * largest) << "held " << (now - std::min(now, warm)) / 1024 << " KiB more";
  platform::set_image_clipboard(nullptr);
}

TEST(ImageClipboard, MissingXclipIsSaidAtOnce) {
  const char* old = std::getenv("PATH");
  std::string keep = old ? old : "";
  fs::path empty = fresh_dir("no_tools");
  setenv("PATH", empty.c_str(), 1);
  EXPECT_FALSE(platform::find_xclip());
  auto r = platform::copy_image_to_clipboard(image(2, 2));
  setenv("PATH", keep.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform::kImageCopyUnavailable);
}

TEST_F(Frames, SnapshotButtonsAskForTheScreenshotAndNormaliseTheFolder) {
  FakeClipboard clip;
  ViewerState vs;
  vs.rt.snapshot_modal_open = true;
  vs.settings.snapshot.snapshot_dir = "/tmp/out/frame.png";
  auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(40, 20));
    modals::snapshot_window(shell_, colors_, vs);
  };
  frame(body);
  frame(body);
  EXPECT_FALSE(shell_.screenshot_requested());
  ASSERT_TRUE(click("Save Snapshot", "Copy to Clipboard", body));
  EXPECT_TRUE(shell_.screenshot_requested());
  EXPECT_TRUE(vs.settings.snapshot.pending_clipboard);
  EXPECT_EQ(vs.settings.snapshot.snapshot_dir, "/tmp/out/frame.png");  // a copy leaves the folder alone
  EXPECT_EQ(*vs.settings.snapshot.status, "Capturing screenshot...");
  EXPECT_FALSE(vs.settings.snapshot.pending_save_dir);

  ASSERT_TRUE(click("Save Snapshot", "Capture and Save", body));
  EXPECT_EQ(vs.settings.snapshot.snapshot_dir, "/tmp/out");
  EXPECT_EQ(*vs.settings.snapshot.pending_save_dir, "/tmp/out");
  EXPECT_TRUE(vs.rt.snapshot_modal_open);  // the buttons leave the window open

  vs.settings.snapshot.snapshot_dir = "";
  vs.settings.snapshot.pending_save_dir.reset();
  ASSERT_TRUE(click("Save Snapshot", "Capture and Save", body));
  EXPECT_EQ(*vs.settings.snapshot.pending_save_dir, cwd());
}

TEST_F(Frames, SwatchPopupEditsOneChannelsStyle) {
  plexa::viewer::TraceStyle style;
  const plexa::viewer::Rgba drawn{0x00, 0x72, 0xB2, 255};
  auto body = [&] {
    modals::trace_style_editor::channel_swatch(ImGui::GetWindowDrawList(), ImVec2(100, 100), ImVec2(108, 108), "scope",
                                               2, "Cz", drawn, 1.5f, style.channels);
  };
  frame(body);
  click_at(ImVec2(104, 104), body);
  frame(body);
  frame(body);
  auto popup = [&]() -> std::pair<ImVec2, ImVec2> {
    ImGuiContext& g = *GImGui;
    for (ImGuiWindow* w : g.Windows)
      if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active)
        return {w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)};
    return {ImVec2(0, 0), ImVec2(0, 0)};
  };
  auto [a, b] = popup();
  ASSERT_GT(b.x, a.x) << "no popup after the click";
  auto own = find("Own colour", a, b, body);
  ASSERT_TRUE(own);
  click_at(*own, body);
  ASSERT_TRUE(style.channels.contains("Cz"));
  EXPECT_EQ(style.channels["Cz"].color, (plexa::viewer::Rgb{0x00, 0x72, 0xB2}));
  EXPECT_FALSE(style.channels["Cz"].width);
  click_at(*own, body);  // unticked: nothing of its own is left
  EXPECT_FALSE(style.channels.contains("Cz"));

  std::tie(a, b) = popup();
  auto dashed = find("Dashed", a, b, body, 4, 3);
  ASSERT_TRUE(dashed);
  click_at(*dashed, body);
  ASSERT_TRUE(style.channels.contains("Cz"));
  EXPECT_EQ(style.channels["Cz"].dash, plexa::viewer::LineDash::Dashed);
  EXPECT_FALSE(style.channels["Cz"].color);
  EXPECT_FALSE(style.channels["Cz"].width);

  auto width = find("Own line width", a, b, body);
  ASSERT_TRUE(width);
  click_at(*width, body);
  EXPECT_EQ(style.channels["Cz"].width, 1.5f);
  std::tie(a, b) = popup();
  auto scheme = find("Use the scheme", a, b, body);
  ASSERT_TRUE(scheme);
  click_at(*scheme, body);
  EXPECT_FALSE(style.channels.contains("Cz"));

  click_at(ImVec2(104, 104), body);  // a second click on the swatch closes the popup
  frame(body);
  std::tie(a, b) = popup();
  EXPECT_EQ(a.x, b.x);
}

TEST_F(Frames, SwatchesOfTwoPanelsKeepTheirOwnPopupsOverOneEntry) {
  plexa::viewer::TraceStyle style;
  auto body = [&] {
    modals::trace_style_editor::channel_swatch(ImGui::GetWindowDrawList(), ImVec2(100, 100), ImVec2(108, 108), "scope",
                                               0, "Cz", plexa::viewer::Rgba{10, 20, 30, 255}, 1.f, style.channels);
    modals::trace_style_editor::channel_swatch(ImGui::GetWindowDrawList(), ImVec2(100, 400), ImVec2(108, 408), "motion",
                                               0, "Cz", plexa::viewer::Rgba{10, 20, 30, 255}, 1.f, style.channels);
  };
  auto open_popup = [&]() -> ImGuiWindow* {
    ImGuiContext& g = *GImGui;
    return g.OpenPopupStack.Size == 1 ? g.OpenPopupStack[0].Window : nullptr;
  };
  frame(body);
  click_at(ImVec2(104, 404), body);
  frame(body);
  frame(body);
  ImGuiWindow* motion = open_popup();
  ASSERT_NE(motion, nullptr);
  EXPECT_GT(motion->Pos.y, 300);  // anchored to the motion swatch
  const ImGuiID motion_id = GImGui->OpenPopupStack[0].PopupId;
  click_at(ImVec2(104, 104), body);  // a click outside closes the motion popup
  frame(body);
  EXPECT_EQ(open_popup(), nullptr);
  click_at(ImVec2(104, 104), body);  // the next opens the scope's
  frame(body);
  frame(body);
  ImGuiWindow* scope = open_popup();
  ASSERT_NE(scope, nullptr);
  EXPECT_LT(scope->Pos.y, 300);
  EXPECT_NE(GImGui->OpenPopupStack[0].PopupId, motion_id);
  auto own =
      find("Own line width", scope->Pos, ImVec2(scope->Pos.x + scope->Size.x, scope->Pos.y + scope->Size.y), body);
  ASSERT_TRUE(own);
  click_at(*own, body);
  EXPECT_EQ(style.channels["Cz"].width, 1.f);  // one entry per label, whichever panel edits it
}

TEST_F(Frames, SettingsSectionResetChannelsEmptiesOnlyTheMap) {
  plexa::viewer::TraceStyle style;
  style.channels["Fp1"].dash = plexa::viewer::LineDash::Dotted;
  style.channels["Fp2"].width = 2.f;
  style.channels["C3"].color = plexa::viewer::Rgb{1, 2, 3};
  auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(40, 20));
    ImGui::Begin("section", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    modals::trace_style_editor::settings_section(style, colors_);
    ImGui::End();
  };
  frame(body);
  frame(body);
  ASSERT_TRUE(click("section", "Reset channels", body));
  EXPECT_TRUE(style.channels.empty());

  EXPECT_EQ(style.opacity, 1.0f);
  EXPECT_EQ(style.width, 1.0f);
}

// ---------------------------------------------------------------- the page

class PageFrames : public Frames {
 protected:
  void SetUp() override {
    backend_.state = state::make_state();
    backend_.ui_tx = state::channel<state::UiCommand>().first;
    backend_.chat_tx = state::channel<state::ChatCommand>().first;
    auto w = state::write_state(backend_.state);
    state::SignalBuffer b;
    std::vector<std::string> names{"Fp1", "Fp2", "C3", "C4"};
    b.channel_names = std::make_shared<const std::vector<std::string>>(names);
    b.channel_types = std::make_shared<const std::vector<std::string>>(4, "EEG");
    b.channel_units = std::make_shared<const std::vector<std::string>>(4, "microvolts");
    b.sampling_rate = 250;
    b.samples.resize(4);
    for (int i = 0; i < 5000; ++i) {
      b.timestamps.push_back(1000 + i / 250.0);
      for (int c = 0; c < 4; ++c) b.samples[c].push_back(20 * std::sin(0.1 * i + c));
    }
    b.total_samples = 5000;
    b.revision = 1;
    w->live.signal_buffers["dev1"] = std::move(b);
  }
  void page_body() {
    theme::Theme theme = theme::Theme::dark_theme();
    theme::Palette pal = theme::Palette::from_theme(theme);
    sidebar::Route route = sidebar::Route::View;
    FrameContext ctx{shell_, theme, pal, backend_, route};
    show(ctx, page_);
  }
  backend::Backend backend_;
  PageState page_;
};

TEST_F(PageFrames, CameraOpensSaveSnapshotAndTheScreenshotIsWritten) {
  auto body = [&] { page_body(); };
  frame(body);
  frame(body);
  // The header's icon buttons sit at the top right of the viewer.
  ImVec2 size = ImGui::GetIO().DisplaySize;
  auto camera = find("##snapshot", ImVec2(size.x - 200, 0), ImVec2(size.x, 80), body, 8, 6);
  ASSERT_TRUE(camera);
  click_at(*camera, body);
  frame(body);
  ASSERT_NE(ImGui::FindWindowByName("Save Snapshot"), nullptr);
  ASSERT_TRUE(ImGui::FindWindowByName("Save Snapshot")->Active);

  // The folder the page saves into is the default one (the recordings folder).
  fs::path folder = plexa::viewer::default_snapshot_dir();
  fs::remove_all(folder);
  ASSERT_TRUE(click("Save Snapshot", "Capture and Save", body));
  EXPECT_TRUE(shell_.screenshot_requested());
  shell_.deliver_screenshot(image(64, 48));
  frame(body);
  EXPECT_FALSE(shell_.take_screenshot());  // the page took it
  auto end = std::chrono::steady_clock::now() + 60s;
  std::vector<fs::path> files;
  while (files.empty() && std::chrono::steady_clock::now() < end) {
    frame(body);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".png") files.push_back(e.path());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("Corvana_Viewer_snapshot_", 0), 0u);

  // The gear opens "Viewer Settings".
  auto gear = find("##settings", ImVec2(size.x - 120, 0), ImVec2(size.x, 80), body, 8, 6);
  ASSERT_TRUE(gear);
  click_at(*gear, body);
  frame(body);
  ASSERT_NE(ImGui::FindWindowByName("Viewer Settings"), nullptr);
  EXPECT_TRUE(ImGui::FindWindowByName("Viewer Settings")->Active);
}

}  // namespace
}  // namespace plexa::ui::views::viewer
