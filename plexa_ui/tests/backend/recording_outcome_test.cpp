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

// One step of what the app sees: a press (answered yes, no, or not at all), a heartbeat read, the
// link going down, or time passing.
struct Step {
  enum Kind { Start, Stop, Read, Drop, Wait } kind;
  std::optional<std::string> answer;  // presses: "ok", a refusal, or none (no answer)
  bool recording = false;             // reads
  std::string file;
  std::chrono::seconds wait{0};
};
Step press(bool start, std::optional<std::string> answer) { return {start ? Step::Start : Step::Stop, answer}; }
Step read(bool recording, std::string file = "") {
  return {Step::Read, std::nullopt, recording, recording && file.empty() ? "/r/a.db" : file};
}
Step drop() { return {Step::Drop}; }
Step after(std::chrono::seconds s) { return {Step::Wait, std::nullopt, false, "", s}; }

using plexa::state::CommandPhase;

// Every answer and every read revises what the app holds about the last start or stop and the
// recording; no start or stop goes out while an earlier one may still take effect.
TEST(RecordingOutcome, EveryReadAndAnswerRevisesTheVerdict) {
  const std::string none = "no response (timeout after 12000 ms)";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::size_t sent;  // start and stop requests that went out
    std::optional<CommandPhase> phase;
    bool holds;
    std::optional<std::string> interrupted, link_lost;
  } cases[] = {
      {"a late start: no answer, then no, then yes",
       {press(true, std::nullopt), read(false), after(20s), read(false), press(true, "ok"), read(true)},
       1, CommandPhase::Confirmed, false, std::nullopt, std::nullopt},
      {"no answer and no recording for long: did not start, and a new press goes out",
       {press(true, std::nullopt), read(false), after(31s), read(false), press(true, "ok")},
       2, CommandPhase::Answered, true, std::nullopt, std::nullopt},
      {"the start takes effect after the verdict", 
       {press(true, std::nullopt), read(false), after(31s), read(false), read(true)},
       1, CommandPhase::Confirmed, false, std::nullopt, std::nullopt},
      {"no answer, yes, then no: the recording ended unasked",
       {press(true, std::nullopt), read(true, "/r/a.db"), read(false)},
       1, CommandPhase::Confirmed, false, "/r/a.db", std::nullopt},
      {"refused: final, and the button free", {press(true, "disk full"), read(false), after(60s), read(false)},
       1, CommandPhase::Refused, false, std::nullopt, std::nullopt},
      {"a stop that takes effect late is no interruption",
       {read(true), press(false, std::nullopt), read(true), after(31s), read(true), read(false)},
       1, CommandPhase::Confirmed, false, std::nullopt, std::nullopt},
      {"a stop no read has shown for long: did not stop",
       {read(true), press(false, std::nullopt), read(true), after(31s), read(true)},
       1, CommandPhase::NoEffect, false, std::nullopt, std::nullopt},
      {"the link goes while recording: not known", {read(true), drop()}, 0, std::nullopt, false, std::nullopt,
       "/r/a.db"},
      {"a stall while the same file goes on", {read(true), drop(), after(15s), read(true)}, 0, std::nullopt, false,
       std::nullopt, std::nullopt},
      {"back recording another file", {read(true), drop(), read(true, "/r/b.db")}, 0, std::nullopt, false,
       "/r/a.db", std::nullopt},
      {"back recording nothing", {read(true), drop(), read(false)}, 0, std::nullopt, false, "/r/a.db",
       std::nullopt},
      {"back recording nothing after an unanswered stop", {read(true), press(false, std::nullopt), drop(), read(false)},
       1, CommandPhase::Confirmed, false, std::nullopt, std::nullopt},
      {"no time runs while the link is down",
       {press(true, std::nullopt), read(false), after(20s), drop(), after(60s), read(false), after(20s), read(false)},
       1, CommandPhase::NotKnownYet, true, std::nullopt, std::nullopt},
      {"an interruption is cleared by a start that takes effect",
       {read(true), read(false), press(true, std::nullopt), read(true, "/r/b.db")},
       1, CommandPhase::Confirmed, false, std::nullopt, std::nullopt},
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
    EXPECT_EQ(link.sent.size(), c.sent);
    auto g = plexa::state::read_state(st);
    const auto& o = g->recording_outcome;
    EXPECT_EQ(o.last ? std::optional(o.last->outcome.phase) : std::nullopt, c.phase);
    EXPECT_EQ(o.holds(), c.holds);
    EXPECT_EQ(o.interrupted, c.interrupted);
    EXPECT_EQ(o.link_lost, c.link_lost);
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
