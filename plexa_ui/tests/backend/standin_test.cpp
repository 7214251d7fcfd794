// The backend link against the stand-in backend: the wire, the user commands, a backend that
// stalls, fails and restarts, database rotation and live data compared with NumPy.
#include "backend/zmq_client/session.hpp"
#include "backend/zmq_client/supervisor.hpp"
#include "backend/zmq_client/wire.hpp"
#include "peer.hpp"
#include "test_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace zc = plexa::backend::zmq_client;
using nlohmann::json;
using namespace std::chrono_literals;
using plexa::state::read_state;
using plexa::state::UiCommand;
using plexa::state::write_state;

namespace {

// The supervisor with real sessions and short time-outs, on its own thread.
class Link {
 public:
  Link() {
    auto [tx, rx] = plexa::state::channel<UiCommand>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    thread_ = std::thread([this] {
      auto ctx = std::make_shared<zmq::context_t>();
      zc::session::SessionConfig cfg;
      cfg.timeouts = {800, 1500};
      cfg.cancelled = [this] { return done_.load(); };
      zc::SupervisorHooks h;
      h.clock.now = [] { return std::chrono::steady_clock::now(); };
      h.clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
      h.run_session = [&] {
        ++sessions;
        zc::session::run_session(ctx, st, rx_, cfg);
      };
      h.reset_state = [&] { zc::session::reset_session_state(*write_state(st), plexa::state::Clock::now()); };
      h.shutdown = [this] { return done_.load(); };
      zc::supervise(h);
    });
  }
  ~Link() {
    done_ = true;
    tx_ = {};
    thread_.join();
  }
  void send(UiCommand c) { ASSERT_TRUE(tx_.send(std::move(c))); }
  bool connected() const { return read_state(st)->connection.is_connected; }

  plexa::state::StateHandle st = plexa::state::make_state();
  std::atomic<int> sessions{0};

 private:
  plexa::state::Sender<UiCommand> tx_;
  plexa::state::Receiver<UiCommand> rx_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::vector<json> of_command(const std::vector<json>& raw, const std::string& cmd) {
  std::vector<json> out;
  for (const auto& r : raw) {
    auto v = json::parse(r.get<std::string>(), nullptr, false);
    if (v.is_object() && v.value("command", "") == cmd) out.push_back(v);
  }
  return out;
}

std::size_t buffered(const plexa::state::StateHandle& st, const std::string& key) {
  auto g = read_state(st);
  auto it = g->live.signal_buffers.find(key);
  return it == g->live.signal_buffers.end() ? 0 : it->second.timestamps.size();
}

// Dumps the buffer and lets NumPy compare it with the database rows.
json compare_with_db(const plexa::state::StateHandle& st, const std::string& db, const std::string& key,
                     const std::filesystem::path& dir) {
  auto ts = dir / "ts.f64", sm = dir / "samples.f64";
  std::size_t n = 0;
  {
    auto g = read_state(st);
    const auto& b = g->live.signal_buffers.at(key);
    n = b.samples.size();
    std::ofstream t(ts, std::ios::binary), s(sm, std::ios::binary);
    for (double v : b.timestamps) t.write(reinterpret_cast<const char*>(&v), sizeof v);
    for (const auto& col : b.samples)
      for (double v : col) s.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  std::string out;
  int rc = peer::run({"/usr/bin/python3", peer::source_dir() + "/tests/peers/backend/compare_buffer.py", db, key,
                      std::to_string(n), ts.string(), sm.string()},
                     &out);
  auto v = json::parse(out, nullptr, false);
  if (v.is_discarded()) v = json{{"ok", false}, {"output", out}};
  v["rc"] = rc;
  return v;
}

// With the writer paused: waits until the buffer holds every database row, then returns that
// comparison (or the last one when it never does).
json caught_up(const plexa::state::StateHandle& st, const std::string& db, const std::string& key,
               const std::filesystem::path& dir) {
  json v;
  peer::wait_for(
      [&] {
        v = compare_with_db(st, db, key, dir);
        return v.value("ok", false) && v.contains("buffer") && v["buffer"] == v["db_rows_samples"];
      },
      std::chrono::seconds(20));
  return v;
}

constexpr const char* kDev = "SYNTH-0001";

}  // namespace

TEST(StandIn, FirstRequestOnTheWireAndConnectState) {
  peer::Backend be;
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s));
  auto reqs = be.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].get<std::string>(), zc::wire::schema_request());
  EXPECT_EQ(
      reqs[0].get<std::string>(),
      R"({"command":"commands","description":"get all possible commands","level":"info","message":"","source":"client"})");
  auto g = read_state(link.st);
  EXPECT_EQ(g->live_db_path, be.db());
  ASSERT_TRUE(g->command_schema);
  EXPECT_TRUE(g->command_schema->contains("get_runtime_context"));
  EXPECT_FALSE(g->connection.backend_offline_since);
}

TEST(StandIn, HeartbeatMirrorsTheBackend) {
  peer::Backend be;
  Link link;
  ASSERT_TRUE(peer::wait_for(
      [&] {
        auto g = read_state(link.st);
        return g->all_templates().size() == 5 && g->user_paths.log_dir && !g->plugins().empty() &&
               g->devices_info().contains(kDev) && g->bt_scan.active;
      },
      20s));
  // The first tick asks the scanner to start once; the runtime context goes out every tick.
  ASSERT_TRUE(peer::wait_for([&] { return of_command(be.requests(), "get_runtime_context").size() >= 3; }, 20s));
  EXPECT_EQ(of_command(be.requests(), "scan_bt").size(), 1u);
  auto templates = of_command(be.requests(), "get_templates");
  ASSERT_GE(templates.size(), 5u);
  std::vector<std::string> families;
  for (std::size_t i = 0; i < 5; ++i) families.push_back(templates[i]["device_type"]);
  EXPECT_EQ(families, (std::vector<std::string>{"Corvana", "random", "LSL", "File", "FileStream"}));
}

TEST(StandIn, EveryUserCommandRequest) {
  peer::Backend be;
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s));
  using P = plexa::state::ConnectMode;
  struct Case {
    UiCommand cmd;
    const char* command;
    const char* fields;  // what the request must hold (other template members as the backend gave them)
  } cases[] = {
      {UiCommand::ConnectDevice{"T1", "SYNTH-0002", "random", P::TestSignal, false}, "connect_device",
       R"({"template_name":"T1","port":"SYNTH-0002","device_type":"random","impedance_mode":false,"test_signal":true,"digital_input":false})"},
      {UiCommand::LaunchPlugin{"Neurofeedback", std::nullopt}, "launch_plugin",
       R"({"title":"Neurofeedback","device_id":""})"},
      {UiCommand::RefreshLslStreams{}, "get_lsl_streams", R"({"source":"client"})"},
      {UiCommand::AddMarker{"blink"}, "add_marker", R"({"text":"blink"})"},
      {UiCommand::UpdateTemplate{"T1", json{{"srate", 500}}}, "update_template",
       R"({"template_name":"T1","template":{"srate":500}})"},
      {UiCommand::CreateTemplate{json{{"template_name", "N"}}}, "create_template",
       R"({"template":{"template_name":"N"}})"},
      {UiCommand::DeleteTemplate{"N", std::nullopt}, "delete_template",
       R"({"template_name":"N","device_type":"Corvana"})"},
      {UiCommand::ConvertInfo{}, "convert_info", R"({"source":"client"})"},
      {UiCommand::ConvertStart{"/in", "/out", "*.db", true, true, {"a.db"}, "bdf", false, "rest", 50u}, "convert_start",
       R"({"input_dir":"/in","output_dir":"/out","pattern":"*.db","include_db":true,"include_bdf":true,"selected_files":["a.db"],"to_format":"bdf","synchronize_start_time":false,"bids_task":"rest","bids_line_freq":50})"},
      {UiCommand::ConvertStatus{}, "convert_status", R"({"source":"client"})"},
      {UiCommand::ConvertCancel{}, "convert_cancel", R"({"source":"client"})"},
      {UiCommand::FirmwareUpdate{"SYNTH-0001", "key1"}, "firmware_update", R"({"port":"SYNTH-0001","key":"key1"})"},
      {UiCommand::SetDebugMode{true}, "set_debug_mode", R"({"enabled":true})"},
      {UiCommand::StartRecording{"/rec", "3", "12", "rest", "x"}, "start_recording",
       R"({"dir":"/rec","session":3,"subject":12,"task":"rest","run":1})"},
      {UiCommand::StopRecording{}, "stop_recording", R"({"description":"stop recording"})"},
      {UiCommand::DisconnectDevice{"SYNTH-0002"}, "disconnect_device", R"({"port":"SYNTH-0002"})"},
  };
  static_assert(std::size(cases) == 16);
  for (const auto& c : cases) link.send(c.cmd);
  ASSERT_TRUE(peer::wait_for([&] { return !of_command(be.requests(), "disconnect_device").empty(); }, 30s));
  auto reqs = be.requests();
  for (const auto& c : cases) {
    auto got = of_command(reqs, c.command);
    ASSERT_FALSE(got.empty()) << c.command;
    const json& r = got.front();
    const json want = json::parse(c.fields);
    for (const auto& [k, v] : want.items()) EXPECT_EQ(r.value(k, json()), v) << c.command << "." << k;
    EXPECT_EQ(r["level"], "info") << c.command;  // template members go out unchanged
  }
  auto g = read_state(link.st);
  EXPECT_EQ(g->marker_device_port, "CorvanaPlexaMarkers");
  EXPECT_TRUE(g->debug_mode);
  EXPECT_EQ(g->lsl_streams().size(), 1u);
  EXPECT_EQ(g->convert_state.formats, (std::vector<std::string>{"fif", "bdf", "edf"}));
}

TEST(StandIn, BackendThatStopsAnsweringEndsTheSessionAndIsFoundAgain) {
  peer::Backend be;
  Link link;
  // After the first tick only the runtime context ends a session; stalled earlier, the template and
  // probe time-outs of that first tick come first.
  ASSERT_TRUE(peer::wait_for([&] { return read_state(link.st)->all_templates().size() == 5; }, 20s));
  be.control({{"stall", true}});
  ASSERT_TRUE(peer::wait_for([&] { return !link.connected(); }, 20s));
  {
    auto g = read_state(link.st);
    EXPECT_TRUE(g->connection.backend_offline_since);
    EXPECT_TRUE(g->live.signal_buffers.empty());
    EXPECT_FALSE(g->live_db_path);
  }
  be.control(json::object());
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s)) << "found again after the back-off";
  EXPECT_GE(link.sessions.load(), 2);
}

// Replies that parse as JSON text but hold numbers the JSON library cannot represent: each is read
// as an empty object with one warning, and the session carries on.
TEST(StandIn, UnreadableRepliesNeverEndTheSession) {
  peer::Backend be;
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return read_state(link.st)->all_templates().size() == 5; }, 20s));
  const std::size_t panics = test_log::captured() ? test_log::count("ZMQ session panicked") : 0;
  be.control({{"raw_replies",
               {{"get_runtime_context", R"({"command":"get_runtime_context","data":{"db_epoch":1e400}})"},
                {"get_plugins", R"({"data":[-1e999]})"}}}});
  const auto before = of_command(be.requests(), "get_runtime_context").size();
  ASSERT_TRUE(
      peer::wait_for([&] { return of_command(be.requests(), "get_runtime_context").size() >= before + 4; }, 30s));
  EXPECT_TRUE(link.connected());
  EXPECT_EQ(link.sessions.load(), 1) << "no session ended";
  if (test_log::captured()) {
    EXPECT_EQ(test_log::count("ZMQ session panicked"), panics) << test_log::text();
    // Once for the whole run, whichever test saw it first.
    EXPECT_EQ(test_log::count("backend reply for `get_runtime_context` was not valid JSON"), 1u) << test_log::text();
  }
}

TEST(StandIn, ErrorRepliesAndRestart) {
  peer::Backend be;
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s));
  be.control({{"errors", {{"add_marker", "no marker stream"}, {"update_template", "read-only template"}}}});
  link.send(UiCommand::AddMarker{"x"});
  ASSERT_TRUE(peer::wait_for([&] { return read_state(link.st)->ui_command_error.has_value(); }, 20s));
  EXPECT_EQ(read_state(link.st)->ui_command_error, "Add marker failed: no marker stream");
  link.send(UiCommand::UpdateTemplate{"T", json::object()});
  ASSERT_TRUE(peer::wait_for(
      [&] { return read_state(link.st)->ui_command_error == "Update template failed: read-only template"; }, 20s));
  be.control(json::object());

  auto old_db = be.db();
  ASSERT_TRUE(peer::wait_for([&] { return buffered(link.st, kDev) > 0; }, 20s));
  // Dies: the session ends and the shared state is reset.
  int port = be.port();
  be.stop();
  ASSERT_TRUE(peer::wait_for([&] { return !link.connected(); }, 20s));
  EXPECT_EQ(buffered(link.st, kDev), 0u);
  // Comes back on the same port with a new database.
  be.start(port);
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s));
  ASSERT_TRUE(peer::wait_for([&] { return buffered(link.st, kDev) > 0; }, 20s));
  EXPECT_NE(read_state(link.st)->live_db_path, old_db);
  EXPECT_EQ(read_state(link.st)->live_db_path, be.db());
}

// What the Record view tells the user: a refused start in the backend's words, and a recording whose
// folder is removed while the backend records into it. Each answer is counted, and the heartbeat
// marks when it has read the recording state after it.
TEST(StandIn, RefusedStartAndVanishedRecordingReachTheState) {
  peer::Backend be;
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s));
  auto outcome = [&] { return read_state(link.st)->recording_outcome; };
  const auto root = be.dir() / "rec";

  using plexa::state::CommandPhase;
  auto phase = [&](bool start) {
    auto o = outcome();
    return o.last && o.last->start == start ? std::optional(o.last->outcome.phase) : std::nullopt;
  };
  be.control({{"errors", {{"start_recording", "[Errno 36] File name too long"}}}});
  link.send(UiCommand::StartRecording{root.string(), "1", "1", "rest", "1"});
  ASSERT_TRUE(peer::wait_for([&] { return phase(true) == CommandPhase::Refused; }, 20s));
  EXPECT_EQ(outcome().last->outcome.words, "[Errno 36] File name too long");
  EXPECT_FALSE(read_state(link.st)->is_recording);

  be.control(json::object());
  link.send(UiCommand::StartRecording{root.string(), "1", "1", "rest", "1"});
  ASSERT_TRUE(peer::wait_for([&] { return phase(true) == CommandPhase::Confirmed; }, 20s));
  std::string file;
  {
    auto g = read_state(link.st);
    ASSERT_TRUE(g->is_recording);
    file = g->recording_file;
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  // The reading that reported the recording has seen its file too; now the folder goes.
  EXPECT_FALSE(outcome().file_lost);
  std::filesystem::remove_all(root / "sub-001");
  ASSERT_TRUE(peer::wait_for([&] { return outcome().file_lost.has_value(); }, 20s));
  EXPECT_EQ(outcome().file_lost, std::make_pair(file, std::string("No such file or directory")));
  EXPECT_TRUE(read_state(link.st)->is_recording);  // the backend still says so
  // Kept once the recording ends, so the form can still say it; a successful start clears it.
  link.send(UiCommand::StopRecording{});
  ASSERT_TRUE(peer::wait_for(
      [&] { return phase(false) == CommandPhase::Confirmed && !read_state(link.st)->is_recording; }, 20s));
  EXPECT_TRUE(outcome().file_lost);
  EXPECT_FALSE(outcome().interrupted);
  link.send(UiCommand::StartRecording{root.string(), "1", "1", "rest", "2"});
  ASSERT_TRUE(peer::wait_for([&] { return phase(true) == CommandPhase::Confirmed; }, 20s));
  EXPECT_FALSE(outcome().file_lost);
}

TEST(StandIn, LiveWriterRowsAllReachTheBuffer) {
  peer::Backend be({"--channels", "8", "--srate", "250", "--chunk", "10"});
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return buffered(link.st, kDev) >= 750; }, 30s));
  be.control({{"paused", true}});
  auto v = caught_up(link.st, be.db(), kDev, be.dir());
  EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["buffer"], v["db_rows_samples"]) << "every row arrived: " << v.dump();
  {
    auto g = read_state(link.st);
    const auto& b = g->live.signal_buffers.at(kDev);
    EXPECT_EQ(b.sampling_rate, 250.0);
    EXPECT_EQ(b.channel_names->at(0), "Fp1");
    EXPECT_EQ(b.total_samples, b.timestamps.size());
    EXPECT_TRUE(g->live.stream_metadata.contains(kDev));
    EXPECT_FALSE(g->live.db_poller_error);
  }
  // File review: the poller must not write into the reviewed buffers (no live `devices` are
  // announced, which would end the review).
  be.control({{"paused", true}, {"runtime_extra", {{"devices", json::array()}}}});
  // A reply sent before the control still names the devices: the review starts once one sent after
  // it has been taken in (the next request goes out only then).
  const auto asked = of_command(be.requests(), "get_runtime_context").size();
  ASSERT_TRUE(
      peer::wait_for([&] { return of_command(be.requests(), "get_runtime_context").size() >= asked + 2; }, 30s));
  {
    auto g = write_state(link.st);
    g->viewer_source_mode = plexa::state::ViewerSourceMode::file("/rec.db", {}, 1);
    g->live.signal_buffers.clear();
  }
  be.control({{"runtime_extra", {{"devices", json::array()}}}});
  // Rows keep coming and the backend answers tick after tick while the review lasts.
  const auto ticks = of_command(be.requests(), "get_runtime_context").size();
  ASSERT_TRUE(
      peer::wait_for([&] { return of_command(be.requests(), "get_runtime_context").size() >= ticks + 3; }, 30s));
  EXPECT_EQ(buffered(link.st, kDev), 0u);
  EXPECT_FALSE(read_state(link.st)->viewer_source_mode.is_live());
}

TEST(StandIn, RotationToANewDatabaseLosesAndRepeatsNothing) {
  peer::Backend be({"--chunk", "5"});
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return buffered(link.st, kDev) >= 100; }, 30s));
  auto old_db = be.db();
  link.send(UiCommand::StartRecording{"/rec", "1", "1", "", "1"});
  ASSERT_TRUE(peer::wait_for([&] { return read_state(link.st)->live_db_path != old_db; }, 20s));
  auto new_db = *read_state(link.st)->live_db_path;
  EXPECT_EQ(new_db, be.db());
  ASSERT_TRUE(peer::wait_for([&] { return buffered(link.st, kDev) >= 200; }, 20s));
  be.control({{"paused", true}});
  auto now = caught_up(link.st, new_db, kDev, be.dir());
  EXPECT_TRUE(now["ok"].get<bool>()) << now.dump();
  EXPECT_EQ(now["buffer"], now["db_rows_samples"]) << now.dump();
  // The new database starts right after the old one ends: one sample period apart.
  std::string out;
  ASSERT_EQ(
      peer::run({"/usr/bin/python3", "-c",
                 "import sqlite3,io,numpy as np,sys\n"
                 "def edge(p,o):\n"
                 " c=sqlite3.connect(p)\n"
                 " r=c.execute('SELECT time FROM \"data_SYNTH-0001\" ORDER BY local_clock '+o+' LIMIT 1').fetchone()\n"
                 " a=np.load(io.BytesIO(r[0])); return a[-1] if o=='DESC' else a[0]\n"
                 "print(round((edge(sys.argv[2],'ASC')-edge(sys.argv[1],'DESC'))*250,6))",
                 old_db, new_db},
                &out),
      0);
  EXPECT_NEAR(std::stod(out), 1.0, 1e-3);  // time stamps near 1.8e9 s carry ~1e-7 s of rounding
  auto g = read_state(link.st);
  EXPECT_EQ(g->live.signal_buffers.at(kDev).timestamps.front(), now["first_ts"].get<double>()) << "no old sample kept";
}

TEST(StandIn, RowThatNeverDecodesIsSteppedPast) {
  peer::Backend be;
  be.control({{"bad_rows", 1}});
  Link link;
  // The error stands for one poll only (the next steps past the row), so a busy test thread can
  // miss it in the state; the log keeps it.
  std::string surfaced;
  ASSERT_TRUE(peer::wait_for(
      [&] {
        if (auto e = read_state(link.st)->live.db_poller_error)
          surfaced = *e;
        else if (test_log::captured() && test_log::count("DB poller failed to read samples") > 0)
          surfaced = test_log::text();
        return !surfaced.empty();
      },
      20s));
  EXPECT_NE(surfaced.find("failed to read samples"), std::string::npos);
  ASSERT_TRUE(
      peer::wait_for([&] { return !read_state(link.st)->live.db_poller_error && buffered(link.st, kDev) > 200; }, 20s));
  be.control({{"bad_rows", 1}, {"paused", true}});
  auto v = caught_up(link.st, be.db(), kDev, be.dir());
  EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["skipped_rows"], 1);
  EXPECT_EQ(v["buffer"], v["db_rows_samples"]) << v.dump();
}

TEST(StandIn, MarkersReachTheTimeline) {
  peer::Backend be;
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s));
  for (const char* m : {"eyes closed", "eyes open", "blink"}) link.send(UiCommand::AddMarker{m});
  ASSERT_TRUE(peer::wait_for([&] { return read_state(link.st)->live.markers.timeline.size() == 3; }, 20s));
  auto g = read_state(link.st);
  EXPECT_EQ(g->live.markers.timeline[0].text, "eyes closed");
  EXPECT_EQ(g->live.markers.timeline[2].text, "blink");
  EXPECT_EQ(g->live.markers.window_events.size(), 3u);
  EXPECT_EQ(g->live.markers.timeline_db_path, be.db());
  EXPECT_FALSE(g->live.signal_buffers.contains("CorvanaPlexaMarkers")) << "marker streams deliver no samples";
}

TEST(StandIn, ProbesMissingFromTheSchema) {
  peer::Backend be({"--omit", "get_plugins", "--omit", "scan_bt", "--omit", "get_runtime_context"});
  Link link;
  ASSERT_TRUE(peer::wait_for([&] { return link.connected(); }, 20s));
  ASSERT_TRUE(peer::wait_for(
      [&] {
        int nulls = 0;
        for (const auto& r : be.requests()) nulls += r.get<std::string>() == "null";
        return nulls >= 3;
      },
      20s))
      << "a schema without get_runtime_context sends null every tick";
  EXPECT_TRUE(of_command(be.requests(), "get_plugins").empty());
  EXPECT_TRUE(of_command(be.requests(), "scan_bt").empty());
  EXPECT_TRUE(link.connected());
}

TEST(StandIn, ErrorsOfDifferentSourcesAreKeptApart) {
  peer::Backend be;
  be.control({{"bad_rows_always", true}});
  Link link;
  auto error = [&] { return read_state(link.st)->live.db_poller_error.value_or(""); };
  ASSERT_TRUE(peer::wait_for([&] { return error().find("failed to read samples") != std::string::npos; }, 20s));
  link.send(UiCommand::AddMarker{"m"});
  be.control({{"bad_rows_always", true}, {"bad_marker_rows", 1}});
  ASSERT_TRUE(peer::wait_for([&] { return error().find("failed to read markers") != std::string::npos; }, 20s));
  // The device reads cleanly again: its recovery must not hide the marker failure.
  be.control({{"bad_marker_rows", 1}});
  auto before = buffered(link.st, kDev);
  ASSERT_TRUE(peer::wait_for([&] { return buffered(link.st, kDev) > before + 50; }, 20s));
  // Another clean round after the one that recovered.
  const auto recovered = buffered(link.st, kDev);
  ASSERT_TRUE(peer::wait_for([&] { return buffered(link.st, kDev) > recovered; }, 20s));
  EXPECT_NE(error().find("failed to read markers"), std::string::npos) << error();
}
