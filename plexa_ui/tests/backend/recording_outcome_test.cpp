// What the app knows of a recording when the backend does not answer, goes away or stops writing:
// commands without an answer against a scripted link, then the heartbeat's read of the recording.
#include "backend/zmq_client/commands.hpp"
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/zmq_client/session.hpp"
#include "fake_link.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zc = plexa::backend::zmq_client;
namespace hb = zc::heartbeat;
using nlohmann::json;
using plexa::state::UiCommand;
using namespace std::chrono_literals;

namespace {

json schema_of(std::initializer_list<const char*> names) {
  json s = json::object();
  for (const char* n : names) s[n] = json{{"command", n}};
  return s;
}

const std::string kNoAnswer = "start_recording: no response (timeout after 12000 ms)";

}  // namespace

// A start or stop that times out refuses nothing: the Record view waits until the heartbeat has read
// the recording state after it, and only then says what became of it.
TEST(RecordingOutcome, AStartOrStopWithoutAnswerIsSettledByTheNextRead) {
  struct Case {
    const char* what;
    bool start;
    bool recording_after;
    std::optional<std::string> start_refused, stop_refused;
  } cases[] = {
      {"start that took effect", true, true, std::nullopt, std::nullopt},
      {"start that did not", true, false, "no answer came (" + kNoAnswer + ") and the backend reports no recording",
       std::nullopt},
      {"stop that took effect", false, false, std::nullopt, std::nullopt},
      {"stop that did not", false, true, std::nullopt,
       "no answer came (stop_recording: no response (timeout after 12000 ms)) and the backend still records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = plexa::state::make_state();
    auto schema = schema_of({"start_recording", "stop_recording"});
    FakeLink link;
    link.answer = [](const std::string&) { return std::optional<std::string>(); };
    if (!c.start) plexa::state::write_state(st)->is_recording = true;
    zc::commands::handle_ui_command(st, link, schema,
                                    c.start ? UiCommand{UiCommand::StartRecording{"/r", "1", "1", "", "1"}}
                                            : UiCommand{UiCommand::StopRecording{}});
    {
      auto g = plexa::state::read_state(st);
      const auto& o = g->recording_outcome;
      EXPECT_EQ(o.answered, 1u);
      EXPECT_EQ(o.confirmed, 0u);
      ASSERT_TRUE(o.unanswered);
      EXPECT_EQ(o.unanswered->first, c.start);
      EXPECT_FALSE(o.start_refused);
      EXPECT_FALSE(o.stop_refused);
    }
    hb::HeartbeatState h;
    hb::apply_recording_info(st, json{{"is_recording", c.recording_after}, {"file", ""}}, h);
    auto g = plexa::state::read_state(st);
    const auto& o = g->recording_outcome;
    EXPECT_EQ(o.confirmed, o.answered);
    EXPECT_FALSE(o.unanswered);
    EXPECT_EQ(o.start_refused, c.start_refused);
    EXPECT_EQ(o.stop_refused, c.stop_refused);
    EXPECT_FALSE(o.interrupted) << "a stop, answered or not, interrupts nothing";
  }
}

// The other commands whose effect a later read shows: no "failed" for a missing answer.
TEST(RecordingOutcome, OtherCommandsWithoutAnswerAreNotReportedAsFailed) {
  auto schema = schema_of(
      {"connect_device", "update_template", "get_templates", "convert_start", "set_debug_mode", "add_marker"});
  auto st = plexa::state::make_state();
  FakeLink link;
  link.answer = [](const std::string&) { return std::optional<std::string>(); };

  zc::commands::handle_ui_command(st, link, schema, UiCommand::ConnectDevice{"T", "P1", "Corvana", {}, false});
  EXPECT_FALSE(plexa::state::read_state(st)->connection.dispatch_error) << "the pending connect is left to settle";

  zc::commands::handle_ui_command(st, link, schema, UiCommand::ConvertStart{});
  EXPECT_FALSE(plexa::state::read_state(st)->convert_state.command_error) << "the status poll shows it";

  zc::commands::handle_ui_command(st, link, schema, UiCommand::SetDebugMode{true});
  EXPECT_FALSE(plexa::state::read_state(st)->ui_command_error) << "the runtime context's flag shows it";

  link.sent.clear();
  zc::commands::handle_ui_command(st, link, schema, UiCommand::UpdateTemplate{"T", json::object()});
  EXPECT_EQ(plexa::state::read_state(st)->ui_command_error,
            "Update template: no answer from the backend (update_template: no response (timeout after 12000 ms)); the "
            "templates shown are what it holds now");
  EXPECT_GT(link.sent.size(), 1u) << "the templates are fetched again";

  zc::commands::handle_ui_command(st, link, schema, UiCommand::AddMarker{"x"});
  EXPECT_EQ(plexa::state::read_state(st)->ui_command_error,
            "Add marker: no answer from the backend, so whether it took effect is not known (add_marker: no response "
            "(timeout after 12000 ms))");

  // A refusal is still a failure in the backend's words.
  link.answer = [](const std::string&) {
    return std::optional<std::string>(R"({"command":"error","message":"busy"})");
  };
  zc::commands::handle_ui_command(st, link, schema, UiCommand::AddMarker{"x"});
  EXPECT_EQ(plexa::state::read_state(st)->ui_command_error, "Add marker failed: busy");
}

// A recording that ends with no stop from here (the backend stopped, or went away) names its file
// until a start succeeds.
TEST(RecordingOutcome, ARecordingEndedUnaskedIsKeptAsInterrupted) {
  const std::string file = "/r/sub-001/ses-001/subj-1_ses-S001_task-default_run-001_20260101_101500_eeg.db";
  auto recording = [&](plexa::state::StateHandle& st) {
    auto g = plexa::state::write_state(st);
    g->is_recording = true;
    g->recording_file = file;
  };
  {
    SCOPED_TRACE("the backend reports the recording over");
    auto st = plexa::state::make_state();
    recording(st);
    hb::HeartbeatState h;
    hb::apply_recording_info(st, json{{"is_recording", false}, {"file", ""}}, h);
    EXPECT_EQ(plexa::state::read_state(st)->recording_outcome.interrupted, file);
    // A start that succeeds clears it.
    FakeLink link;
    zc::commands::handle_ui_command(st, link, schema_of({"start_recording"}),
                                    UiCommand::StartRecording{"/r", "1", "1", "", "1"});
    EXPECT_FALSE(plexa::state::read_state(st)->recording_outcome.interrupted);
  }
  {
    SCOPED_TRACE("the session ends while recording");
    auto st = plexa::state::make_state();
    recording(st);
    zc::session::reset_session_state(*plexa::state::write_state(st), plexa::state::Clock::now());
    EXPECT_EQ(plexa::state::read_state(st)->recording_outcome.interrupted, file);
  }
  {
    SCOPED_TRACE("stopped from here");
    auto st = plexa::state::make_state();
    recording(st);
    FakeLink link;
    zc::commands::handle_ui_command(st, link, schema_of({"stop_recording"}), UiCommand::StopRecording{});
    hb::HeartbeatState h;
    hb::apply_recording_info(st, json{{"is_recording", false}, {"file", ""}}, h);
    EXPECT_FALSE(plexa::state::read_state(st)->recording_outcome.interrupted);
  }
}

// A file that no longer changes while the backend records, or a warning that it cannot write, is
// data no longer written; the file changing again takes it back.
TEST(RecordingOutcome, AFileThatStopsChangingIsNoLongerWritten) {
  auto dir = plexa::test::make_temp_dir("plexa_not_written_");
  const std::string file = (dir / "rec.db").string();
  std::ofstream(file) << "x";
  auto st = plexa::state::make_state();
  hb::HeartbeatState h;
  const json info{{"is_recording", true}, {"file", file}};
  auto not_written = [&] { return plexa::state::read_state(st)->recording_outcome.not_written; };

  hb::apply_recording_info(st, info, h);
  EXPECT_FALSE(not_written());
  h.recording_progress.since -= hb::kWriteStall + 1s;
  hb::apply_recording_info(st, info, h);
  ASSERT_TRUE(not_written());
  EXPECT_EQ(not_written()->rfind("the file has not changed for ", 0), 0u) << *not_written();
  std::ofstream(file + "-wal", std::ios::app) << "more";
  hb::apply_recording_info(st, info, h);
  EXPECT_FALSE(not_written());

  h.write_warning = "Recording writer failed: database or disk is full";
  hb::apply_recording_info(st, info, h);
  EXPECT_EQ(not_written(), "Recording writer failed: database or disk is full");
  hb::apply_recording_info(st, json{{"is_recording", false}, {"file", ""}}, h);
  EXPECT_FALSE(not_written());
  std::filesystem::remove_all(dir);
}

TEST(RecordingOutcome, WarningsThatSayTheBackendCannotWrite) {
  struct Case {
    const char* warning;
    bool cannot_write;
  } cases[] = {
      {"database or disk is full", true},
      {"Writer: [Errno 28] No space left on device", true},
      {"Cannot write samples of SYNTH-0001", true},
      {"Battery low on SYNTH-0001", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hb::says_cannot_write(c.warning), c.cannot_write) << c.warning;
}
