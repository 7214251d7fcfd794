// Clicks on the Record page in a headless ImGui context: the mouse is moved onto the controls the
// page reports through the item probe, pressed and released, and the commands sent are read back.
#include "backend/zmq_client/commands.hpp"
#include "paths/paths.hpp"
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "support/trees.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/views/record/state.hpp"
#include "ui/views/record/record.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

namespace plexa {
namespace {

namespace scr = ui::views::record;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::UiCommand;

struct Rect {
  float x0, y0, x1, y1;
};
std::map<std::string, Rect>& probed() {
  static std::map<std::string, Rect> m;
  return m;
}

constexpr const char* kLive = R"({"gen_a":{"name":"A","source_port":"gen_a","channels_count":4,"srate":250}})";
constexpr const char* kRun = "subj-7_ses-S002_task-rest_run-003_20240101_101500_eeg.db";
constexpr const char* kNoAnswer = "start_recording: no response (timeout after 12000 ms)";

class RecordClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    scr::clock_source() = [this] { return now_; };
    ui::components::item_probe::hook() = [](const std::string& n, float a, float b, float c, float d) {
      probed()[n] = {a, b, c, d};
    };
    backend_.state = state::make_state();
    auto [tx, rx] = state::channel<UiCommand>();
    backend_.ui_tx = tx;
    ui_rx_.emplace(std::move(rx));
    backend_.chat_tx = state::channel<state::ChatCommand>().first;
    state::write_state(backend_.state)->connection.is_connected = true;
    form_.directory = test::fresh_dir("clicks").string();
  }
  void TearDown() override {
    ui::components::item_probe::hook() = nullptr;
    scr::clock_source() = [] { return scr::Clock::now(); };
  }

  void live(const char* devices) {
    state::write_state(backend_.state)->set_devices_info(nlohmann::json::parse(devices));
  }

  void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    now_ += 16ms;
    probed().clear();
    test::page_frame("main", ImGui::GetIO().DisplaySize, mouse, down, [&] {
      ui::views::FrameContext ctx{shell_, theme_, palette_, backend_, route_};
      ui::views::record::show(ctx, form_, ui_);
    });
  }

  scr::RecordUiState* ui_state() { return &ui_; }

  bool drawn(const std::string& name) const { return probed().contains(name); }

  // Hover, press and release over a control the last frame drew; false when it was not drawn. A
  // rescan shows its line above the list and moves the rows, so the click waits until none runs.
  bool click(const std::string& name) {
    EXPECT_TRUE(test::wait_for([&] {
      frame();
      std::this_thread::sleep_for(5ms);
      return !ui_state()->scan.running;
    }));
    auto it = probed().find(name);
    if (it == probed().end()) return false;
    ImVec2 c((it->second.x0 + it->second.x1) / 2, (it->second.y0 + it->second.y1) / 2);
    frame(c, false);
    frame(c, true);
    frame(c, false);
    frame();
    return true;
  }

  std::vector<UiCommand> drain() {
    std::vector<UiCommand> out;
    while (auto c = ui_rx_->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // The one start a click on Start sends from a fresh frame; none when Start was not drawn or the
  // click sent anything else.
  std::optional<UiCommand::StartRecording> start_sent() {
    frame();
    if (!click("record:start")) return std::nullopt;
    auto cmds = drain();
    auto* c = cmds.size() == 1 ? cmds[0].get_if<UiCommand::StartRecording>() : nullptr;
    return c ? std::optional(*c) : std::nullopt;
  }

  // Frames until the recent scan has listed the run (the scan runs on a worker).
  bool listed(const std::string& file) {
    return test::wait_for([&] {
      frame();
      std::this_thread::sleep_for(5ms);
      return drawn("record:reuse:" + file);
    });
  }

  test::HeadlessImGui imgui_{ImVec2(1280, 900)};
  platform::Shell shell_;
  theme::Theme theme_ = theme::Theme::light();
  theme::Palette palette_ = theme::Palette::from_theme(theme_);
  backend::Backend backend_;
  std::optional<state::Receiver<UiCommand>> ui_rx_;
  ui::sidebar::Route route_ = ui::sidebar::Route::Record;
  ui::views::record::prefs::RecordForm form_{"", "1", "1", "", "1"};
  scr::RecordUiState ui_;
  scr::Clock::time_point now_ = scr::Clock::time_point{} + 10h;
};

TEST_F(RecordClicks, StartSendsTheTrimmedFormAndShowsTheNormalisedTask) {
  live(kLive);
  fs::path dir = form_.directory;
  form_.directory = "  " + dir.string() + " ";
  form_.session = " 2 ";
  form_.subject = " 007 ";
  form_.task = "  Eyes  Closed ";
  form_.run = "+2";
  auto c = start_sent();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir, dir.string());
  EXPECT_EQ(c->session, "2");
  EXPECT_EQ(c->subject, "007");
  EXPECT_EQ(c->task, "eyes-closed");
  EXPECT_EQ(c->run, "2");
  // The form now holds what was sent; the card stays a form until the backend reports recording.
  EXPECT_EQ(form_.subject, "007");
  EXPECT_EQ(form_.session, "2");
  EXPECT_EQ(form_.task, "eyes-closed");
  EXPECT_EQ(form_.run, "+2");
  EXPECT_TRUE(drawn("record:start"));
  EXPECT_FALSE(drawn("record:stop"));
}

TEST_F(RecordClicks, InvalidFormShowsItsErrorsAndStartSendsNothing) {
  struct Case {
    const char* what;
    std::string subject, run;
    const char* devices;
    std::vector<std::string> errors;
  } cases[] = {
      {"subject not numeric", "abc", "1", kLive, {"Subject: Subject must be numeric"}},
      {"subject empty, run zero",
       " ",
       "0",
       kLive,
       {"Subject: Subject is required", "Run: Run must be an integer >= 1"}},
      {"valid form, no live source", "7", "1", R"({"b":{"name":"B","is_connected":false}})", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    live(k.devices);
    form_.subject = k.subject;
    form_.run = k.run;
    frame();
    for (const auto& e : k.errors) EXPECT_TRUE(drawn("record:error:" + e)) << e;
    std::size_t errors = 0;
    for (const auto& [name, _] : probed()) errors += name.starts_with("record:error:");
    EXPECT_EQ(errors, k.errors.size());
    ASSERT_TRUE(click("record:start"));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(form_.subject, k.subject);  // a refused start normalises nothing
  }
}

TEST_F(RecordClicks, StopSendsStopWhileTheBackendReportsRecording) {
  live(kLive);
  {
    auto g = state::write_state(backend_.state);
    g->is_recording = true;
    g->recording_file = "/r/sub-007/ses-002/subj-7_ses-S002_task-_run-001_20240101_101500_eeg.db";
  }
  frame();
  EXPECT_FALSE(drawn("record:start"));
  ASSERT_TRUE(click("record:stop"));
  auto cmds = drain();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(cmds[0].get_if<UiCommand::StopRecording>());
  // The backend ends the recording: the form comes back and the root is scanned again at once.
  auto gen = ui_state()->scan.generation;
  state::write_state(backend_.state)->is_recording = false;
  frame();
  EXPECT_TRUE(drawn("record:start"));
  EXPECT_EQ(ui_state()->scan.generation, gen + 1);
}

// One press, one command: a second press (a double click) finds the button waiting until the session
// has taken the command up, and then for as long as the command may still take effect: until it was
// answered and the heartbeat read the recording state after it, or it was refused. No answer in time
// is no refusal: the wait goes on while reads may still show it done. Only a command no session took
// (the backend offline) frees the button after the link's 12 s.
TEST_F(RecordClicks, EachStartOrStopWaitsForItsAnswer) {
  live(kLive);
  frame();
  // What the session does with the command, on the shared outcome.
  auto taken = [&](bool start) { state::write_state(backend_.state)->recording_outcome.sending(start); };
  auto answer = [&](std::optional<std::string> refusal) {
    auto g = state::write_state(backend_.state);
    g->recording_outcome.answered(true, refusal ? &*refusal : nullptr);
  };
  auto heartbeat = [&](bool recording) {
    auto g = state::write_state(backend_.state);
    g->recording_outcome.read(g->is_recording, g->recording_file, recording, recording ? "/r/a.db" : "",
                              state::Clock::now());
    g->is_recording = recording;
    g->recording_file = recording ? "/r/a.db" : "";
  };
  auto starts = [&] {
    std::size_t n = 0;
    for (const auto& c : drain()) n += c.get_if<UiCommand::StartRecording>() != nullptr;
    return n;
  };
  const std::string refused = "Recording did not start: [Errno 36] File name too long";

  ASSERT_TRUE(click("record:start"));
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(drawn("record:waiting"));
  EXPECT_TRUE(drawn("record:progress:Starting the recording\u2026")) << "said from the press";
  taken(true);
  frame();
  EXPECT_TRUE(drawn("record:waiting"));
  // Refused: the button is free again and the backend's words are on the card.
  answer("[Errno 36] File name too long");
  frame();
  EXPECT_FALSE(drawn("record:waiting"));
  EXPECT_TRUE(drawn("record:problem:" + refused));
  // The retry is answered, but the heartbeat has not yet read the recording state after it.
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(drawn("record:problem:" + refused));  // the old words wait with the new command
  taken(true);
  answer(std::nullopt);
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 0u);
  heartbeat(false);  // read after the answer: the backend took the start and still does not record
  frame();
  EXPECT_FALSE(drawn("record:waiting"));
  // No answer in time (a slow backend): the start stays held, however long, and says that none came.
  // This used to free the button after 12 s, and a second press started a second recording.
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 1u);
  taken(true);
  now_ += 60s;
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 0u);
  state::write_state(backend_.state)->recording_outcome.unanswered(true, kNoAnswer);
  now_ += 60s;
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 0u);
  heartbeat(false);
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 0u) << "one read without a recording decides nothing";
  EXPECT_TRUE(drawn("record:waiting"));
  EXPECT_TRUE(drawn(std::string("record:problem:No answer yet to the start (") + kNoAnswer +
                    "). Waiting for the backend to report whether it records."));
  EXPECT_FALSE(drawn("record:progress:Starting the recording\u2026"));
  // The heartbeat's next read: the backend did start.
  heartbeat(true);
  frame();
  EXPECT_FALSE(drawn("record:waiting"));
  EXPECT_TRUE(drawn("record:stop"));
  EXPECT_FALSE(drawn(std::string("record:problem:No answer yet to the start (") + kNoAnswer +
                     "). Waiting for the backend to report whether it records."));

  // Stop: the same, until the heartbeat reports the recording over.
  state::write_state(backend_.state)->is_recording = true;
  frame();
  ASSERT_TRUE(click("record:stop"));
  ASSERT_TRUE(click("record:stop"));
  auto cmds = drain();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(cmds[0].get_if<UiCommand::StopRecording>());
  state::write_state(backend_.state)->is_recording = false;
  frame();
  EXPECT_TRUE(drawn("record:start"));
  EXPECT_FALSE(drawn("record:waiting"));

  // Offline: the press waits, however long, until the link fails it as not sent (no later session
  // sends it); then the card says so and the button is free. This used to free the button after 12 s
  // with no word, and the next backend carried the start out.
  state::write_state(backend_.state)->connection.is_connected = false;
  ASSERT_TRUE(click("record:start"));
  auto pressed = drain();
  ASSERT_EQ(pressed.size(), 1u);
  now_ += 60s;
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 0u);
  EXPECT_TRUE(drawn("record:waiting"));
  backend::zmq_client::commands::not_sent(backend_.state, pressed[0]);
  frame();
  EXPECT_FALSE(drawn("record:waiting"));
  EXPECT_TRUE(drawn("record:problem:Recording did not start: not sent: the connection to the backend is down"));
  ASSERT_TRUE(click("record:start"));
  EXPECT_EQ(starts(), 1u);
}

// The clock times the recording, not the link: the same file seen recording again after the link was
// lost goes on from the recording's start; after an end the backend reported, or with another file,
// it starts again. Which frames saw what in between does not matter.
TEST_F(RecordClicks, TheSameRecordingSeenAgainAfterALostLinkKeepsItsClock) {
  live(kLive);
  // Between the two sights of a recording: the link going down, the backend's reads, and whether the
  // page draws a frame of that state.
  enum Between { LinkLost, LinkLostUnseen, Ended, EndedUnseen };
  struct Case {
    const char* what;
    Between between;
    const char* file_after;
    bool kept;
  } cases[] = {
      {"the link went, the same file goes on", LinkLost, "/r/a.db", true},
      {"the link went and came back between two frames", LinkLostUnseen, "/r/a.db", true},
      {"the link went, another file", LinkLost, "/r/b.db", false},
      {"the recording ended as the backend said", Ended, "/r/a.db", false},
      {"it ended and the same file records again between two frames", EndedUnseen, "/r/a.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui_ = {};
    {
      auto g = state::write_state(backend_.state);
      g->recording_outcome = {};
      g->is_recording = false;
    }
    // A heartbeat read, as the session applies it.
    auto read = [&](bool recording, const std::string& file) {
      auto g = state::write_state(backend_.state);
      g->recording_outcome.read(g->is_recording, g->recording_file, recording, file, state::Clock::now());
      g->is_recording = recording;
      g->recording_file = file;
    };
    read(true, "/r/a.db");
    frame();
    ASSERT_TRUE(ui_state()->recording_start);
    const auto began = *ui_state()->recording_start;
    now_ += 20s;
    if (c.between == LinkLost || c.between == LinkLostUnseen) {
      // The session's reset: whether it still records is not known.
      auto g = state::write_state(backend_.state);
      g->recording_outcome.lost_link(g->is_recording, g->recording_file);
      g->is_recording = false;
    } else {
      read(false, "");
    }
    if (c.between == LinkLost || c.between == Ended) {
      frame();
      EXPECT_FALSE(ui_state()->recording_start);
    }
    read(true, c.file_after);
    frame();
    ASSERT_TRUE(ui_state()->recording_start);
    EXPECT_EQ(*ui_state()->recording_start == began, c.kept);
  }
}

// What the preview shows is what the backend saves: an empty task is left out of the request, so the
// template's task names the file. A name the file system cannot hold is refused before sending, and
// so is a folder the backend would read against its own working folder.
TEST_F(RecordClicks, ThePreviewAndTheChecksAreWhatTheBackendSaves) {
  live(kLive);
  form_.subject = "7";
  state::write_state(backend_.state)->command_schema =
      nlohmann::json::parse(R"({"start_recording":{"command":"start_recording","dir":"","task":"default"}})");
  frame();
  EXPECT_TRUE(drawn("record:preview:subj-7_ses-S001_task-default_run-001_YYYYMMDD_HHMMSS_eeg.db"));

  struct Case {
    const char* what;
    std::string directory, task, error;
  } cases[] = {
      {"a task too long for a file name", form_.directory, std::string(250, 't'),
       "File name too long: 302 bytes, the file system holds at most 255. Shorten the task."},
      {"a relative folder", "bin/rec", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    form_.directory = c.directory;
    form_.task = c.task;
    frame();
    if (!c.error.empty()) { EXPECT_TRUE(drawn("record:error:" + c.error)); }
    ASSERT_TRUE(click("record:start"));
    EXPECT_TRUE(drain().empty());
  }
  // "~/…" is sent as the home folder's path.
  form_.directory = "~/recordings";
  form_.task = "";
  auto c = start_sent();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir, (paths::home_dir() / "recordings").string());
}

TEST_F(RecordClicks, UseTheseSettingsCopiesTheRunIntoTheForm) {
  test::touch(fs::path(form_.directory) / "sub-007" / "ses-002" / kRun);
  form_.task = "other";
  frame();
  ASSERT_TRUE(listed(kRun));
  ASSERT_TRUE(click(std::string("record:reuse:") + kRun));
  EXPECT_EQ(form_.subject, "7");
  EXPECT_EQ(form_.session, "2");
  EXPECT_EQ(form_.task, "rest");
  EXPECT_EQ(form_.run, "3");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(route_, ui::sidebar::Route::Record);
}

TEST_F(RecordClicks, OpenInViewerSwitchesToTheViewerOrShowsTheRefusal) {
  fs::path file = fs::path(form_.directory) / "sub-007" / "ses-002" / kRun;
  test::touch(file);
  frame();
  ASSERT_TRUE(listed(kRun));

  // A live device: refused, the notice shows and the viewer stays live.
  live(kLive);
  ASSERT_TRUE(click(std::string("record:open:") + kRun));
  EXPECT_EQ(route_, ui::sidebar::Route::Record);
  auto* s = ui_state();
  ASSERT_TRUE(s->notice);
  EXPECT_EQ(s->notice->first, "Disconnect devices before opening Viewer file mode.");
  EXPECT_TRUE(state::read_state(backend_.state)->viewer_source_mode.is_live());
  now_ += 4s;
  frame();
  EXPECT_FALSE(ui_state()->notice);

  // No device: the viewer takes the file and the page switches to it.
  live("{}");
  frame();
  ASSERT_TRUE(click(std::string("record:open:") + kRun));
  EXPECT_EQ(route_, ui::sidebar::Route::View);
  auto mode = state::read_state(backend_.state)->viewer_source_mode;
  EXPECT_FALSE(mode.is_live());
  EXPECT_EQ(mode.path, file.string());
  EXPECT_TRUE(drain().empty());
}

// A stand-in xdg-open on PATH writes its arguments, one per line, to a file.
class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& dir) : out_(dir / "args.txt"), old_path_(std::getenv("PATH")) {
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    test::write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                           out_.string() + ".tmp' && mv '" + out_.string() + ".tmp' '" + out_.string() +
                                           "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", old_path_.c_str(), 1); }
  const fs::path& out() const { return out_; }

 private:
  fs::path out_;
  std::string old_path_;
};

TEST_F(RecordClicks, ShowInFilesRevealsTheRootAsOneArgument) {
  fs::path base = test::fresh_dir("reveal");
  FakeOpener opener(base);
  // Spaces, quotes and a command substitution stay one literal argument: no shell sees the path.
  fs::path root = base / "my rec's $(touch pwned) dir";
  fs::create_directories(root);
  form_.directory = root.string() + "/";
  frame();
  ASSERT_TRUE(click("record:show_in_files"));
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(opener.out()); }));
  EXPECT_EQ(test::read_file(opener.out()), fs::canonical(root).string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_TRUE(drain().empty());
}

TEST_F(RecordClicks, ShowInFilesIsDisabledForAMissingRoot) {
  fs::path base = test::fresh_dir("reveal-missing");
  FakeOpener opener(base);
  form_.directory = (base / "not yet").string();
  frame();
  ASSERT_TRUE(click("record:show_in_files"));
  // Nothing was started: a later click on an existing root is the first the opener sees.
  fs::create_directories(base / "now");
  form_.directory = (base / "now").string();
  frame();
  ASSERT_TRUE(click("record:show_in_files"));
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(opener.out()); }));
  EXPECT_EQ(test::read_file(opener.out()), fs::canonical(base / "now").string() + "\n");
}

}  // namespace
}  // namespace plexa
