// What the app knows of a recording when the backend does not answer, goes away or stops writing:
// commands without an answer against a scripted link, then the heartbeat's read of the recording.
#include "backend/zmq_client/commands.hpp"
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/zmq_client/session.hpp"
#include "fake_link.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>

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

}  // namespace

namespace {

// One step of what the app sees: a press (answered yes, no, or not at all), a heartbeat read, the
// link going down, or time passing.
struct Step {
  enum Kind { Start, Stop, Read, Drop, Wait } kind;
  std::optional<std::string> answer{};  // presses: "ok", a refusal, or none (no answer)
  bool recording = false;               // reads
  std::string file{};
  std::chrono::seconds wait{0};
};
Step press(bool start, std::optional<std::string> answer) { return {start ? Step::Start : Step::Stop, answer}; }
Step reads(bool recording, std::string file = "") {
  return {Step::Read, std::nullopt, recording, recording && file.empty() ? "/r/a.db" : file};
}
Step drop() { return {Step::Drop}; }
Step after(std::chrono::seconds s) { return {Step::Wait, std::nullopt, false, "", s}; }

}  // namespace

using plexa::state::CommandPhase;

// Every answer and every read revises what the app holds about the last start or stop and the
// recording; no start or stop goes out while an earlier one may still take effect.
TEST(RecordingOutcome, EveryReadAndAnswerRevisesTheVerdict) {
  const std::string none = "no response (timeout after 12000 ms)";
  // What is held afterwards: start and stop requests that went out, the last command's phase, whether
  // it holds the buttons, the interrupted file and the file whose recording is not known.
  struct Want {
    std::size_t sent;
    std::optional<CommandPhase> phase;
    bool holds = false;
    std::optional<std::string> interrupted{}, link_lost{};
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Want want;
    std::uint64_t begun;  // recordings the reads saw begin: the Record clock starts once for each
  } cases[] = {
      {"a late start: no answer, then no, then yes",
       {press(true, std::nullopt), reads(false), after(20s), reads(false), press(true, "ok"), reads(true)},
       {1, CommandPhase::Confirmed},
       1},
      {"no answer and no recording for long: did not start, and a new press goes out",
       {press(true, std::nullopt), reads(false), after(31s), reads(false), press(true, "ok")},
       {2, CommandPhase::Answered, true},
       0},
      {"the start takes effect after the verdict",
       {press(true, std::nullopt), reads(false), after(31s), reads(false), reads(true)},
       {1, CommandPhase::Confirmed},
       1},
      {"no answer, yes, then no: the recording ended unasked",
       {press(true, std::nullopt), reads(true, "/r/a.db"), reads(false)},
       {1, CommandPhase::Confirmed, false, "/r/a.db"},
       1},
      {"refused: final, and the button free",
       {press(true, "disk full"), reads(false), after(60s), reads(false)},
       {1, CommandPhase::Refused},
       0},
      {"a stop that takes effect late is no interruption",
       {reads(true), press(false, std::nullopt), reads(true), after(31s), reads(true), reads(false)},
       {1, CommandPhase::Confirmed},
       1},
      {"a stop no read has shown for long: did not stop",
       {reads(true), press(false, std::nullopt), reads(true), after(31s), reads(true)},
       {1, CommandPhase::NoEffect},
       1},
      {"the link goes while recording: not known", {reads(true), drop()}, {0, std::nullopt, false, {}, "/r/a.db"}, 1},
      {"a stall while the same file goes on", {reads(true), drop(), after(15s), reads(true)}, {0, std::nullopt}, 1},
      {"back recording another file",
       {reads(true), drop(), reads(true, "/r/b.db")},
       {0, std::nullopt, false, "/r/a.db"},
       2},
      {"back recording nothing", {reads(true), drop(), reads(false)}, {0, std::nullopt, false, "/r/a.db"}, 1},
      {"the same file recording again after it ended is another recording",
       {reads(true), reads(false), reads(true)},
       {0, std::nullopt, false, "/r/a.db"},
       2},
      {"back recording nothing after an unanswered stop",
       {reads(true), press(false, std::nullopt), drop(), reads(false)},
       {1, CommandPhase::Confirmed},
       1},
      {"no time runs while the link is down",
       {press(true, std::nullopt), reads(false), after(20s), drop(), after(60s), reads(false), after(20s),
        reads(false)},
       {1, CommandPhase::NotKnownYet, true},
       0},
      {"an interruption is cleared by a start that takes effect",
       {reads(true), reads(false), press(true, std::nullopt), reads(true, "/r/b.db")},
       {1, CommandPhase::Confirmed},
       2},
  };
  auto schema = schema_of({"start_recording", "stop_recording"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = plexa::state::make_state();
    plexa::state::write_state(st)->connection.is_connected = true;
    FakeLink link;
    std::optional<std::string> answer;
    link.answer = [&](const std::string&) -> std::optional<std::string> {
      if (!answer) return std::nullopt;
      if (*answer == "ok") return R"({"command":"ok","data":{}})";
      return json{{"command", "error"}, {"message", *answer}}.dump();
    };
    hb::HeartbeatState h;
    auto now = plexa::state::Clock::now();
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::Start:
        case Step::Stop:
          answer = s.answer;
          zc::commands::handle_ui_command(st, link, schema,
                                          s.kind == Step::Start
                                              ? UiCommand{UiCommand::StartRecording{"/r", "1", "1", "", "1"}}
                                              : UiCommand{UiCommand::StopRecording{}});
          break;
        case Step::Read:
          hb::apply_recording_info(st, json{{"is_recording", s.recording}, {"file", s.file}}, h, now);
          now += 500ms;
          break;
        case Step::Drop: zc::session::reset_session_state(*plexa::state::write_state(st), now); break;
        case Step::Wait: now += s.wait; break;
      }
    }
    EXPECT_EQ(link.sent.size(), c.want.sent);
    auto g = plexa::state::read_state(st);
    const auto& o = g->recording_outcome;
    EXPECT_EQ(o.last ? std::optional(o.last->outcome.phase) : std::nullopt, c.want.phase);
    EXPECT_EQ(o.holds(), c.want.holds);
    EXPECT_EQ(o.interrupted, c.want.interrupted);
    EXPECT_EQ(o.link_lost, c.want.link_lost);
    EXPECT_EQ(o.begun, c.begun);
    if (o.last && o.last->outcome.phase == CommandPhase::NoEffect) {
      EXPECT_EQ(o.last->outcome.words, (o.last->start ? "start_recording: " : "stop_recording: ") + none);
    }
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

  // A disconnect: the card stays "Disconnecting" for the devices list to settle, and the banner says why.
  zc::commands::handle_ui_command(st, link, schema_of({"disconnect_device"}), UiCommand::DisconnectDevice{"P2"});
  {
    auto g = plexa::state::read_state(st);
    EXPECT_TRUE(g->connection.disconnecting.contains("P2"));
    EXPECT_TRUE(g->connection.releasing.contains("P2"));
    EXPECT_EQ(g->ui_command_error,
              "Disconnect P2: no answer from the backend, so whether it disconnected is not known (disconnect_device: "
              "no response (timeout after 12000 ms)); the list of sources shows what it reports next");
  }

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

// The same rule for the conversion start and the firmware update: one press, one command; with no
// answer the outcome is not known until the status the backend reports settles it, and a device is
// never asked to flash twice by accident.
TEST(RecordingOutcome, AConvertStartOrFirmwareUpdateWithoutAnswerIsFollowedNotRepeated) {
  auto schema = schema_of({"convert_start", "firmware_update", "launch_plugin"});
  auto st = plexa::state::make_state();
  FakeLink link;
  link.answer = [](const std::string&) { return std::optional<std::string>(); };
  auto now = plexa::state::Clock::now();
  {
    SCOPED_TRACE("convert_start");
    plexa::state::ConvertStatus done;
    done.message = "Converted 1 files";
    done.completed_files = done.total_files = 1;
    done.progress_percent = 100;
    {
      // As the Convert view does at the press.
      auto g = plexa::state::write_state(st);
      g->convert_state.status = g->convert_state.status_at_start = done;
      g->convert_state.start = plexa::state::CommandOutcome{};
    }
    zc::commands::handle_ui_command(st, link, schema, UiCommand::ConvertStart{});
    auto phase = [&] { return plexa::state::read_state(st)->convert_state.start->phase; };
    EXPECT_EQ(phase(), CommandPhase::NotKnownYet);
    hb::apply_convert_status_read(st, done, now);
    EXPECT_EQ(phase(), CommandPhase::NotKnownYet) << "the last job's status shows nothing of this one";
    hb::apply_convert_status_read(st, plexa::state::ConvertStatus{}, now + 1s);
    EXPECT_EQ(phase(), CommandPhase::NotKnownYet) << "nor does a blank one";
    auto running = done;
    running.running = true;
    running.completed_files = 0;
    hb::apply_convert_status_read(st, running, now + 2s);
    EXPECT_EQ(phase(), CommandPhase::Confirmed);
  }
  {
    SCOPED_TRACE("firmware_update");
    {
      auto g = plexa::state::write_state(st);
      g->firmware_state.available["P1"] = plexa::state::FirmwareInfo{"1.0.0", "1.2.0", "PELVO", "AA:BB", true};
    }
    link.sent.clear();
    zc::commands::handle_ui_command(st, link, schema, UiCommand::FirmwareUpdate{"P1", "PELVO"});
    ASSERT_EQ(link.sent.size(), 1u);
    {
      auto g = plexa::state::read_state(st);
      ASSERT_EQ(g->firmware_state.tracks.size(), 1u) << "an update with no answer is followed";
      EXPECT_TRUE(g->firmware_state.tracks[0].unanswered_since);
      EXPECT_NE(g->ui_command_error->find("whether it started is not known"), std::string::npos)
          << *g->ui_command_error;
    }
    zc::commands::handle_ui_command(st, link, schema, UiCommand::FirmwareUpdate{"P1", "PELVO"});
    EXPECT_EQ(link.sent.size(), 1u) << "a second press while it may be flashing sends nothing";
    const auto held = plexa::state::read_state(st)->firmware_state.tracks;
    auto tracks = held;
    zc::heartbeat::firmware::advance_tracks(tracks, {}, {{"P1", 40}}, nullptr, plexa::state::Clock::now());
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_FALSE(tracks[0].unanswered_since) << "the backend's progress settles it";
    tracks = held;
    zc::heartbeat::firmware::advance_tracks(tracks, {}, {}, nullptr,
                                            plexa::state::Clock::now() + hb::firmware::kUnansweredUpdateLimit + 1s);
    EXPECT_TRUE(tracks.empty()) << "nothing reported for long: followed no more";
  }
  {
    SCOPED_TRACE("launch_plugin");
    zc::commands::handle_ui_command(st, link, schema, UiCommand::LaunchPlugin{"Focus", std::nullopt});
    EXPECT_EQ(plexa::state::read_state(st)->ui_command_error,
              "Launch Focus: no answer from the backend, so whether it opened is not known (launch_plugin: no "
              "response (timeout after 12000 ms))");
  }
}

// A press belongs to the link session in which it was made. Pressed while the backend is gone (the
// command waits between sessions), or in a session that ends before taking it: the next session never
// sends it, and the press fails where it was made. Every command kind, both ways of a drop.
TEST(RecordingOutcome, APressMadeAsTheLinkDropsIsNeverSentByTheNextSession) {
  using G = plexa::state::AppState;
  const std::string why = "not sent: the connection to the backend is down";
  auto banner = [&](std::string lead) { return [=](const G& g) { EXPECT_EQ(g.ui_command_error, lead + ": " + why); }; };
  auto quiet = [](const G& g) { EXPECT_FALSE(g.ui_command_error); };
  struct Case {
    UiCommand cmd;
    std::string wire;
    std::function<void(const G&)> shows;
  } cases[] = {
      {UiCommand::ConnectDevice{"T", "P1", "Corvana", {}, false}, "connect_device",
       [&](const G& g) {
         EXPECT_EQ(g.connection.connection_error, std::make_pair(std::string("P1"), std::string("dispatch_failed")));
         EXPECT_EQ(g.connection.connection_error_message, why);
         EXPECT_FALSE(g.connection.pending_connection);
       }},
      {UiCommand::LaunchPlugin{"Focus", std::nullopt}, "launch_plugin", banner("Launch Focus")},
      {UiCommand::DisconnectDevice{"P1"}, "disconnect_device", banner("Disconnect P1 failed")},
      {UiCommand::RefreshLslStreams{}, "get_lsl_streams", banner("Refresh LSL streams failed")},
      {UiCommand::StartRecording{"/r", "1", "1", "", "1"}, "start_recording",
       [&](const G& g) {
         const auto* v = g.recording_outcome.verdict(true);
         ASSERT_TRUE(v);
         EXPECT_EQ(v->phase, CommandPhase::Refused);
         EXPECT_EQ(v->words, why);
         EXPECT_FALSE(g.recording_outcome.holds());
       }},
      {UiCommand::StopRecording{}, "stop_recording",
       [&](const G& g) {
         const auto* v = g.recording_outcome.verdict(false);
         ASSERT_TRUE(v);
         EXPECT_EQ(v->words, why);
       }},
      {UiCommand::AddMarker{"x"}, "add_marker", banner("Add marker failed")},
      {UiCommand::UpdateTemplate{"T", json::object()}, "update_template", banner("Update template failed")},
      {UiCommand::CreateTemplate{json::object()}, "create_template", banner("Create template failed")},
      {UiCommand::DeleteTemplate{"T", std::nullopt}, "delete_template", banner("Delete template failed")},
      // The Convert view's own polls, asked again by the view: nothing to say.
      {UiCommand::ConvertInfo{}, "convert_info", quiet},
      {UiCommand::ConvertStart{}, "convert_start",
       [&](const G& g) {
         EXPECT_EQ(g.convert_state.command_error, why);
         ASSERT_TRUE(g.convert_state.start);
         EXPECT_EQ(g.convert_state.start->phase, CommandPhase::Refused);
       }},
      {UiCommand::ConvertStatus{}, "convert_status", quiet},
      {UiCommand::ConvertCancel{}, "convert_cancel", banner("Cancel conversion failed")},
      {UiCommand::FirmwareUpdate{"P1", "PELVO"}, "firmware_update", banner("Firmware update failed")},
      {UiCommand::SetDebugMode{true}, "set_debug_mode", banner("Debug logging")},
  };
  ASSERT_EQ(std::size(cases), plexa::state::kUiCommandVariants);
  json schema = json::object();
  for (const auto& c : cases) schema[c.wire] = json{{"command", c.wire}};
  schema["get_templates"] = json{{"command", "get_templates"}};
  schema["get_runtime_context"] = json{{"command", "get_runtime_context"}};

  enum Drop { PressedWhileGone, PressedAsItEnded };
  for (const Drop drop : {PressedWhileGone, PressedAsItEnded}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.wire + (drop == PressedWhileGone ? ", pressed while gone" : ", pressed as it ended"));
      auto st = plexa::state::make_state();
      zc::commands::TemplateEdits edits;
      auto [tx, rx] = plexa::state::channel<UiCommand>();
      const auto first_began = plexa::state::Clock::now();
      {
        // As the views do at the press.
        auto g = plexa::state::write_state(st);
        g->connection.is_connected = true;
        g->connection.begin_pending("P1");
        g->convert_state.start = plexa::state::CommandOutcome{};
        g->firmware_state.available["P1"] = plexa::state::FirmwareInfo{"1.0.0", "1.2.0", "PELVO", "AA:BB", true};
      }
      if (const auto* u = c.cmd.get_if<UiCommand::UpdateTemplate>()) edits.edited(u->template_name, u->template_);
      UiCommand cmd = c.cmd;
      cmd.pressed = first_began + 1s;
      ASSERT_TRUE(tx.send(cmd));
      // The session the press was made in ends before it takes the command, or had ended before.
      zc::session::reset_session_state(*plexa::state::write_state(st), plexa::state::Clock::now());
      if (drop == PressedWhileGone) zc::session::refuse_waiting(st, rx, &edits);
      // The next session: the backend is back, long after; its first tick ends it again.
      FakeLink link;
      link.answer = [](const std::string& r) -> std::optional<std::string> {
        if (json::parse(r)["command"] == "get_runtime_context") return std::nullopt;
        return R"({"command":"ok","data":{}})";
      };
      hb::HeartbeatState h;
      h.session_began = first_began + 41s;
      h.edits = &edits;
      hb::run_loop(st, link, schema, h, rx);
      for (const auto& r : link.sent) EXPECT_NE(json::parse(r)["command"], c.wire) << "sent by a later session";
      c.shows(*plexa::state::read_state(st));
      EXPECT_TRUE(edits.idle()) << "no edit is laid over what the backend holds";
    }
  }
}

// A press made in the session that takes it still goes out.
TEST(RecordingOutcome, APressMadeInTheSessionThatTakesItIsSent) {
  auto st = plexa::state::make_state();
  auto [tx, rx] = plexa::state::channel<UiCommand>();
  hb::HeartbeatState h;
  h.session_began = plexa::state::Clock::now();
  ASSERT_TRUE(tx.send(UiCommand::AddMarker{"x"}));
  FakeLink link;
  link.answer = [](const std::string& r) -> std::optional<std::string> {
    if (json::parse(r)["command"] == "get_runtime_context") return std::nullopt;
    return R"({"command":"ok","data":{}})";
  };
  hb::run_loop(st, link, schema_of({"add_marker", "get_runtime_context"}), h, rx);
  ASSERT_FALSE(link.sent.empty());
  EXPECT_EQ(json::parse(link.sent[0])["command"], "add_marker");
  EXPECT_FALSE(plexa::state::read_state(st)->ui_command_error);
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
    // A start that takes effect clears it.
    FakeLink link;
    zc::commands::handle_ui_command(st, link, schema_of({"start_recording"}),
                                    UiCommand::StartRecording{"/r", "1", "1", "", "1"});
    EXPECT_EQ(plexa::state::read_state(st)->recording_outcome.interrupted, file);
    hb::apply_recording_info(st, json{{"is_recording", true}, {"file", "/r/b.db"}}, h);
    EXPECT_FALSE(plexa::state::read_state(st)->recording_outcome.interrupted);
  }
  {
    SCOPED_TRACE("the session ends while recording");
    auto st = plexa::state::make_state();
    recording(st);
    zc::session::reset_session_state(*plexa::state::write_state(st), plexa::state::Clock::now());
    // Whether it goes on is not known until the backend answers again.
    EXPECT_FALSE(plexa::state::read_state(st)->recording_outcome.interrupted);
    EXPECT_EQ(plexa::state::read_state(st)->recording_outcome.link_lost, file);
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

// Data written is judged by what reaches the log, never by a time stamp: rows that go into a log that
// restarted from its top leave both sizes as they were, and a write failing on a full disk moves the
// log's time and nothing else.
TEST(RecordingOutcome, DataWrittenIsJudgedByTheLogsFramesNotItsTime) {
  auto dir = plexa::test::make_temp_dir("plexa_wal_mark_");
  const std::string file = (dir / "rec.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  auto exec = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x BLOB)");
  for (int i = 0; i < 40; ++i) exec("INSERT INTO t VALUES (randomblob(3000))");
  exec("PRAGMA wal_checkpoint(RESTART)");
  // The log's frames as SQLite counts them (a passive checkpoint reports them).
  auto sqlite_frames = [&] {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(PASSIVE)", -1, &q, nullptr);
    sqlite3_step(q);
    const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(q, 1));
    sqlite3_finalize(q);
    return n;
  };
  auto st = plexa::state::make_state();
  hb::HeartbeatState h;
  const json info{{"is_recording", true}, {"file", file}};
  auto not_written = [&] { return plexa::state::read_state(st)->recording_outcome.not_written.has_value(); };
  auto sizes = [&] {
    return std::make_pair(std::filesystem::file_size(file), std::filesystem::file_size(file + "-wal"));
  };
  auto stalled_read = [&] {
    h.recording_progress.since -= hb::kWriteStall + 1s;
    hb::apply_recording_info(st, info, h);
  };

  hb::apply_recording_info(st, info, h);
  const auto before = sizes();
  exec("INSERT INTO t VALUES (randomblob(100))");
  ASSERT_EQ(sizes(), before) << "the fixture must leave both sizes unchanged";
  stalled_read();
  EXPECT_FALSE(not_written()) << "a row reached the restarted log";
  exec("INSERT INTO t VALUES (randomblob(100))");
  stalled_read();
  EXPECT_FALSE(not_written());

  // A write that fails: the log's time moves, its frames do not.
  const auto later = std::filesystem::last_write_time(file + "-wal") + 5s;
  std::filesystem::last_write_time(file + "-wal", later);
  stalled_read();
  EXPECT_TRUE(not_written()) << "the log's time moved, no data did";

  auto mark = hb::wal_mark(file + "-wal");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->frames, sqlite_frames());
  EXPECT_FALSE(hb::wal_mark(file)) << "not a log";
  EXPECT_FALSE(hb::wal_mark((dir / "missing-wal").string()));
  sqlite3_close(db);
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
