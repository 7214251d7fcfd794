// Pure pieces of the backend link: discovery values, request building, version texts, back-off.
#include "backend/zmq_client/commands.hpp"
#include "backend/zmq_client/discovery.hpp"
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/zmq_client/probes.hpp"
#include "backend/zmq_client/supervisor.hpp"
#include "backend/zmq_client/wire.hpp"
#include "backend/zmq_client/telemetry.hpp"

#include <gtest/gtest.h>

namespace zc = plexa::backend::zmq_client;
using nlohmann::json;
using plexa::state::UiCommand;

// Whitespace around the number and a single leading plus are accepted, and the result must lie in
// 1 to 65535: 65535 passes, while 0 and 65536 give nothing. An empty pair of braces in the second
// column means no port.
TEST(EnvPort, Table) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::uint16_t> want;
  } cases[] = {{" +5555 ", 5555}, {"5555", 5555}, {"65535", 65535}, {"0", {}},   {"-1", {}},         {"65536", {}},
               {"55a5", {}},      {"+", {}},      {"", {}},         {"++5", {}}, {std::nullopt, {}}, {"\t7\n", 7}};
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    // The view borrows the string held by the case, which outlives the call. An unset variable
    // stays nullopt and so is tested apart from an empty one.
    if (c.in) v = *c.in;
    EXPECT_EQ(plexa::backend::zmq_client::discovery::parse_env_port(v), c.want) << (c.in ? *c.in : "<unset>");
  }
}

// The port must be a JSON integer: 5555.0 and "5555" are both refused although they read as the
// same number. The path must be present and a string, but an empty string is a valid value and is
// passed on, unlike null.
TEST(UtilsJson, AcceptedForms) {
  using plexa::backend::zmq_client::discovery::parse_utils;
  auto ok = parse_utils(json::parse(R"({"socket_port":5555,"current_save_file":"/x.db","other":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 5555u);
  EXPECT_EQ(ok->db_path, "/x.db");
  EXPECT_EQ(parse_utils(json::parse(R"({"socket_port":5555,"current_save_file":""})"))->db_path, "");
  for (const char* bad :
       {R"({"socket_port":5555.0,"current_save_file":"a"})", R"({"socket_port":"5555","current_save_file":"a"})",
        R"({"socket_port":5555})", R"({"socket_port":-3,"current_save_file":"a"})", R"([5555])",
        R"({"socket_port":5555,"current_save_file":null})"})
    EXPECT_FALSE(parse_utils(json::parse(bad))) << bad;
}

// Compares the whole text, so a change in key order, spacing or a default member fails here even
// if the JSON would mean the same.
TEST(Wire, SchemaRequestIsExact) {
  EXPECT_EQ(
      zc::wire::schema_request(),
      R"({"command":"commands","description":"get all possible commands","level":"info","message":"","source":"client"})");
  // Keys in byte order, compact, UTF-8 kept as is.
  EXPECT_EQ(zc::wire::dump(json{{"b", 1}, {"A", "é"}, {"a", {1, 2}}}), R"({"A":"é","a":[1,2],"b":1})");
}

// The accepted text has sequences of two, three and four bytes. The refused ones are a lead byte
// without its continuation, an overlong form of the slash, an encoded surrogate, and a byte that
// never occurs in UTF-8.
TEST(Wire, Utf8Validation) {
  EXPECT_TRUE(zc::wire::valid_utf8("plain ascii"));
  EXPECT_TRUE(zc::wire::valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  for (std::string bad :
       {std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xff")})
    EXPECT_FALSE(zc::wire::valid_utf8(bad));
}

namespace {
// Builds the command templates the request tests start from, keyed by command name. The preset
// values (9, "tmpl", "Corvana", keep) differ from what the commands supply, so the output shows
// whether a member came from the template or from the command.
json schema() {
  json s = json::object();
  auto t = [&](const char* name, json extra) {
    json o = {{"command", name}, {"source", "client"}};
    // Members in extra win over the two set above if the names collide.
    o.update(extra);
    s[name] = o;
  };
  t("connect_device", {{"template_name", ""}, {"port", ""}, {"device_type", ""}});
  t("launch_plugin", json::object());
  t("disconnect_device", json::object());
  t("get_lsl_streams", {{"keep", true}});
  t("start_recording", {{"run", 9}, {"session", 9}, {"subject", 9}, {"task", "tmpl"}});
  t("stop_recording", json::object());
  t("add_marker", json::object());
  t("update_template", json::object());
  t("create_template", json::object());
  t("delete_template", {{"device_type", "Corvana"}});
  t("convert_info", json::object());
  t("convert_start", json::object());
  t("convert_status", json::object());
  t("convert_cancel", json::object());
  t("firmware_update", json::object());
  t("set_debug_mode", json::object());
  return s;
}
}  // namespace

// build_request takes the template of the command and lays the command's own fields over it; the
// dump is then compared byte for byte. A new UiCommand variant needs a template in schema() as
// well as a case here.
TEST(UserCommands, RequestOfEveryVariant) {
  using P = plexa::state::ConnectMode;
  // The recording fields come in the order directory, session, subject, task, run. In the first
  // such case "+02", "007" and "-1" become 2, 7 and -1, and the empty task leaves "tmpl" in place.
  // In the second, " 2", "7a" and "2147483648" do not parse as 32-bit integers, so the template's
  // 9 stays for all three, while "rest" replaces the task.
  struct Case {
    UiCommand cmd;
    // Absent optionals do not all go out alike: a plugin without a device sends an empty
    // device_id, a conversion without a line frequency sends null, and a deletion without a device
    // type keeps the template's "Corvana".
    const char* wire;
  } cases[] = {
      {UiCommand::ConnectDevice{"T1", "AB12", "Corvana", P::Impedance, true},
       R"({"command":"connect_device","device_type":"Corvana","digital_input":true,"impedance_mode":true,"port":"AB12","source":"client","template_name":"T1","test_signal":false})"},
      {UiCommand::LaunchPlugin{"NF", std::nullopt},
       R"({"command":"launch_plugin","device_id":"","source":"client","title":"NF"})"},
      {UiCommand::LaunchPlugin{"NF", "AB"},
       R"({"command":"launch_plugin","device_id":"AB","source":"client","title":"NF"})"},
      {UiCommand::DisconnectDevice{"AB12"}, R"({"command":"disconnect_device","port":"AB12","source":"client"})"},
      {UiCommand::RefreshLslStreams{}, R"({"command":"get_lsl_streams","keep":true,"source":"client"})"},
      {UiCommand::StartRecording{"/rec", "+02", "007", "", "-1"},
       R"({"command":"start_recording","dir":"/rec","run":-1,"session":2,"source":"client","subject":7,"task":"tmpl"})"},
      {UiCommand::StartRecording{"/rec", " 2", "7a", "rest", "2147483648"},
       R"({"command":"start_recording","dir":"/rec","run":9,"session":9,"source":"client","subject":9,"task":"rest"})"},
      {UiCommand::StopRecording{}, R"({"command":"stop_recording","source":"client"})"},
      {UiCommand::AddMarker{"blink"}, R"({"add_marker":0,"command":"add_marker","source":"client","text":"blink"})"},
      {UiCommand::UpdateTemplate{"T1", json{{"srate", 250}}},
       R"({"command":"update_template","source":"client","template":{"srate":250},"template_name":"T1"})"},
      {UiCommand::CreateTemplate{json{{"template_name", "N"}}},
       R"({"command":"create_template","source":"client","template":{"template_name":"N"}})"},
      {UiCommand::DeleteTemplate{"T1", std::nullopt},
       R"({"command":"delete_template","device_type":"Corvana","source":"client","template_name":"T1"})"},
      {UiCommand::DeleteTemplate{"T1", "LSL"},
       R"({"command":"delete_template","device_type":"LSL","source":"client","template_name":"T1"})"},
      {UiCommand::ConvertInfo{}, R"({"command":"convert_info","source":"client"})"},
      {UiCommand::ConvertStart{"/in", "/out", "*.db", true, false, {"a.db"}, "fif", true, "rest", std::nullopt},
       R"({"bids_line_freq":null,"bids_task":"rest","command":"convert_start","include_bdf":false,"include_db":true,"input_dir":"/in","output_dir":"/out","pattern":"*.db","selected_files":["a.db"],"source":"client","synchronize_start_time":true,"to_format":"fif"})"},
      {UiCommand::ConvertStatus{}, R"({"command":"convert_status","source":"client"})"},
      {UiCommand::ConvertCancel{}, R"({"command":"convert_cancel","source":"client"})"},
      {UiCommand::FirmwareUpdate{"AB12", "k"},
       R"({"command":"firmware_update","key":"k","port":"AB12","source":"client"})"},
      {UiCommand::SetDebugMode{true}, R"({"command":"set_debug_mode","enabled":true,"source":"client"})"},
  };
  auto s = schema();
  s["add_marker"]["add_marker"] = 0;  // template members not set by the program go out unchanged
  for (const auto& c : cases) {
    auto r = zc::commands::build_request(s, c.cmd);
    // Must be an ASSERT, since the next line dereferences the request.
    ASSERT_TRUE(r) << c.wire;
    EXPECT_EQ(zc::wire::dump(*r), c.wire);
  }
}

// A null template, a missing one and a schema that is not an object each yield no request instead
// of a partly filled one. Disconnecting is the exception tested below.
TEST(UserCommands, UnavailableTemplates) {
  json s = schema();
  s["stop_recording"] = nullptr;
  s.erase("add_marker");
  s["disconnect_device"] = nullptr;
  EXPECT_FALSE(zc::commands::build_request(s, UiCommand::StopRecording{}));
  EXPECT_FALSE(zc::commands::build_request(s, UiCommand::AddMarker{"x"}));
  EXPECT_FALSE(zc::commands::build_request(json::array(), UiCommand::StopRecording{}));
  // A null disconnect template still sends the port alone.
  auto d = zc::commands::build_request(s, UiCommand::DisconnectDevice{"P"});
  ASSERT_TRUE(d);
  // The command and source members are absent because they come from the template, which is null
  // here.
  EXPECT_EQ(zc::wire::dump(*d), R"({"port":"P"})");
  // A template that cannot take fields is treated as unavailable.
  s["firmware_update"] = "text";
  EXPECT_FALSE(zc::commands::build_request(s, UiCommand::FirmwareUpdate{"P", "k"}));
}

// The whole text has to be one number with at most one sign. Nothing is trimmed, unlike in
// parse_env_port, so " 7" fails. The lowest 32-bit value is accepted and 2147483648, one above the
// highest, is refused instead of wrapping.
TEST(UserCommands, ParseI32) {
  using zc::commands::parse_i32;
  EXPECT_EQ(parse_i32("007"), 7);
  EXPECT_EQ(parse_i32("+5"), 5);
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  for (const char* bad : {"", "7a", " 7", "7 ", "+", "-", "+-1", "2147483648", "1.0"})
    EXPECT_FALSE(parse_i32(bad)) << bad;
}

// The wanted device may be given by its key in the info object, its port or its source_port: "Z",
// "pp" and "zz" all lead to Z. Without a wish, the marker stream is looked up by name.
TEST(MarkerStream, Resolution) {
  using zc::markers::resolve_marker_device_id;
  json info = json::parse(R"({
    "A": {"name": "dev"},
    "M1": {"display_name": "CorvanaPlexaMarkers"},
    "Z": {"source_port": "zz", "port": "pp"}
  })");
  EXPECT_EQ(resolve_marker_device_id(info, std::nullopt), "M1");
  EXPECT_EQ(resolve_marker_device_id(info, std::string("Z")), "Z");
  EXPECT_EQ(resolve_marker_device_id(info, std::string("pp")), "Z");
  EXPECT_EQ(resolve_marker_device_id(info, std::string("zz")), "Z");
  // A wish that matches no entry falls back to the search by name instead of giving up.
  EXPECT_EQ(resolve_marker_device_id(info, std::string("gone")), "M1");
  // The entry's value is a bare number, so only its key can match, and a value that is not an
  // object must not break the search.
  EXPECT_EQ(resolve_marker_device_id(json::parse(R"({"CorvanaPlexaMarkers": 3})"), std::nullopt),
            "CorvanaPlexaMarkers");
  // The name comparison is case-sensitive.
  EXPECT_EQ(resolve_marker_device_id(json::parse(R"({"A": {"name": "corvanaplexamarkers"}})"), std::nullopt),
            std::nullopt);
  EXPECT_EQ(resolve_marker_device_id(json::array(), std::string("A")), std::nullopt);
}

TEST(Semver, Table) {
  using plexa::telemetry::parse_semver;
  using V = plexa::telemetry::Version;
  // The parentheses around the expected value are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(parse_semver("3.1.0"), (V{3, 1, 0}));
  EXPECT_EQ(parse_semver("v3.1.0"), (V{3, 1, 0}));
  EXPECT_EQ(parse_semver("vv3.1.0"), (V{3, 1, 0}));
  EXPECT_EQ(parse_semver(" 3.1.0.7 "), (V{3, 1, 0}));
  EXPECT_EQ(parse_semver("+3.+1.0"), (V{3, 1, 0}));
  EXPECT_EQ(parse_semver("18446744073709551615.0.0"), (V{UINT64_MAX, 0, 0}));
  for (const char* bad :
       {"3.1", "3.1.0-beta", "3.x.0", "", "3..0", "-3.1.0", "18446744073709551616.0.0", "3.1. 0", "3.1."})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(Telemetry, DownloadsAddressFromTheEnvironmentMustBeUtf8) {
  namespace t = zc::telemetry;
  // Taken from the function itself, so the test holds whatever the built-in address is.
  const std::string builtin = t::downloads_base(std::nullopt);
  const std::pair<const char*, std::string> cases[] = {
      {" https://h.test/dl/ ", "https://h.test/dl"},
      {"https://h.test/\xff", builtin},
      {"", builtin},
  };
  for (const auto& [value, want] : cases) {
    setenv("PLEXA_DOWNLOADS_URL", value, 1);
    EXPECT_EQ(t::downloads_base_from_env(), want) << value;
  }
  // The variable belongs to the whole process and would otherwise reach tests that run later.
  unsetenv("PLEXA_DOWNLOADS_URL");
}

// Surrounding spaces and every trailing slash are cut from the address, and a blank value counts
// as unset.
TEST(Telemetry, UrlQueryAndNames) {
  namespace t = zc::telemetry;
  EXPECT_EQ(t::downloads_base(std::string_view(" https://h.test/dl// ")), "https://h.test/dl");
  EXPECT_EQ(t::downloads_base(std::string_view("   ")), t::downloads_base(std::nullopt));
  // Built in: a reserved placeholder host, so an unconfigured build asks nobody real.
  EXPECT_NE(t::downloads_base(std::nullopt).find(".example/"), std::string::npos) << t::downloads_base(std::nullopt);
  EXPECT_TRUE(t::env_flag_set(std::string_view(" 1 ")));
  EXPECT_TRUE(t::env_flag_set(std::string_view("yes")));
  // The flag's text is trimmed but its case matters: "yes" switches it on, "TRUE" does not.
  EXPECT_FALSE(t::env_flag_set(std::string_view("TRUE")));
  EXPECT_FALSE(t::env_flag_set(std::string_view("0")));
  EXPECT_FALSE(t::env_flag_set(std::nullopt));
  t::ProbeConfig cfg{"https://h.test/cvinfo.json", true, "", 8000};
  // The prefix "CV " is removed and the rest is percent-encoded, so "CV ABC 012" is sent as
  // ABC%20012. The lower-case prefix in the next case is not recognised and stays part of the
  // number.
  EXPECT_EQ(t::request_url(cfg, std::string_view("CV ABC 012")),
            "https://h.test/cvinfo.json?source=plexa_ui&os=linux&version=3.1.0&device_sn=ABC%20012");
  EXPECT_EQ(t::request_url(cfg, std::string_view("cv ABC")),
            "https://h.test/cvinfo.json?source=plexa_ui&os=linux&version=3.1.0&device_sn=cv%20ABC");
  // Nothing is left after the prefix, so the device_sn parameter is omitted instead of being sent
  // empty.
  EXPECT_EQ(t::request_url(cfg, std::string_view("CV ")),
            "https://h.test/cvinfo.json?source=plexa_ui&os=linux&version=3.1.0");
  // With telemetry off the whole query goes, not just the serial number.
  cfg.telemetry = false;
  EXPECT_EQ(t::request_url(cfg, std::string_view("CV ABC")), "https://h.test/cvinfo.json");
  // Encoding works on bytes: the accented letter takes two in UTF-8 and becomes two escapes.
  EXPECT_EQ(t::percent_encode("a-b._~/é"), "a-b._~%2F%C3%A9");
  EXPECT_EQ(t::thread_suffix("device_connected:AB12"), "conn");
  EXPECT_EQ(t::thread_suffix("manual:refresh"), "manua");
  EXPECT_EQ(t::thread_suffix("session_connected"), "sess");
  EXPECT_EQ(t::thread_suffix("startup"), "start");
  // The first three characters take 4 bytes and the second accented letter would make 6. The cut
  // falls before it, as half a letter would leave invalid UTF-8.
  EXPECT_EQ(t::thread_suffix("ab\xc3\xa9\xc3\xa9"), "ab\xc3\xa9");  // never cuts a character
}

// Each delay is about 1.7 times the one before, until the limit. The third is 5779 although 3400
// times 1.7 is 5780, so the table also fixes how the calculation rounds. The seventh would be
// about 48275 ms and is held at 30000.
TEST(Supervisor, BackoffDelays) {
  const long want[] = {2000, 3400, 5779, 9825, 16704, 28397, 30000, 30000};
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(zc::backoff_delay(n).count(), want[n - 1]) << n;
  // The growth formula goes far beyond any number type at this attempt count; the result must
  // still be the limit and not an overflowed value.
  EXPECT_EQ(zc::backoff_delay(UINT32_MAX).count(), 30000);
}

// Bad members are replaced one by one and do not reject the whole status. A blank message counts
// as absent, though text that has content keeps its spaces; an error that is not a string is
// dropped, a count of -1 becomes 0, and 250 percent is held at 100.
TEST(ConvertStatus, Parsing) {
  auto s = zc::parse::parse_convert_status(json::parse(
      R"({"current_file":"  a.db ","message":"  ","error":7,"completed_files":3,"total_files":-1,"progress_percent":250,"running":true})"));
  EXPECT_EQ(s.current_file, "  a.db ");
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.completed_files, 3u);
  EXPECT_EQ(s.total_files, 0u);
  EXPECT_EQ(s.progress_percent, 100u);
  EXPECT_TRUE(s.running);
  // A fractional count is not rounded but read as 0, and only a real JSON boolean can set running.
  auto d = zc::parse::parse_convert_status(json::parse(R"({"completed_files":2.5,"running":"yes"})"));
  EXPECT_EQ(d.completed_files, 0u);
  EXPECT_FALSE(d.running);
}

TEST(RecordingGrowth, RateFollowsGrowthOnly) {
  namespace hb = zc::heartbeat;
  using namespace std::chrono_literals;
  hb::RecordingGrowth g;
  // Time is passed in as an argument, so the test covers seconds of growth without sleeping.
  auto t0 = plexa::state::Clock::now();
  EXPECT_FALSE(hb::measure_growth(g, "/f", 100, t0));
  EXPECT_FALSE(hb::measure_growth(g, "/f", 200, t0 + 500ms));  // under 1 s since the baseline
  // The rate is measured from the first call: 1,000,000 bytes over 2 s. The early call at 500 ms
  // must not move the baseline; if it did, 999,900 bytes over 1.5 s would give 666,600.
  EXPECT_DOUBLE_EQ(*hb::measure_growth(g, "/f", 1'000'100, t0 + 2s), 500000.0);
  EXPECT_DOUBLE_EQ(*hb::measure_growth(g, "/f", 1'000'100, t0 + 3s), 500000.0);  // stalled: last rate stays
  EXPECT_DOUBLE_EQ(*hb::measure_growth(g, "/f", std::nullopt, t0 + 4s), 500000.0);
  EXPECT_FALSE(hb::measure_growth(g, "/f", 50, t0 + 5s));  // shrank: new baseline
  EXPECT_FALSE(hb::measure_growth(g, "/g", 10, t0 + 9s));  // another file
}

// The key is not simply the variant's name. Plain ORVEN is accepted with hardware 2.1.0 but not
// with 3.0.0, ORVEN_V3 needs no hardware text, and TASKA gives a key only in its V2 form, which
// then drops the suffix.
TEST(Firmware, ModelKeys) {
  using zc::heartbeat::firmware::model_key;
  EXPECT_EQ(model_key(json{{"device_model_variant", "ORVEN"}, {"device_hardware_str", "2.1.0"}}), "ORVEN");
  EXPECT_EQ(model_key(json{{"device_model_variant", "ORVEN"}, {"device_hardware_str", "3.0.0"}}), std::nullopt);
  EXPECT_EQ(model_key(json{{"device_model_variant", "ORVEN_V3"}}), "ORVENV3");
  EXPECT_EQ(model_key(json{{"device_model_variant", "TASKA_V2"}}), "TASKA");
  EXPECT_EQ(model_key(json{{"device_model_variant", "TASKA"}}), std::nullopt);
}

TEST(Firmware, TrackStates) {
  using plexa::state::FirmwareTrackState;
  using K = FirmwareTrackState::Kind;
  // The tracks differ only in their port; source port and target version are shared, so one device
  // entry below can match several of them.
  auto track = [](const char* port) {
    return plexa::state::FirmwareUpdateTrack{port, "SP", "1.0.0", "2.0.0", FirmwareTrackState::transferring()};
  };
  std::vector<plexa::state::FirmwareUpdateTrack> tracks{track("A"), track("B"), track("C"), track("D")};
  std::map<std::string, std::string> errors{{"A", "Device DISCONNECTED"}, {"B", "image rejected"}};
  std::map<std::string, std::uint8_t> progress{{"C", 100}, {"D", 99}};
  // The null pointer means this pass has no device list, so only errors and progress count. A's
  // error speaks of a disconnect, which is taken as the restart, whatever its letter case; B's is
  // a real failure and its track is removed; C is at 100 and moves on, D at 99 does not.
  zc::heartbeat::firmware::advance_tracks(tracks, errors, progress, nullptr);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].state.kind, K::Restarting);
  EXPECT_EQ(tracks[1].port, "C");
  EXPECT_EQ(tracks[1].state.kind, K::Restarting);
  EXPECT_EQ(tracks[2].state.kind, K::Transferring);
  // Back under the same key: keeps waiting. Under another key: compared with the target.
  json info = json::parse(R"({"A": {"source_port": "SP", "device_firmware_str": "2.0.0"}})");
  // The same entry is judged differently per track. A's track sees its own key and keeps waiting
  // even though the version matches; C's track finds its source port under a key other than its
  // own, and 2.0.0 equals the target.
  zc::heartbeat::firmware::advance_tracks(tracks, {}, {}, &info);
  EXPECT_EQ(tracks[0].state.kind, K::Restarting);
  EXPECT_EQ(tracks[1].state.kind, K::Completed);
  // The device is now listed under X, so A's track may compare at last: 1.9.9 is not the target,
  // and the state carries the version found.
  info = json::parse(R"({"X": {"source_port": "SP", "device_firmware_str": "1.9.9"}})");
  zc::heartbeat::firmware::advance_tracks(tracks, {}, {}, &info);
  EXPECT_EQ(tracks[0].state, FirmwareTrackState::version_mismatch("1.9.9"));
}

// Two of the six entries have an empty or missing name and are dropped, so c and d move up to
// indexes 2 and 3. An age of exactly 15 s is still fresh and 15.5 is stale. A negative or missing
// age counts as seen now.
TEST(BtScan, ParseDevices) {
  auto now = plexa::state::Clock::now();
  auto d = zc::heartbeat::bt_scan::parse_devices(
      json::parse(
          R"([{"name":"a","last_seen":15},{"name":"b","last_seen":15.5},{"name":"","last_seen":1},{"last_seen":1},
                      {"name":"c","last_seen":-4},{"name":"d"}])"),
      now);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_FALSE(d[0].stale);
  EXPECT_TRUE(d[1].stale);
  EXPECT_EQ(d[2].name, "c");
  EXPECT_EQ(d[2].last_seen, now);
  EXPECT_EQ(d[3].last_seen, now);

  // Ages the clock cannot hold (or that predate its epoch on a freshly booted host) stay old.
  using std::chrono::seconds;
  const plexa::state::Instant boot{};  // the steady clock's epoch
  struct Case {
    const char* age;
    plexa::state::Instant now;
    seconds shown;
  };
  // Thirty days after the epoch, subtracting the two-day limit still gives a time after it, so
  // these cases test the limit alone.
  const plexa::state::Instant later = boot + seconds(30 * 86400);
  const Case cases[] = {
      {"1e12", later, seconds(2 * 86400)},
      {"1e308", later, seconds(2 * 86400)},
      {"90", boot + seconds(5), seconds(90)},
      {"100000", boot + seconds(5), seconds(100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // The age is pasted in as raw text so that the JSON parser itself produces the huge numbers.
    auto r = zc::heartbeat::bt_scan::parse_devices(
        json::parse(std::string(R"([{"name":"x","last_seen":)") + c.age + "}]"), c.now);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].stale);
    // Ages are held at two days, 172800 s, so 100000 passes unchanged while 1e12 and 1e308 are
    // cut. With the clock at 5 s, an age of 90 gives a time 85 s before the epoch, which must be
    // kept and not raised to zero, or the device would look fresh.
    EXPECT_EQ(r[0].last_seen, c.now - c.shown);
  }
}
