// commands::dispatch, reply parsing and probe health, against a scripted link.
#include "backend/zmq_client/commands.hpp"
#include "fake_link.hpp"

#include <gtest/gtest.h>

namespace zc = plexa::backend::zmq_client;
using nlohmann::json;

TEST(Dispatch, ErrorRepliesAndTimeouts) {
  struct Case {
    std::optional<std::string> reply;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {R"({"command":"error","message":"  disk full  "})", "  disk full  "},
      {R"({"command":"error"})", "unspecified backend error"},
      {R"({"command":"error","message":7})", "unspecified backend error"},
      {R"({"command":"error","message":" \t "})", "unspecified backend error"},
      {R"({"command":"Error","message":"x"})", std::nullopt},
      {R"(  {"command":"ok","data":1}  )", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, "lbl: no response (timeout after 12000 ms)"},
  };
  for (const auto& c : cases) {
    FakeLink link;
    link.answer = [&](const std::string&) { return c.reply; };
    auto r = zc::commands::dispatch(link, "lbl", json{{"command", "x"}});
    ASSERT_EQ(link.timeouts_at_send, std::vector<int>{12000});
    EXPECT_EQ(link.current, 6000) << "time-outs restored";
    if (c.error) {
      ASSERT_FALSE(r) << *c.reply;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << *c.reply;
    }
  }
  // Replies the JSON library reads but cannot hold (numbers out of range) are unreadable too: an
  // empty object, never an exception out of the session.
  for (const char* bad :
       {R"({"data":{"db_epoch":1e400}})", R"({"data":[-1e400]})", R"({"command":"error","x":1e999})"}) {
    FakeLink link;
    link.answer = [&](const std::string&) { return std::optional<std::string>(bad); };
    std::expected<json, std::string> r;
    ASSERT_NO_THROW(r = zc::commands::dispatch(link, "lbl_range", json::object())) << bad;
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(*r, json::object()) << bad;
    EXPECT_EQ(zc::io::parse_reply("get_runtime_context", bad), json::object()) << bad;
  }
  FakeLink link;
  link.answer = [](const std::string&) { return std::optional<std::string>("{oops"); };
  auto r = zc::commands::dispatch(link, "lbl", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::object());
}

TEST(HeartbeatHealth, DegradedNamesFirstProbeOfStreak) {
  auto st = plexa::state::make_state();
  zc::io::HeartbeatHealth h;
  h.observe("get_plugins", false, st);
  h.observe("get_recording_info", false, st);
  EXPECT_EQ(plexa::state::read_state(st)->heartbeat_degraded, "get_plugins");
  h.observe("get_recording_info", true, st);
  EXPECT_EQ(plexa::state::read_state(st)->heartbeat_degraded, "get_plugins");
  h.skip("get_plugins", st);
  EXPECT_FALSE(plexa::state::read_state(st)->heartbeat_degraded);
}

namespace {
json full_schema() {
  json s = json::object();
  for (const char* n : {"connect_device", "disconnect_device", "add_marker", "update_template", "get_templates",
                        "set_debug_mode", "convert_start", "convert_info", "firmware_update", "get_lsl_streams"})
    s[n] = json{{"command", n}};
  return s;
}
}  // namespace

TEST(UserCommands, OutcomesInState) {
  using plexa::state::UiCommand;
  auto st = plexa::state::make_state();
  auto schema = full_schema();
  FakeLink link;
  std::string next = R"({"command":"error","message":"bad name"})";
  link.answer = [&](const std::string&) { return std::optional<std::string>(next); };

  zc::commands::handle_ui_command(st, link, schema, UiCommand::UpdateTemplate{"T", json::object()});
  EXPECT_EQ(plexa::state::read_state(st)->ui_command_error, "Update template failed: bad name");
  EXPECT_EQ(link.sent.size(), 1u) << "no template refetch after a failure";

  zc::commands::handle_ui_command(st, link, schema, UiCommand::ConvertStart{});
  EXPECT_EQ(plexa::state::read_state(st)->convert_state.command_error, "bad name");
  next = R"({"command":"convert_start","data":{"running":true}})";
  zc::commands::handle_ui_command(st, link, schema, UiCommand::ConvertStart{});
  EXPECT_FALSE(plexa::state::read_state(st)->convert_state.command_error);
  EXPECT_TRUE(plexa::state::read_state(st)->convert_state.status.running);

  next = R"({"command":"convert_info","data":{"to_formats":["fif",3,"bdf"]}})";
  zc::commands::handle_ui_command(st, link, schema, UiCommand::ConvertInfo{});
  EXPECT_EQ(plexa::state::read_state(st)->convert_state.formats, (std::vector<std::string>{"fif", "bdf"}));

  next = R"({"command":"set_debug_mode","enabled":false})";
  zc::commands::handle_ui_command(st, link, schema, UiCommand::SetDebugMode{true});
  EXPECT_FALSE(plexa::state::read_state(st)->debug_mode);

  next = R"({"command":"add_marker","port":"MK"})";
  zc::commands::handle_ui_command(st, link, schema, UiCommand::AddMarker{"x"});
  EXPECT_EQ(plexa::state::read_state(st)->marker_device_port, "MK");

  next = R"({"command":"error","message":"busy"})";
  zc::commands::handle_ui_command(st, link, schema, UiCommand::ConnectDevice{"T", "P1", "Corvana", {}, false});
  {
    auto g = plexa::state::read_state(st);
    ASSERT_TRUE(g->connection.dispatch_error);
    EXPECT_EQ(g->connection.dispatch_error->code, "dispatch_failed");
    EXPECT_EQ(g->connection.dispatch_error->message, "busy");
  }

  // Firmware: no offer -> no track; with an offer a second update replaces the device's track.
  next = R"({"command":"firmware_update"})";
  zc::commands::handle_ui_command(st, link, schema, UiCommand::FirmwareUpdate{"P1", "k"});
  EXPECT_TRUE(plexa::state::read_state(st)->firmware_state.tracks.empty());
  plexa::state::write_state(st)->firmware_state.available["P1"] = {"1.0.0", "2.0.0", "ORVEN", "SP", true};
  zc::commands::handle_ui_command(st, link, schema, UiCommand::FirmwareUpdate{"P1", "k"});
  zc::commands::handle_ui_command(st, link, schema, UiCommand::FirmwareUpdate{"P1", "k"});
  {
    auto g = plexa::state::read_state(st);
    ASSERT_EQ(g->firmware_state.tracks.size(), 1u);
    EXPECT_EQ(g->firmware_state.tracks[0].target_version, "2.0.0");
  }
}

TEST(UserCommands, DisconnectPlansMarkerOnlyForLastSource) {
  using plexa::state::UiCommand;
  auto schema = full_schema();
  struct Case {
    const char* devices;
    const char* port;
    std::size_t requests;
  } cases[] = {
      {R"({"A":{"source_port":"sa"},"CorvanaPlexaMarkers":{}})", "A", 2},
      {R"({"A":{},"B":{},"CorvanaPlexaMarkers":{}})", "A", 1},
      {R"({"A":{},"B":{"is_connected":false},"CorvanaPlexaMarkers":{}})", "A", 2},
      {R"({"A":{},"CorvanaPlexaMarkers":{}})", "CorvanaPlexaMarkers", 1},
  };
  for (const auto& c : cases) {
    auto st = plexa::state::make_state();
    plexa::state::write_state(st)->set_devices_info(json::parse(c.devices));
    FakeLink link;
    zc::commands::handle_ui_command(st, link, schema, UiCommand::DisconnectDevice{c.port});
    ASSERT_EQ(link.sent.size(), c.requests) << c.devices;
    if (c.requests == 2) { EXPECT_EQ(json::parse(link.sent[1])["port"], "CorvanaPlexaMarkers"); }
    auto g = plexa::state::read_state(st);
    EXPECT_TRUE(g->connection.disconnecting.contains(c.port));
    EXPECT_TRUE(g->connection.releasing.contains(c.port));
  }
  // A template that cannot take the port fails only this command: nothing sent, nothing left
  // marked as disconnecting, and the next command still goes out.
  for (json bad : {json::array({1, 2}), json("disconnect"), json(7)}) {
    auto st = plexa::state::make_state();
    auto s = full_schema();
    s["disconnect_device"] = bad;
    FakeLink link;
    ASSERT_NO_THROW(zc::commands::handle_ui_command(st, link, s, UiCommand::DisconnectDevice{"A"})) << bad;
    EXPECT_TRUE(link.sent.empty()) << bad;
    {
      auto g = plexa::state::read_state(st);
      EXPECT_TRUE(g->connection.disconnecting.empty()) << bad;
      EXPECT_TRUE(g->connection.disconnect_started.empty()) << bad;
      EXPECT_TRUE(g->connection.releasing.empty()) << bad;
    }
    zc::commands::handle_ui_command(st, link, s, UiCommand::AddMarker{"x"});
    EXPECT_EQ(link.sent.size(), 1u) << bad;
  }
  // A null template still sends the port alone, through the command table's request.
  {
    auto st = plexa::state::make_state();
    auto s = full_schema();
    s["disconnect_device"] = nullptr;
    FakeLink link;
    zc::commands::handle_ui_command(st, link, s, UiCommand::DisconnectDevice{"A"});
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(json::parse(link.sent[0]), json({{"port", "A"}}));
  }
  // A refused request undoes the bookkeeping; one without an answer keeps it, for the devices list to
  // settle (the backend may have carried it out).
  for (const bool answered : {true, false}) {
    auto st = plexa::state::make_state();
    FakeLink link;
    link.answer = [&](const std::string&) {
      return answered ? std::optional<std::string>(R"({"command":"error","message":"busy"})") : std::nullopt;
    };
    zc::commands::handle_ui_command(st, link, schema, UiCommand::DisconnectDevice{"A"});
    auto g = plexa::state::read_state(st);
    EXPECT_EQ(g->connection.disconnecting.empty(), answered);
    EXPECT_EQ(g->connection.releasing.empty(), answered);
  }
}

// Quick edits of one template while the backend is slow: every edit is built on the newest local
// copy, a re-fetch that predates an edit does not undo it, and after the last reply the backend
// holds every edit. The "GUI" edits from inside the link's answers, i.e. while a request is in flight.
TEST(UserCommands, TemplateEditsDuringSlowRepliesAllReachTheBackend) {
  using plexa::state::UiCommand;
  auto st = plexa::state::make_state();
  auto schema = full_schema();
  const std::string key = "template_orven";
  json stored = {
      {"template_name", key}, {"device", "Corvana"}, {"template", "orven"}, {"active", {true, true, true, true}}};
  plexa::state::write_state(st)->set_all_templates({{key, stored}});
  std::vector<UiCommand> queue;
  zc::commands::TemplateEdits edits;
  // What the editor does for one ticked-off row: newest copy from the map, recorded, stored, queued.
  auto gui_untick = [&](int row) {
    json t = plexa::state::read_state(st)->all_templates().at(key);
    t["active"][row] = false;
    edits.edited(key, t);
    {
      auto g = plexa::state::write_state(st);
      auto map = g->all_templates();
      map[key] = t;
      g->set_all_templates(std::move(map));
    }
    queue.push_back(UiCommand::UpdateTemplate{key, t});
  };
  int updates = 0, fetches = 0;
  FakeLink link;
  link.answer = [&](const std::string& raw) {
    json r = json::parse(raw);
    if (r["command"] == "update_template") {
      if (++updates == 1) {
        gui_untick(1);
        gui_untick(2);
      }
      stored = r["template"];
      return std::optional<std::string>(R"({"command":"update_template","data":{}})");
    }
    json list = json::array();
    if (r["device_type"] == "Corvana") {
      list.push_back(stored);
      // An edit made while the re-fetch is on its way: the fetched copy predates it.
      if (++fetches == 1) gui_untick(3);
    }
    return std::optional<std::string>(json{{"command", "get_templates"}, {"data", {{"templates", list}}}}.dump());
  };

  gui_untick(0);
  // Copies: the replies queue more edits, which moves the queue's elements.
  UiCommand first = queue[0];
  zc::commands::handle_ui_command(st, link, schema, first, &edits);
  // The first reply's re-fetch shows only the first edit; the editor still sees all four.
  EXPECT_EQ(stored["active"], json({false, true, true, true}));
  EXPECT_EQ(plexa::state::read_state(st)->all_templates().at(key)["active"], json({false, false, false, false}));
  for (std::size_t i = 1; i < queue.size(); ++i) {
    UiCommand next = queue[i];
    zc::commands::handle_ui_command(st, link, schema, next, &edits);
  }
  EXPECT_EQ(stored["active"], json({false, false, false, false}));
  EXPECT_EQ(plexa::state::read_state(st)->all_templates().at(key)["active"], json({false, false, false, false}));
  // Four edits, but queued updates whose copy was already superseded went out as one.
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(updates, 2);
  EXPECT_TRUE(edits.idle());
}

// A failed update drops the pending copy, so the next fetch shows the backend's version again.
TEST(UserCommands, FailedTemplateUpdateLeavesTheBackendCopyToTheNextFetch) {
  using plexa::state::UiCommand;
  auto st = plexa::state::make_state();
  auto schema = full_schema();
  FakeLink link;
  link.answer = [&](const std::string&) {
    return std::optional<std::string>(R"({"command":"error","message":"template T is read-only"})");
  };
  json t = {{"template_name", "T"}, {"device", "Corvana"}, {"srate", 500}};
  zc::commands::TemplateEdits edits;
  edits.edited("T", t);
  zc::commands::handle_ui_command(st, link, schema, UiCommand::UpdateTemplate{"T", t}, &edits);
  EXPECT_EQ(plexa::state::read_state(st)->ui_command_error, "Update template failed: template T is read-only");
  EXPECT_TRUE(edits.idle());
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(json::parse(link.sent[0])["template"], t);
}
