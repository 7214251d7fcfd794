// The runtime-context step against a scripted link: rotation, file review, connects, disconnects,
// markers, firmware and scan bookkeeping.
#include "backend/zmq_client/heartbeat.hpp"
#include "fake_link.hpp"
#include "logging/log.hpp"
#include "logging/peer_text.hpp"
#include "test_log.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace zc = plexa::backend::zmq_client;
namespace hb = zc::heartbeat;
using nlohmann::json;
using namespace std::chrono_literals;
using plexa::state::read_state;
using plexa::state::write_state;

namespace {
// Feeds literal JSON contexts to the runtime-context step, one call of `run` per heartbeat tick,
// and checks what it leaves in the shared state, in the heartbeat's own bookkeeping and on the
// scripted link. Both `st` and `h` carry over from tick to tick, so the order of the calls within
// a test is part of what it checks. Time limits are reached by setting start times in the past,
// not by waiting. Guards that are followed by another tick are kept in a block or a single
// statement, so they are released before the step uses the state.
struct RuntimeContext : ::testing::Test {
  plexa::state::StateHandle st = plexa::state::make_state();
  FakeLink link;
  json schema = json{{"disconnect_device", {{"command", "disconnect_device"}}},
                     {"connect_device", {{"command", "connect_device"}}}};
  hb::HeartbeatState h;
  RuntimeContext() {
    // Starting at 1 makes the first rotation show as 2. The preset path gives an epoch change a
    // database to rotate to when the context names none.
    h.generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    h.db_path = "/db1";
  }
  void run(const char* ctx) { hb::handle_runtime_context(st, link, schema, json::parse(ctx), h); }
};
}  // namespace

TEST_F(RuntimeContext, FirstEpochOnlyRecordedLaterEpochRotates) {
  // `operator[]` creates an empty entry; whether it is still there tells if a rotation cleared the
  // buffers.
  write_state(st)->live.signal_buffers["x"];
  run(R"({"db_epoch": 4})");
  EXPECT_EQ(h.generation->load(), 1u);
  EXPECT_EQ(read_state(st)->live.signal_buffers.size(), 1u);
  run(R"({"db_epoch": 5})");
  EXPECT_EQ(h.generation->load(), 2u);
  EXPECT_EQ(h.gen, 2u);
  EXPECT_TRUE(read_state(st)->live.signal_buffers.empty());
  EXPECT_EQ(read_state(st)->live_db_path, "/db1") << "same path, next generation";
  // A string, a negative and a fractional epoch are each ignored, so none of them counts as a
  // change from 5.
  for (const char* ignored : {R"({"db_epoch": "6"})", R"({"db_epoch": -1})", R"({"db_epoch": 6.5})"}) run(ignored);
  EXPECT_EQ(h.generation->load(), 2u);
  // The epoch stays at 5, so the new path alone causes this rotation.
  run(R"({"current_save_file": "/db2", "db_epoch": 5})");
  EXPECT_EQ(h.generation->load(), 3u);
  EXPECT_EQ(h.db_path, "/db2");
  EXPECT_EQ(read_state(st)->live_db_path, "/db2");
}

TEST_F(RuntimeContext, RotationWithoutAnyPathDoesNothing) {
  h.db_path.clear();
  run(R"({"db_epoch": 1})");
  run(R"({"db_epoch": 2})");
  EXPECT_EQ(h.generation->load(), 1u);
  // The epoch is still taken in, although there was no path to rotate to.
  EXPECT_EQ(h.epoch, 2u);
}

TEST_F(RuntimeContext, LiveDevicesEndFileReview) {
  {
    auto g = write_state(st);
    g->viewer_source_mode = plexa::state::ViewerSourceMode::file("/rec.db", {"a"}, 3);
    g->live.signal_buffers["a"];
    g->marker_device_port = "M";
  }
  // An empty device list announces nothing live, so the review goes on.
  run(R"({"devices": []})");
  EXPECT_FALSE(read_state(st)->viewer_source_mode.is_live());
  // One usable name is enough to end the review; the number beside it does no harm.
  run(R"({"devices": ["P1", 3]})");
  auto g = read_state(st);
  EXPECT_TRUE(g->viewer_source_mode.is_live());
  EXPECT_EQ(g->viewer_notice, "Live device connected — exited file review mode.");
  EXPECT_TRUE(g->live.signal_buffers.empty());
  EXPECT_FALSE(g->marker_device_port);
}

TEST_F(RuntimeContext, WarningsRememberedWhileReported) {
  run(R"({"warnings": ["low disk", 3]})");
  // The entry that is not a string is dropped.
  EXPECT_EQ(h.warned, (std::set<std::string>{"low disk"}));
  // A context without `warnings` counts as reporting none, which empties the set.
  run(R"({})");
  EXPECT_TRUE(h.warned.empty());
}

TEST_F(RuntimeContext, AFloodOfNewWarningsLeavesAFewLinesAndACount) {
  auto flood = [](int from, int n) {
    json w = json::array();
    for (int i = from; i < from + n; ++i) w.push_back("flood warning " + std::to_string(i));
    return json{{"warnings", w}}.dump();
  };
  // The log is shared with other tests, so only the growth since this point is compared.
  std::size_t before = test_log::count("HEARTBEAT backend warning: flood warning");
  run(flood(0, 5000).c_str());
  // Numbers 5000 to 9999 do not overlap the first tick's, so every warning is new again.
  run(flood(5000, 5000).c_str());
  if (!test_log::captured()) GTEST_SKIP() << "log not captured";
  // The limit is not renewed by the second tick: 20 lines plus the counts 4980 and 5000 make up
  // all 10000 warnings.
  EXPECT_EQ(test_log::count("HEARTBEAT backend warning: flood warning") - before, 20u);
  EXPECT_EQ(test_log::count("HEARTBEAT: 4980 more backend warnings not logged"), 1u) << "one count per tick";
  EXPECT_EQ(test_log::count("HEARTBEAT: 5000 more backend warnings not logged"), 1u);
  // The set holds the latest tick's 5000, not the 10000 seen in total.
  EXPECT_EQ(h.warned.size(), 5000u) << "every reported warning stays remembered";
}

// A peer's text is capped in its log line: a 10 MB warning is one short line saying how much was cut,
// cut where a UTF-8 sequence begins.
TEST_F(RuntimeContext, AHugeWarningGivesOneCappedLine) {
  const std::string head = "huge warning ";
  std::string text = head + "x!";  // an odd start: the two-byte letters then straddle the cut
  while (text.size() < 10'000'000) text += "\u00e9";
  run(json{{"warnings", {text}}}.dump().c_str());
  if (!test_log::captured()) GTEST_SKIP() << "log not captured";
  const std::string log = test_log::text();
  const auto at = log.find("HEARTBEAT backend warning: " + head);
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  // The prefix is 15 bytes, so letters start at offsets 15, 17 and on to 4095. The one at 4095
  // also needs byte 4096, which lies past the cap, so the cut moves back to 4095.
  const std::size_t kept = plexa::logging::kMaxPeerTextBytes - 1;  // 4096 would split a letter
  // The text ends up 10,000,001 bytes long, so the line reports 9,995,906 bytes cut.
  EXPECT_EQ(line, "HEARTBEAT backend warning: " + text.substr(0, kept) + "\u2026 [" +
                      std::to_string(text.size() - kept) + " more bytes cut]");
  EXPECT_EQ(test_log::count("HEARTBEAT backend warning: " + head), 1u);
}

TEST_F(RuntimeContext, PendingConnectLifecycle) {
  write_state(st)->connection.begin_pending("P1");
  write_state(st)->connection.pending_since = plexa::state::Clock::now();
  run(R"({"pending_connections": ["P1"]})");
  EXPECT_TRUE(read_state(st)->connection.server_acknowledged);
  // Once acknowledged, a port that leaves the list is reported as lost at once, without waiting
  // for the time-out.
  run(R"({"pending_connections": []})");
  {
    auto g = read_state(st);
    EXPECT_FALSE(g->connection.pending_connection);
    EXPECT_EQ(g->connection.connection_error, std::make_pair(std::string("P1"), std::string("connection_lost")));
  }
  write_state(st)->connection.begin_pending("P2");
  // P2 was never listed by the backend, so its age decides and the error is a time-out.
  write_state(st)->connection.pending_since = plexa::state::Clock::now() - 21s;
  run(R"({})");
  EXPECT_EQ(read_state(st)->connection.connection_error->second, "timeout");
  // Confirmed when listed under another key by source_port.
  write_state(st)->connection.begin_pending("P3");
  run(R"({"devices_info": {"K": {"source_port": "P3"}}})");
  EXPECT_FALSE(read_state(st)->connection.pending_connection);
  // The time-out left by P2 is gone as well.
  EXPECT_FALSE(read_state(st)->connection.connection_error);
  // Backend connection error names the port.
  write_state(st)->connection.begin_pending("P4");
  run(R"({"connection_errors": {"P4": "pairing failed"}})");
  EXPECT_EQ(read_state(st)->connection.connection_error->second, "pairing failed");
}

TEST_F(RuntimeContext, QueuedConnectWaitsForStoppingPortThenTimesOut) {
  plexa::state::QueuedConnect q{
      "T", "P1", "Corvana", plexa::state::Clock::now(), plexa::state::ConnectMode::TestSignal, false};
  write_state(st)->connection.begin_queued_connect(q);
  // The port is still stopping, so the connect stays queued and nothing is sent.
  run(R"({"stopping_devices": ["P1"]})");
  EXPECT_TRUE(read_state(st)->connection.queued_connect);
  EXPECT_TRUE(link.sent.empty());
  run(R"({"stopping_devices": []})");
  ASSERT_EQ(link.sent.size(), 1u);
  // Comparing parsed JSON keeps the order of the keys out of the test.
  EXPECT_EQ(json::parse(link.sent[0]),
            json::parse(R"({"command":"connect_device","template_name":"T","device_type":"Corvana","port":"P1",
                            "impedance_mode":false,"test_signal":true,"digital_input":false})"));
  EXPECT_EQ(read_state(st)->connection.pending_connection, "P1");
  // With P1 still stopping the request cannot go out, so its 16 seconds in the queue end it, under
  // a different error than a pending connect gets.
  q.queued_at = plexa::state::Clock::now() - 16s;
  write_state(st)->connection.begin_queued_connect(q);
  run(R"({"stopping_devices": ["P1"]})");
  EXPECT_EQ(read_state(st)->connection.connection_error->second, "connect_queue_timeout");
}

TEST_F(RuntimeContext, OrphanMarkerIsDisconnectedOnce) {
  // A is listed but not connected, which leaves the marker device without a connected partner.
  const char* ctx = R"({"devices_info": {"A": {"is_connected": false}, "CorvanaPlexaMarkers": {}}})";
  run(ctx);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(json::parse(link.sent[0])["port"], "CorvanaPlexaMarkers");
  run(ctx);
  EXPECT_EQ(link.sent.size(), 1u) << "in flight: not sent again";
  // A failed request clears the mark so a later tick retries.
  auto st2 = plexa::state::make_state();
  FakeLink fail;
  // An empty optional plays the request that got no reply.
  fail.answer = [](const std::string&) { return std::optional<std::string>(); };
  hb::handle_runtime_context(st2, fail, schema, json::parse(ctx), h);
  EXPECT_TRUE(read_state(st2)->connection.disconnecting.empty());
  hb::handle_runtime_context(st2, fail, schema, json::parse(ctx), h);
  // The link records failed requests too, so two entries mean the second tick tried again.
  EXPECT_EQ(fail.sent.size(), 2u);
}

TEST_F(RuntimeContext, DisconnectsConfirmedOrExpired) {
  {
    auto g = write_state(st);
    g->connection.disconnecting = {"gone", "still", "old"};
    // One case each: "gone" is no longer listed and so confirmed, "still" is listed but recent,
    // "old" is listed but has waited 9 seconds and is given up.
    g->connection.disconnect_started = {{"gone", plexa::state::Clock::now()},
                                        {"still", plexa::state::Clock::now()},
                                        {"old", plexa::state::Clock::now() - 9s}};
  }
  run(R"({"devices": ["still", "old"]})");
  auto g = read_state(st);
  EXPECT_EQ(g->connection.disconnecting, (std::set<std::string>{"still"}));
  // The start times are erased together with the names.
  EXPECT_EQ(g->connection.disconnect_started.size(), 1u);
}

TEST_F(RuntimeContext, FirmwareAvailabilityProgressAndSkip) {
  {
    auto g = write_state(st);
    // The target named ORVEN applies to the ORVEN_V2 variant. A has 2.0.0 and is offered 2.0.1; B
    // already has it and gets no entry.
    g->firmware_state.set_targets({{"ORVEN", "2.0.1"}});
  }
  run(R"({"devices_info": {
      "A": {"device_model_variant": "ORVEN_V2", "device_firmware_str": "2.0.0", "source_port": "sa"},
      "B": {"device_model_variant": "ORVEN_V2", "device_firmware_str": "2.0.1"}},
    "firmware_progress": {"A": 250, "B": 99.5}})");
  {
    auto g = read_state(st);
    ASSERT_EQ(g->firmware_state.available.size(), 1u);
    EXPECT_EQ(g->firmware_state.available.at("A").latest_version, "2.0.1");
    EXPECT_EQ(g->firmware_state.available.at("A").source_port, "sa");
    // 250 is held to 100, and B's 99.5 leaves no entry.
    EXPECT_EQ(g->firmware_state.progress, (std::map<std::string, std::uint8_t>{{"A", 100}}));
  }
  // Nothing new: the step is skipped, so a hand-made entry survives.
  write_state(st)->firmware_state.errors["Z"] = "kept";
  // The devices are the same as before; the missing progress does not make the step run again.
  run(R"({"devices_info": {
      "A": {"device_model_variant": "ORVEN_V2", "device_firmware_str": "2.0.0", "source_port": "sa"},
      "B": {"device_model_variant": "ORVEN_V2", "device_firmware_str": "2.0.1"}}})");
  EXPECT_EQ(read_state(st)->firmware_state.errors.count("Z"), 1u);
}

TEST_F(RuntimeContext, BtScanRequestEndsWhenScanningOrAfterTenSeconds) {
  write_state(st)->bt_scan.scan_requested = true;
  h.bt_scan_requested_at = plexa::state::Clock::now();
  run(R"({"bt_scan": {"devices": [{"name": "x", "last_seen": 2}], "active": true, "scanning": false, "error": "radio off"}})");
  {
    auto g = read_state(st);
    // `active` is not `scanning`: neither it nor the error ends a request that was only just made.
    EXPECT_TRUE(g->bt_scan.scan_requested);
    EXPECT_EQ(g->bt_scan.error, "radio off");
    EXPECT_EQ(g->bt_scan.devices.size(), 1u);
  }
  // 11 seconds is past the limit, so the request ends although no scan was reported.
  h.bt_scan_requested_at = plexa::state::Clock::now() - 11s;
  run(R"({"bt_scan": {"scanning": false}})");
  EXPECT_FALSE(read_state(st)->bt_scan.scan_requested);
  EXPECT_FALSE(h.bt_scan_requested_at);
}

namespace {

TEST(LogText, BytesThatAreNotUtf8AreEscapedSoTheLogStaysText) {
  if (!test_log::captured()) GTEST_SKIP() << "log not captured";
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so both must be escaped.
  plexa::logging::warn("plexa_ui::backend", "unreadable file name: {}", std::string_view("rec\xff\xfe.db"));
  // Each bad byte becomes four plain characters, a backslash, an x and two hex digits; the text
  // around them is unchanged.
  EXPECT_EQ(test_log::count("unreadable file name: rec\\xff\\xfe.db"), 1u) << test_log::text();
  // This checks the captured log as a whole, not just the line written here.
  EXPECT_TRUE(plexa::util::valid_utf8(test_log::text()));
}

}  // namespace
