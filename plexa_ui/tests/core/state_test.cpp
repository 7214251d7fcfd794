/*
 * Checks the shared application state and what surrounds it: time-left texts, revision counters,
 * typed records built from raw JSON, connection bookkeeping, channels between threads, lock
 * recovery and repaint scheduling. The state tests store a value, read back the derived records
 * and then the revision, which must move when content changes and stay put when equal content is
 * stored again. The lock and channel tests use exceptions and real threads, so the order of joins,
 * moves and scopes in them is part of what is tested. The repaint tests count wake-ups through a
 * callback instead of opening a window.
 */
#include "state/repaint.hpp"
#include "state/state.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

namespace plexa::state {
namespace {

using nlohmann::json;

// Which unit is used depends on the unrounded seconds: 89.5 rounds to 90 yet stays in seconds,
// while exactly 90 is already shown as minutes.
TEST(HumanizeEta, Table) {
  struct Case {
    double secs;
    const char* text;
  };
  // Halves round up: 90 s is 1.5 min and gives 2, and 5430 s is 90.5 min, giving 91, so 1 h 31
  // min. 7170 s is 119.5 min, which rounds to 120 before the hours are split off, so the zero
  // minutes vanish. Hours are not folded into days, and negative or NaN input counts as zero.
  const Case cases[] = {{0, "~0 s left"},
                        {89.4, "~89 s left"},
                        {89.5, "~90 s left"},
                        {90, "~2 min left"},
                        {3599, "~60 min left"},
                        {3600, "~1 h left"},
                        {5430, "~1 h 31 min left"},
                        {-5, "~0 s left"},
                        {NAN, "~0 s left"},
                        {7170, "~2 h left"},
                        {86400 + 60, "~24 h 1 min left"}};
  for (const auto& c : cases) EXPECT_EQ(humanize_eta(c.secs), c.text) << c.secs;
}

// A new state already counts as offline, with a start time for it, and its blog list is an empty
// list behind a non-null pointer, so a reader can dereference it before anything has loaded.
TEST(AppStateTest, StartValues) {
  AppState st;
  EXPECT_TRUE(st.devices_info().is_null());
  ASSERT_TRUE(st.blog_posts);
  EXPECT_TRUE(st.blog_posts->empty());
  EXPECT_TRUE(st.connection.backend_offline_since.has_value());
  EXPECT_FALSE(st.connection.is_connected);
  EXPECT_TRUE(st.viewer_source_mode.is_live());
  EXPECT_FALSE(st.repaint_ctx.has_value());
}

// The revision tells readers when to rebuild, so it must follow the content and not the number of
// stores.
TEST(AppStateTest, TemplatesCompareByContent) {
  AppState st;
  st.set_all_templates({{"a", json{{"x", 1}, {"y", 2}}}, {"b", json::array({1, 2})}});
  EXPECT_EQ(st.templates_rev(), 1u);
  // Same content, members given in another order.
  std::map<std::string, json> same;
  // Neither the insertion order of the map nor the member order in the parsed text may count,
  // because both containers keep their keys sorted.
  same["b"] = json::array({1, 2});
  same["a"] = json::parse(R"({"y":2,"x":1})");
  st.set_all_templates(same);
  EXPECT_EQ(st.templates_rev(), 1u);
  // A change deep inside one template is enough to move the revision.
  same["a"]["y"] = 3;
  st.set_all_templates(same);
  EXPECT_EQ(st.templates_rev(), 2u);
  EXPECT_EQ(st.all_templates().at("a")["y"], 3);
}

// The second store is parsed separately, so it is equal in value but a different object. An empty
// object still differs from the one stored before it and counts as a change.
TEST(AppStateTest, DevicesInfoRevisionOnlyOnChange) {
  AppState st;
  st.set_devices_info(json::parse(R"({"p1":{"name":"x"}})"));
  st.set_devices_info(json::parse(R"({"p1":{"name":"x"}})"));
  EXPECT_EQ(st.devices_info_rev(), 1u);
  st.set_devices_info(json::object());
  EXPECT_EQ(st.devices_info_rev(), 2u);
}

// The typed records follow every store of the raw values, so no reader sees the two disagree.
TEST(AppStateTest, TypedRecordsFollowEveryStore) {
  AppState st;
  // JSON objects keep their keys sorted, so the records come out as amp, gone, lsl, odd, whatever
  // the order written here. The indexes below rely on that.
  st.set_devices_info(json::parse(R"({
    "amp": {"name": "CV Orven 7", "is_connected": true, "battery_level": 41.5, "test_signal": true,
            "channels_unit": ["uV", "kOhm"], "source_template_name": "sleep",
            "source_template_json": "{\"active\": [true, false, true]}",
            "metadata_missing": {"required": ["cap"], "recommended": []}},
    "gone": {"is_connected": false, "source_port": "Corvana-1"},
    "odd": 7,
    "lsl": {"device_type": "LSL", "type": "EEG", "channels_count": 4, "srate": 128}})"));
  const auto& d = st.device_records();
  EXPECT_EQ(d.count, 4u);
  ASSERT_EQ(d.devices.size(), 4u);
  const auto& amp = d.devices[0];
  EXPECT_EQ(amp.port, "amp");
  EXPECT_TRUE(amp.listed && amp.test_signal && amp.impedance && amp.family);
  EXPECT_EQ(amp.battery_level, 41.5);
  EXPECT_EQ(amp.source_template_name, "sleep");
  // The template arrives as JSON text inside a string, and only the true entries of its active
  // list count: two of three.
  EXPECT_EQ(amp.source_template_channels, 2u);
  ASSERT_TRUE(amp.metadata_missing);
  EXPECT_EQ(amp.metadata_missing->first, std::vector<std::string>{"cap"});
  EXPECT_EQ(amp.raw, st.devices_info()["amp"]);
  // A disconnected device keeps its record and still adds to the count, but it is not listed.
  EXPECT_FALSE(d.devices[1].listed);
  EXPECT_TRUE(d.devices[1].family);
  ASSERT_TRUE(d.devices[2].lsl);
  EXPECT_EQ(d.devices[2].lsl->kind, "EEG");
  EXPECT_EQ(d.devices[2].lsl->count, 4u);
  EXPECT_EQ(d.devices[2].lsl->srate, 128.0);
  // A value that is not an object gets a record too, marked as such, so the count matches the raw
  // map.
  EXPECT_FALSE(d.devices[3].is_object);
  EXPECT_TRUE(d.devices[3].listed);
  EXPECT_EQ(d.devices[3].template_text, "active");
  // Anything but an object at the top level leaves no records behind from the previous store.
  st.set_devices_info(json::array());
  EXPECT_TRUE(st.device_records().devices.empty());
  EXPECT_EQ(st.device_records().count, 0u);

  // The three templates cover a full entry, one for another device whose template is a number and
  // so yields no model, and one that is plain text and still gets a record.
  st.set_all_templates({{"c", json{{"device", "Corvana"}, {"template", "orven"}, {"channels", {"Fz", "Cz"}}}},
                        {"g", json{{"device", "random"}, {"port", "p"}, {"template", 3}}},
                        {"x", json("text")}});
  ASSERT_EQ(st.template_records().size(), 3u);
  EXPECT_EQ(st.template_records().at("c").corvana_model, "orven");
  EXPECT_EQ(st.template_records().at("c").channel_count, 2u);
  EXPECT_EQ(st.template_records().at("g").corvana_model, std::nullopt);
  EXPECT_EQ(st.template_records().at("g").port, "p");
  EXPECT_FALSE(st.template_records().at("x").is_object);

  // The raw list keeps both streams, but one without a uid gets no record, so the two sizes may
  // differ.
  st.set_lsl_streams({json{{"name", "EEG"}, {"uid", "u"}, {"srate", 250}}, json{{"name", "no uid"}}});
  EXPECT_EQ(st.lsl_streams().size(), 2u);
  ASSERT_EQ(st.lsl_stream_records().size(), 1u);
  EXPECT_EQ(st.lsl_stream_records()[0].uid, "u");
  EXPECT_EQ(st.lsl_stream_records()[0].srate, 250.0);
  st.set_lsl_streams({});
  EXPECT_TRUE(st.lsl_stream_records().empty());

  using records::PluginRecord;
  // Only the last three of these seven become records. The others fall out for being a number,
  // having a title of nothing but an em space, a category that is not text, or no title. Trimming
  // covers Unicode spaces, as the no-break space after Viewer shows.
  const std::vector<json> plugins = {json(1),
                                     json{{"title", "\u2003"}, {"category", "x"}},
                                     json{{"title", "A"}, {"category", 2}},
                                     json{{"category", "x"}},
                                     json{{"title", " Viewer\u00a0"},
                                          {"category", " Visualization "},
                                          {"description", " Traces "},
                                          {"path", " /opt/apps/viewer/ "}},
                                     json{{"title", "Blank"}, {"category", "x"}, {"description", "  "}},
                                     json{{"title", "Odd"}, {"category", "x"}, {"description", 5}, {"path", 3}}};
  st.set_plugins(plugins);
  EXPECT_EQ(st.plugins_rev(), 1u);
  EXPECT_EQ(st.plugins().size(), 7u);  // the raw list, odd elements included
  // A blank description becomes an empty string while one of the wrong type becomes none; a path
  // that is missing or of the wrong type is simply empty.
  EXPECT_EQ(st.plugin_records(), (std::vector<PluginRecord>{{"Viewer", "Visualization", "Traces", "/opt/apps/viewer/"},
                                                            {"Blank", "x", "", ""},
                                                            {"Odd", "x", std::nullopt, ""}}));
  // The round trip through text builds new values with the same content, so the revision must
  // stay.
  st.set_plugins(json::parse(json(plugins).dump()).get<std::vector<json>>());
  EXPECT_EQ(st.plugins_rev(), 1u);
  auto changed = plugins;
  // Entry 3 lacked only a title. Once usable it comes first, because records keep the order of the
  // raw list.
  changed[3]["title"] = "Now usable";
  st.set_plugins(changed);
  EXPECT_EQ(st.plugins_rev(), 2u);
  ASSERT_EQ(st.plugin_records().size(), 4u);
  EXPECT_EQ(st.plugin_records()[0].title, "Now usable");
  st.set_plugins({});
  // Clearing an already empty list is no change, so the two calls together move the revision by
  // one.
  st.set_plugins({});
  EXPECT_EQ(st.plugins_rev(), 3u);
  EXPECT_TRUE(st.plugin_records().empty());
}

// The published versions keep their text and their numbers together, and the revision moves only
// when what is kept changes.
TEST(FirmwareStateTest, TargetsKeepTextAndNumbersTogether) {
  FirmwareState fs;
  // "soon" holds no version numbers, so TASKA is dropped from both maps. The text keeps its
  // leading v while the numbers do not.
  fs.set_targets({{"ORVEN", "2.0.1"}, {"TASKA", "soon"}, {"KORDA", "v1.2.3"}});
  EXPECT_EQ(fs.target_versions(), (std::map<std::string, std::string>{{"KORDA", "v1.2.3"}, {"ORVEN", "2.0.1"}}));
  EXPECT_EQ(fs.targets(),
            (std::map<std::string, std::array<std::uint64_t, 3>>{{"KORDA", {1, 2, 3}}, {"ORVEN", {2, 0, 1}}}));
  EXPECT_EQ(fs.targets_revision(), 1u);
  // PELVO is dropped as well, which leaves the same two entries as before.
  fs.set_targets({{"ORVEN", "2.0.1"}, {"KORDA", "v1.2.3"}, {"PELVO", "x"}});
  EXPECT_EQ(fs.targets_revision(), 1u) << "the same kept versions";
  fs.set_targets({{"ORVEN", "2.1.0"}});
  EXPECT_EQ(fs.targets_revision(), 2u);
  EXPECT_EQ(fs.targets(), (std::map<std::string, std::array<std::uint64_t, 3>>{{"ORVEN", {2, 1, 0}}}));
  fs.set_targets({});
  EXPECT_TRUE(fs.targets().empty());
  EXPECT_TRUE(fs.target_versions().empty());
  EXPECT_EQ(fs.targets_revision(), 3u);
}

// Follows one connection attempt through its states; each block starts from what the one before it
// left behind.
TEST(ConnectionStateTest, PendingQueuedAndFailed) {
  ConnectionState c;
  c.connection_error = std::make_pair(std::string("old"), std::string("E0"));
  c.pending_since = Clock::now();
  c.server_acknowledged = true;
  // Even with no port pending, the start time and the acknowledgement are reset; only the earlier
  // error survives.
  c.fail_pending_with("E1", "lost");  // nothing pending: error kept
  EXPECT_EQ(c.connection_error->first, "old");
  EXPECT_FALSE(c.pending_since);
  EXPECT_FALSE(c.server_acknowledged);

  // A new attempt clears the old error, so a stale message is not shown beside it.
  c.begin_pending("p1");
  EXPECT_EQ(c.pending_connection, "p1");
  EXPECT_FALSE(c.connection_error);
  // Queueing a second connect must not displace the one under way: p1 stays pending while p2
  // waits.
  c.begin_queued_connect({"t", "p2", "Corvana", Clock::now(), ConnectMode::Impedance, true});
  EXPECT_EQ(c.pending_connection, "p1");
  ASSERT_TRUE(c.queued_connect);
  EXPECT_EQ(c.queued_connect->port, "p2");

  c.fail_pending_with("timeout", "no answer");
  EXPECT_FALSE(c.pending_connection);
  // The error is stored with the port that was pending, so the port has to be taken before the
  // pending entry is cleared.
  EXPECT_EQ(c.connection_error, std::make_pair(std::string("p1"), std::string("timeout")));
  EXPECT_EQ(c.connection_error_message, "no answer");
}

// The result joins the stopping ports, the keys of the releasing map and their aliases. An entry
// without an alias adds only its key.
TEST(ConnectionStateTest, ReleasingPortsIncludeAliases) {
  ConnectionState c;
  c.stopping_ports = {"s1"};
  c.releasing["r1"] = {std::string("alias-only"), Clock::now()};
  c.releasing["r2"] = {std::nullopt, Clock::now()};
  EXPECT_EQ(c.releasing_ports(), (std::set<std::string>{"alias-only", "r1", "r2", "s1"}));
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndGivesValueBack) {
  auto [tx, rx] = channel<std::string>();
  ASSERT_TRUE(tx.send("a"));
  auto copy = tx;
  std::thread producer([copy] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(copy.send(std::to_string(i)));
  });
  // Joining before draining matters: try_recv also gives nothing on a queue that is empty for the
  // moment, so counting during production could stop early.
  producer.join();
  int got = 0;
  while (rx.try_recv()) ++got;
  // One value from this thread and 100 from the producer, sent through a copy of the same sender.
  EXPECT_EQ(got, 101);
  // The original sender is still alive, so an empty queue is a timeout and not a disconnect.
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), RecvError::Timeout);
  { auto dead = std::move(rx); }
  // The receiver was moved into a scope that has ended, so it is gone although the name rx still
  // exists.
  auto r = tx.send("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "late");
  EXPECT_EQ(SendError<std::string>::to_string(), "sending on a disconnected channel");
}

TEST(Channel, ReceiverSeesDisconnectWhenSendersAreGone) {
  auto [tx, rx] = channel<int>();
  // The only sender moves into the thread and then into a local that dies with the lambda. Were a
  // sender left out here, the last recv would wait for ever.
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send(7);
    Sender<int> gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv().value(), 7);
  t.join();
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

// An exception that unwinds through a write guard marks the state as poisoned. The next guard logs
// that, clears the mark and hands out the data as it was left.
TEST(LockRecovery, PoisonedWriteIsLoggedOnceByTheNextGuard) {
  auto shared = make_state();
  // The messages are counted further down, so the log must hold nothing from earlier tests.
  test::clear_log();
  EXPECT_THROW(
      {
        auto g = write_state(shared);
        g->recording_file = "half-written";
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_TRUE(shared->is_poisoned());
  EXPECT_EQ(read_state(shared)->recording_file, "half-written");  // used as left
  // The read above already recovered the lock, so the further read that follows must add no second
  // message.
  EXPECT_FALSE(shared->is_poisoned());
  { auto again = read_state(shared); }
  auto log = test::log_text();
  std::size_t n = 0;
  for (std::size_t p = log.find("AppState read lock was poisoned; recovering"); p != std::string::npos;
       p = log.find("AppState read lock was poisoned; recovering", p + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u);
  EXPECT_NE(log.find("ERROR [main] plexa_ui::state: AppState read lock"), std::string::npos) << log;

  // What is thrown does not matter: an int poisons as well. This time a write guard recovers, with
  // a message of its own.
  EXPECT_THROW(
      {
        auto g = write_state(shared);
        throw 1;
      },
      int);
  { auto w = write_state(shared); }
  EXPECT_NE(test::log_text().find("AppState write lock was poisoned; recovering"), std::string::npos);
}

TEST(LockRecovery, ReadersShareTheLock) {
  auto shared = make_state();
  auto a = read_state(shared);
  // The second reader runs on another thread while this one still holds its guard. The 20 seconds
  // only bound a failure; a shared lock answers at once.
  auto b = std::async(std::launch::async, [&] { return read_state(shared)->active_view; });
  EXPECT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace plexa::state

namespace plexa::state {
namespace {

// New data may ask for a frame only while some window shows it; ordinary repaint requests go
// through either way.
TEST(RepaintSignalTest, DataRepaintsOnlyWhileAWindowShowsData) {
  RepaintSignal s;
  int wakes = 0;
  s.set_waker([&] { ++wakes; });
  s.set_data_shown(false);
  s.request_data_repaint_after(std::chrono::milliseconds(0));
  EXPECT_FALSE(s.next_deadline()) << "hidden: new data asks for no frame";
  EXPECT_EQ(wakes, 0);
  s.request_repaint_after(std::chrono::milliseconds(100));
  ASSERT_TRUE(s.next_deadline()) << "the idle repaint still runs";
  auto idle = *s.next_deadline();
  s.request_data_repaint_after(std::chrono::milliseconds(0));
  // A hidden data request due at once must not pull the pending idle deadline forward.
  EXPECT_EQ(*s.next_deadline(), idle);
  s.set_data_shown(true);
  s.request_data_repaint_after(std::chrono::milliseconds(0));
  EXPECT_LT(*s.next_deadline(), idle) << "shown: new data repaints at once";
  // Two wake-ups in total: one for the idle request and one for the data request made while shown.
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace plexa::state
