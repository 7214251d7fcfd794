/*
 * Pins the exact texts, numbers and row lists that the connect view shows for devices, streams,
 * templates and errors. Most tests feed JSON, partly malformed, through the state record parsers
 * and then into the row or card builders, so parsing and display are checked as one path. The
 * others call small rule functions directly with values at and beyond their limits. The cache
 * tests change an AppState between refreshes and rely on refresh returning true only when it
 * rebuilt. The malformed-stream test depends on memory and a log kept outside the test, so it
 * clears both before it starts.
 */
#include "state/app_state.hpp"
#include "support/test_env.hpp"
#include "ui/views/connect/rules.hpp"
#include "ui/views/connect/lists.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace plexa::ui::views::connect {
namespace {

using nlohmann::json;

// A detail that is more than whitespace replaces the text for the code and is shown untrimmed, as
// " radio busy " proves. A blank detail falls back to the code's text, a blank code to the generic
// text, and an unknown code is shown as it is. Codes are case-sensitive, so "TIMEOUT" counts as
// unknown.
TEST(ConnectErrors, TextPerCodeDetailAndFallbacks) {
  struct Case {
    std::string code;
    std::optional<std::string> detail;
    std::string want;
  } cases[] = {
      {"timeout", std::nullopt, "Connection timed out -- try again"},
      {"not_connected", std::nullopt, "Connection failed"},
      {"connection_lost", std::nullopt, "Lost connection to the backend during connect -- try again"},
      {"dispatch_failed", std::nullopt, "Could not start the connection -- try again"},
      {"connection_error", std::nullopt, "Connection error"},
      {"could_not_connect", std::nullopt, "Could not connect -- check the device is nearby and charged"},
      {"unsupported_device", std::nullopt, "Device model not supported by this SDK -- update Corvana Plexa"},
      {"lsl_stream_missing", std::nullopt, "LSL stream not found"},
      {"connect_queue_timeout", std::nullopt, "Previous disconnect did not finish -- try again"},
      {"device_already_initialized", std::nullopt, "Device is already connected"},
      {"timeout", std::string("  \t"), "Connection timed out -- try again"},
      {"timeout", std::string(" radio busy "), " radio busy "},
      {"", std::nullopt, "Connection error"},
      {"  ", std::nullopt, "Connection error"},
      {"weird_code", std::nullopt, "weird_code"},
      {"TIMEOUT", std::nullopt, "TIMEOUT"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::connection_error_text(c.code, c.detail), c.want) << c.code;
}

// The cells widen with the card between 560 and 910 points and hold still outside that span; the
// device name keeps room however narrow; an unknown width lays out like 698 points.
TEST(ConnectLayout, CardColumnsGrowWithTheCardAndLeaveTheNameRoom) {
  // Flattening the columns into an array lets whole layouts be compared at once. The indices used
  // below follow this order: 0 is the gap, 1 the action cell, 6 the firmware cell.
  auto cells = [](float w) {
    auto c = rules::card_columns(w);
    return std::array<float, 7>{c.gap, c.action, c.source_id, c.template_cell, c.status, c.battery, c.firmware};
  };
  // What is left for the name once six cells and six gaps are taken off: seven columns, the name
  // included, have six gaps between them.
  auto name_room = [&](float w) {
    auto c = cells(w);
    return w - (c[1] + c[2] + c[3] + c[4] + c[5] + c[6] + 6.f * c[0]);
  };
  // Starts one step below the loop's first width, so each pass compares two layouts 2 points
  // apart.
  auto prev = cells(300.f);
  float prev_room = name_room(560.f);
  for (float w = 302.f; w <= 2400.f; w += 2.f) {
    auto now = cells(w);
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_GE(now[i], prev[i]) << "cell " << i << " at " << w;
    // At 560 the comparison is with 558 and at 912 with 910, so both edges of the growing span are
    // covered. Exact equality is intended: outside the span the cells must not drift even by
    // rounding.
    if (w <= 560.f || w > 910.f) { EXPECT_EQ(now, prev) << w; }
    if (w >= 560.f) {
      EXPECT_GT(name_room(w), 0.f) << w;
      // The room comes from a chain of float subtractions, so a tiny drop is tolerated as
      // rounding. Cells that grew faster than the card would fail here.
      EXPECT_GE(name_room(w), prev_room - 1e-3f) << w;
      prev_room = name_room(w);
    }
    prev = now;
  }
  // Arrays compare lexicographically, so the first differing cell decides. As the loop has shown
  // that no cell shrinks, this holds only if at least one really grew.
  EXPECT_LT(cells(560.f), cells(910.f));
  // The action cell holds "Disconnect": it does not narrow below its width at 698 points.
  EXPECT_EQ(cells(560.f)[1], cells(698.f)[1]);
  // 804 is halfway between 698 and 910: (804 - 698) / (910 - 698) = 106 / 212 = 0.5. Halfway from
  // 560 would be 735, so t is not measured from the narrow end.
  EXPECT_FLOAT_EQ(rules::card_columns(804.f).t, 0.5f);
  // NaN never equals itself, so this also fails if an unknown width leaks NaN into a cell.
  EXPECT_EQ(cells(std::nanf("")), cells(698.f));
}

// Height is rows times row height with a ceiling of 300: 3 * 84 = 252 fits, while 5 * 84 = 420 is
// cut. An empty list still takes 36 points.
TEST(ConnectLayout, ListHeights) {
  EXPECT_EQ(rules::list_height(0, 84), 36.f);
  EXPECT_EQ(rules::list_height(5, 84), 300.f);
  EXPECT_EQ(rules::list_height(3, 84), 252.f);
  EXPECT_EQ(rules::list_height(1, 55), 55.f);
}

TEST(ConnectHelpers, NumbersClampsAndAges) {
  EXPECT_EQ(rules::shortest_number(250.0), "250");
  EXPECT_EQ(rules::shortest_number(250.5), "250.5");
  EXPECT_EQ(rules::shortest_number(512.5), "512.5");
  EXPECT_EQ(rules::shortest_number(0.1), "0.1");
  // A peer's absurd number reads as six significant digits, not as hundreds of them.
  EXPECT_EQ(rules::shortest_number(1e20), "1e+20");
  EXPECT_EQ(rules::shortest_number(1e300), "1e+300");
  // The sum is 0.30000000000000004 as a double; six significant digits hide the rounding noise.
  EXPECT_EQ(rules::shortest_number(0.1 + 0.2), "0.3");
  EXPECT_EQ(rules::shortest_number(99999.0), "99999");
  EXPECT_EQ(rules::count_text(1024), "1024");
  // Counts follow the same six-digit form once they are too long, so a 19-digit claim cannot
  // stretch a label.
  EXPECT_EQ(rules::count_text(9223372036854775807ull), "9.22337e+18");
  EXPECT_EQ(rules::shortest_number(std::nan("")), "0");

  // Converting NaN or an out-of-range double to an integer is undefined behaviour in C++, so
  // clamping has to settle these cases before the cast. NaN becomes 0 and the rest go to the
  // nearest limit.
  EXPECT_EQ(rules::clamp_to<std::uint8_t>(std::nan("")), 0);
  EXPECT_EQ(rules::clamp_to<std::uint8_t>(-5.0), 0);
  EXPECT_EQ(rules::clamp_to<std::uint8_t>(300.0), 255);
  EXPECT_EQ(rules::clamp_to<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rules::clamp_to<std::int64_t>(-1e300), std::numeric_limits<std::int64_t>::min());
  // Halves round away from zero, in both directions: 87.5 gives 88 and -2.5 gives -3.
  EXPECT_EQ(rules::round_clamped(87.5), 88);
  EXPECT_EQ(rules::round_clamped(-2.5), -3);
  EXPECT_EQ(rules::round_clamped(INFINITY), std::numeric_limits<std::int64_t>::max());

  // This value is above the int64 range and must be refused, not wrapped to -1.
  EXPECT_EQ(rules::json_int(json(18446744073709551615ull)), std::nullopt);
  EXPECT_EQ(rules::json_int(json(-3)), -3);
  // The JSON library stores 8.0 as a float, and the reader goes by stored type, so even a
  // whole-valued float is refused.
  EXPECT_EQ(rules::json_int(json(8.0)), std::nullopt);
  EXPECT_EQ(rules::json_uint(json(-1)), std::nullopt);
  // A literal 32 is stored as a signed integer; the unsigned reader must accept it by value and
  // refuse only negatives such as the -1 above.
  EXPECT_EQ(rules::json_uint(json(32)), 32u);

  EXPECT_EQ(rules::last_seen_text(59), "59s");
  EXPECT_EQ(rules::last_seen_text(60), "1m 00s");
  EXPECT_EQ(rules::last_seen_text(125), "2m 05s");
  EXPECT_EQ(rules::last_seen_text(-4), "0s");
  // Exactly one day, 1440 * 60 = 86400 seconds, still shows as minutes; one second more switches
  // to the fixed text. Negative ages, as from a clock that moved back, read as 0s.
  EXPECT_EQ(rules::last_seen_text(86400), "1440m 00s");
  EXPECT_EQ(rules::last_seen_text(86401), "over a day");
  EXPECT_EQ(rules::last_seen_text(std::numeric_limits<std::int64_t>::max()), "over a day");
}

// Matching ignores case and the order of the rules matters: "download failed, image rejected" fits
// two of them and must give the download text. An error that fits none is appended to a general
// prefix with its own casing kept.
TEST(FirmwareErrors, FirstKeywordWins) {
  struct Case {
    const char* error;
    std::string want;
  } cases[] = {
      {"Battery level LOW", "Battery too low \u2014 charge the device above 40% and retry."},
      {"download failed, image rejected", "Couldn't download firmware \u2014 check the internet connection and retry."},
      {"File Not Found: fw.bin", "Firmware file missing \u2014 check the connection and retry."},
      {"image REJECTED", "Device rejected the firmware image \u2014 it keeps its current firmware."},
      {"no firmware published for zuna8", "No firmware is published for this device model yet."},
      {"device disconnected",
       "The device dropped the link at the end of the update. Long-press it to switch it on and connect it to "
       "check the installed version."},
      {"No Result from device",
       "The device dropped the link at the end of the update. Long-press it to switch it on and connect it to "
       "check the installed version."},
      {"Transfer Aborted", "Firmware update failed: Transfer Aborted"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::firmware_error_message(c.error), c.want) << c.error;
}

// A stream whose claims the poller refuses is titled as skipped, in a readable length, never with
// a count the Record page would read as 0 channels.
TEST(ConnectedRows, AbsurdClaimsAreTitledAsSkipped) {
  struct Case {
    // Held as JSON so that each number keeps its stored type (unsigned, signed or float) on its
    // way into the parser.
    json count, srate;
    const char* want;
  };
  const Case cases[] = {
      {9223372036854775807ull, 250, " (EEG - skipped: 9.22337e+18 channels)"},
      {18446744073709551615ull, 250, " (EEG - skipped: 1.84467e+19 channels)"},
      {8, 1e300, " (EEG - skipped: sampling rate 1e+300 Hz is not one a source delivers (0 to 100000 Hz))"},
      {8, -250, " (EEG - skipped: sampling rate -250 Hz is not one a source delivers (0 to 100000 Hz))"},
      {8, 99999, " (EEG - 8Ch, 99999 Hz)"},
  };
  for (const auto& c : cases) {
    json info = {
        {"s",
         {{"device_type", "LSL"}, {"name", "S"}, {"type", "EEG"}, {"channels_count", c.count}, {"srate", c.srate}}}};
    auto rows = build_connected_rows(state::records::parse_devices(info), {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].title.find(c.want), std::string::npos) << rows[0].title;
    // Written out in full, 1e300 alone would take 301 digits; the bound catches a return to that
    // form.
    EXPECT_LT(rows[0].title.size(), 120u);
  }
  state::records::LslStream lsl;
  lsl.name = "x";
  lsl.type = "EEG";
  lsl.channels_count = 8;
  lsl.srate = 1e300;
  // Labels are cut to 40 characters including the ellipsis. The 39 kept here would end in the
  // space after "1e+300", and that space is dropped before the ellipsis.
  EXPECT_EQ(rules::lsl_label(lsl), "x (EEG - skipped: sampling rate 1e+300\u2026");
}

TEST(ConnectedRows, FiltersTitlesAndTemplateTexts) {
  json info = {
      {"a_off", {{"is_connected", false}, {"name", "Off"}}},
      {"b_lsl",
       {{"device_type", "LSL"},
        {"name", "Stream"},
        {"channels_type", {" eeg ", "EEG", "misc"}},
        {"channels_count", 32},
        {"srate", 250.5}}},
      {"c_lsl", {{"device", "LSL"}, {"name", "Bare"}, {"channels_count", 32}}},
      {"d_text", {{"is_connected", "yes"}, {"template", "tpl"}}},
      {"e_plain", 7},
      {"f_bad_name", {{"template_name", 3}, {"template", "ignored"}}},
  };
  // Only a_off is dropped, because its is_connected is the boolean false. The text "yes", a
  // missing field and even the bare number 7 all count as connected. Rows follow the sorted keys,
  // which fixes the indices below.
  auto rows = build_connected_rows(state::records::parse_devices(info), {"d_text"});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].port, "b_lsl");
  // Two of the three channel types become EEG after trimming and ignoring case, so the title says
  // 2Ch although channels_count claims 32. The next row has no type list and falls back to its
  // count.
  EXPECT_NE(rows[0].title.find(" (EEG - 2Ch, 250.5 Hz)"), std::string::npos) << rows[0].title;
  EXPECT_NE(rows[1].title.find(" (Unknown - 32Ch, 0 Hz)"), std::string::npos) << rows[1].title;
  EXPECT_EQ(rows[2].template_text, "tpl");
  EXPECT_TRUE(rows[2].disconnecting);
  EXPECT_EQ(rows[3].template_text, "active");
  // A template_name of the wrong type does not fall through to the template field; the row gets
  // the default text instead.
  EXPECT_EQ(rows[4].template_text, "active");
  EXPECT_TRUE(connected_row_matches(rows[3], "e_pl"));
  EXPECT_FALSE(connected_row_matches(rows[3], "zzz"));
}

TEST(ConnectedRows, CacheRebuildsOnRevisionOrDisconnectingChange) {
  state::AppState s;
  s.set_devices_info(json{{"p1", {{"name", "One"}}}});
  RowsCache cache;
  EXPECT_TRUE(cache.refresh(s));
  EXPECT_FALSE(cache.refresh(s));
  s.set_devices_info(json{{"p1", {{"name", "One"}}}, {"p2", {{"name", "Two"}}}});
  EXPECT_TRUE(cache.refresh(s));
  EXPECT_FALSE(cache.refresh(s));
  // This writes to the set directly, with no setter involved, so the cache has to notice the
  // change in the set itself.
  s.connection.disconnecting.insert("p1");
  EXPECT_TRUE(cache.refresh(s));
  EXPECT_EQ(cache.rows.size(), 2u);
  EXPECT_TRUE(cache.rows[0].disconnecting);
}

// The device must equal "random" after trimming and ignoring case, so "randomish" is left out, as
// is the entry that is no object. Cards are sorted by label, not by key: k5 comes first and k1
// last.
TEST(SyntheticCards, PortsCountsLabelsAndOrder) {
  std::map<std::string, json> t = {
      {"k1", {{"device", " Random "}, {"template_name", "my gen"}, {"active", {true, true, false, true}}}},
      {"k2", {{"device", "randomish"}, {"template_name", "no"}}},
      {"k3", {{"device", "random"}, {"template_name", "Alpha"}, {"port", "RANDOM"}, {"channels", {1, 2, 3, 4}}}},
      {"k4",
       {{"device", "random"},
        {"template_name", ""},
        {"port", "  my port  "},
        {"active", json::array()},
        {"channels", {"a"}}}},
      {"k5", {{"device", "random"}, {"template_name", "Alph"}}},
      {"k6", "not an object"},
  };
  auto cards = synthetic::build_cards(state::records::parse_templates(t));
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].label, "Alph");
  EXPECT_EQ(cards[0].port, "gen_Alph");
  EXPECT_EQ(cards[1].label, "Alpha (4 ch)");
  // A port that merely repeats "RANDOM" is replaced by one built from the template name. A real
  // one is kept, trimmed and with its inner space turned into an underscore, as the k4 card shows.
  EXPECT_EQ(cards[1].port, "gen_Alpha");
  EXPECT_EQ(cards[2].label, "k4");
  EXPECT_EQ(cards[2].port, "my_port");
  // Three of the four active flags are true, so the count is 3 and not the length of the list.
  EXPECT_EQ(cards[3].label, "my gen (3 ch)");
  EXPECT_EQ(cards[3].port, "gen_my_gen");
  EXPECT_TRUE(synthetic::card_matches(cards[0], "gen_"));
  EXPECT_FALSE(synthetic::card_matches(cards[2], "gen_"));
}

TEST(SyntheticCards, CacheAndConnectSnapshot) {
  state::AppState s;
  s.set_all_templates({{"g", {{"device", "random"}, {"template_name", "g"}}}});
  synthetic::CardCache cache;
  EXPECT_TRUE(cache.refresh(s));
  EXPECT_FALSE(cache.refresh(s));
  // Device changes must also rebuild the cards, since the cache holds the connected ports; an
  // empty object already counts as connected.
  s.set_devices_info(json{{"gen_g", json::object()}});
  EXPECT_TRUE(cache.refresh(s));
  EXPECT_TRUE(cache.connected_ports.contains("gen_g"));
  synthetic::snapshot_connect_config(s, "gen_g", "g");
  EXPECT_EQ(s.connect_configs.at("gen_g")["template_name"], "g");
  // An unknown template name must leave the earlier snapshot for the port untouched.
  synthetic::snapshot_connect_config(s, "gen_g", "missing");
  EXPECT_EQ(s.connect_configs.at("gen_g")["template_name"], "g");
}

TEST(LslRows, ParsingLabelsAndMalformedMemory) {
  rules::reset_malformed_memory_for_tests();
  test::clear_log();
  std::vector<json> streams = {
      {{"name", "EEG-Amp"}, {"uid", "u1"}, {"type", "EEG"}, {"channels_count", 8}, {"srate", 250.0}},
      {{"name", "A very long stream name that goes on and on"}, {"uid", "u2"}},
      {{"name", "blank"}, {"uid", "   "}, {"zeta", 1}},
      {{"name", "neg"}, {"uid", "u3"}, {"channels_count", -4}, {"srate", "fast"}},
      json("not an object"),
  };
  // A blank uid or a non-object costs a stream its row. A bad count or rate does not: -4 and
  // "fast" both become 0.
  auto rows = rules::parse_lsl_streams(streams);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rules::lsl_label(rows[0]), "EEG-Amp (EEG - 8Ch, 250 Hz)");
  EXPECT_EQ(rules::lsl_label(rows[1]), "A very long stream name that goes on an\u2026");
  EXPECT_EQ(rules::lsl_label(rows[2]), "neg (Unknown - 0Ch, 0 Hz)");
  EXPECT_TRUE(rules::lsl_row_matches(rows[0], "u1"));
  auto log = test::log_text();
  // The uid is logged raw, blanks included, and the keys appear sorted because JSON objects keep
  // them in order.
  EXPECT_NE(log.find("Malformed LSL stream payload from backend (name=blank, uid=   , keys=[name,uid,zeta])"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(name=?, uid=?, keys=[])"), std::string::npos);
  EXPECT_EQ(rules::malformed_memory_size(), 2u);
  test::clear_log();
  // The same payloads again must log nothing: each malformed one is reported once and then
  // remembered.
  rules::parse_lsl_streams(streams);
  EXPECT_EQ(test::log_text().find("Malformed"), std::string::npos);

  // The memory stops growing at its cap.
  std::vector<json> many;
  // Each name differs so that each payload counts as new. The loop has to supply enough of them to
  // reach the cap, or the equality below fails.
  for (int i = 0; i < 1500; ++i) many.push_back(json{{"name", fmt::format("n{}", i)}, {"uid", ""}});
  rules::parse_lsl_streams(many);
  EXPECT_EQ(rules::malformed_memory_size(), rules::kMalformedMemoryCap);
}

TEST(CorvanaRules, FamilyTemplateAndLabels) {
  struct Key {
    const char* name;
    const char* want;
  } keys[] = {{"CV korda-taska", "template_korda"},
              {"CV ZUNA8 01", "template_zuna8"},
              {"cv quilo 7", "template_orven"},
              {"Pelvo X", "template_pelvo"},
              {"taska", "template_taska"}};
  for (const auto& k : keys) EXPECT_EQ(corvana::model_template_key(k.name), k.want) << k.name;

  EXPECT_FALSE(corvana::family_device_connected(
      state::records::parse_devices(json{{"p", {{"is_connected", false}, {"name", "CV Orven 1"}}}})));
  // A name that is not text is passed over and the model decides; the next case is recognised by
  // its source_port alone.
  EXPECT_TRUE(corvana::family_device_connected(
      state::records::parse_devices(json{{"p", {{"name", 5}, {"model", "CV Orven"}}}})));
  EXPECT_TRUE(corvana::family_device_connected(
      state::records::parse_devices(json{{"p", {{"source_port", "Corvana-12"}, {"is_connected", 1}}}})));
  EXPECT_FALSE(
      corvana::family_device_connected(state::records::parse_devices(json{{"p", {{"name", "Other amp"}}}, {"q", 3}})));
  EXPECT_FALSE(corvana::family_device_connected(state::records::parse_devices(json::array())));

  EXPECT_STREQ(corvana::action_label(state::ConnectMode::Impedance), "Start Impedance");
  EXPECT_STREQ(corvana::action_label(state::ConnectMode::TestSignal), "Start Test Signal");
  EXPECT_STREQ(corvana::mode_text(state::ConnectMode::TestSignal), "Test signal");
  EXPECT_EQ(corvana::status_line(false, false, true), "Bluetooth scan runs continuously (results refresh every ~5 s).");
  EXPECT_EQ(corvana::status_line(false, true, true), "Scanning for more devices\u2026");
  // With the last flag false, the first flag picks between the two paused texts, and connecting
  // takes priority over connected.
  EXPECT_EQ(corvana::status_line(false, true, false), "Scanning paused while a device is connected.");
  EXPECT_EQ(corvana::status_line(true, true, false), "Scanning paused while connecting\u2026");
}

TEST(ViewStateLines, OrderCapAndScanLines) {
  state::AppState s;
  s.set_devices_info(json{
      {"dev1", {{"is_connected", false}, {"test_signal", true}}},
      {"dev2", {{"is_connected", "no"}}},
      {"dev3", 42},
  });
  s.bt_scan.active = true;
  s.bt_scan.devices = {{"A", {}, false}, {"B", {}, true},  {"C", {}, false},
                       {"D", {}, false}, {"E", {}, false}, {"F", {}, false}};
  s.set_lsl_streams({json::object(), json::object()});
  auto lines = view_state_lines(s, "Corvana");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "tab: Corvana");
  EXPECT_EQ(lines[1], "connected devices: 3");
  EXPECT_EQ(lines[2].rfind("test signal devices: ", 0), 0u);
  // Only the boolean false marks a device as offline; the text "no" does not. All three entries
  // still count as connected devices above.
  EXPECT_EQ(lines[3], "offline (connection lost): dev1");
  EXPECT_EQ(lines[4], "scanning (6 found)");
  // At most five names are listed, so F is left out here although the line before counts all six.
  EXPECT_EQ(lines[5], "available devices: A, B (stale), C, D, E");
  EXPECT_EQ(lines[6], "LSL streams available: 2");

  // Seven lines before the scan lines: only the scanning line fits.
  s.connection.pending_connection = "P";
  s.connection.queued_connect = state::QueuedConnect{"t", "Q", "Corvana"};
  s.bt_scan.error = "radio off";
  lines = view_state_lines(s, "Synthetic");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "connecting: P");
  EXPECT_EQ(lines[5], "waiting for previous disconnect: Q");
  EXPECT_EQ(lines[6], "scan error: radio off");
  EXPECT_EQ(lines[7], "scanning (6 found)");

  // Eight or more before: exactly the first eight and no scan line.
  s.connection.connection_error = std::pair<std::string, std::string>{"X", "timeout"};
  s.connection.disconnecting.insert("Z");
  s.connection.stopping_ports.insert("Z");
  lines = view_state_lines(s, "Network (LSL)");
  ASSERT_EQ(lines.size(), 8u);
  // The "scan error" line may remain, as it does not contain the word "scanning".
  for (const auto& l : lines) EXPECT_EQ(l.find("scanning"), std::string::npos);
}

}  // namespace
}  // namespace plexa::ui::views::connect
