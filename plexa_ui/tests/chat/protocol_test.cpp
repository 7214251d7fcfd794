// Envelope, URL building, endpoints, redaction and the parsing of server messages.
#include "backend/chat_client/protocol.hpp"
#include "backend/chat_client/ws.hpp"
#include "chat_env.hpp"

#include "util/text.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace cc = plexa::backend::chat_client;
namespace protocol = cc::protocol;
namespace ws = cc::ws;
using nlohmann::json;

namespace {

// Sets a variable for one scope. A null value removes it, so a case can rely on its absence
// whatever the surrounding environment holds. The destructor unsets the variable and does not
// bring back an earlier value.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* v) : name(std::move(n)) {
    if (v)
      setenv(name.c_str(), v, 1);
    else
      unsetenv(name.c_str());
  }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// The expected values come from Python's own quote() rather than a table. The inputs travel as one
// JSON list over stdin, which carries the empty string, control characters and non-ASCII text
// unharmed. With nothing safe, the slash is encoded as well: "a b/c" becomes "a%20b%2Fc".
TEST(ChatProtocol, PercentEncodingMatchesPythonQuoteWithNothingSafe) {
  std::vector<std::string> inputs = {
      "plexa-ui", "chatbot-0123456789ab", "a b/c", "x&y=z?#", "~._-", "Grüße 😀", "100%", "", "\t\n", "+:@!$'()*,;"};
  json in = inputs;
  std::string out = plexa::chat_test::python(
      "import json,sys,urllib.parse\n"
      "print(json.dumps([urllib.parse.quote(s, safe='') for s in json.load(sys.stdin)]))\n",
      in.dump());
  auto expected = json::parse(out).get<std::vector<std::string>>();
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(protocol::percent_encode(inputs[i]), expected[i]) << inputs[i];
}

TEST(ChatProtocol, EnvelopeIsCompactSortedAndNumbered) {
  // A fixed clock makes the timestamp predictable down to its 123 milliseconds. It also forces the
  // request ids below to differ by something other than time. The payload keys are given out of
  // order at both levels to show that sorting reaches nested objects.
  protocol::set_clock([] { return protocol::WallClock::time_point(std::chrono::milliseconds(1'765'000'000'123)); });
  json e = protocol::envelope("chat.prompt.submit", json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}});
  std::string text = protocol::compact(e);
  EXPECT_TRUE(text.starts_with("{\"payload\":{\"a\":{\"y\":2,\"z\":1},\"b\":1},\"request_id\":\"req-")) << text;
  EXPECT_NE(text.find("\"timestamp\":\"2025-12-06T05:46:40.123Z\",\"type\":\"chat.prompt.submit\"}"), std::string::npos)
      << text;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(protocol::envelope("x", nullptr)["request_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 50u);  // same clock reading, the counter part differs
  EXPECT_TRUE(std::regex_match(*ids.begin(), std::regex("req-[0-9a-f]+")));
  // An empty function takes the fixed clock away again, so the current time can be checked only by
  // its shape.
  protocol::set_clock({});
  EXPECT_TRUE(std::regex_match(protocol::utc_now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(protocol::utc_iso(protocol::WallClock::time_point{}), "1970-01-01T00:00:00.000Z");
}

// Without an explicit origin, ws becomes http and wss becomes https, host and port are kept, and
// path and query are dropped. A URL with another scheme, no scheme or no host falls back to the
// production origin. An explicit origin wins over the URL after trimming, and Development ignores
// both variables.
TEST(ChatProtocol, OriginFromTheEnvironment) {
  struct Case {
    const char* url;
    const char* origin;
    cc::ChatEnvironment env;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"  ws://127.0.0.1:8123/ws/path?x=1 ", nullptr, cc::ChatEnvironment::Production, "http://127.0.0.1:8123"},
      {"wss://chat.local:9/ws", nullptr, cc::ChatEnvironment::Production, "https://chat.local:9"},
      {"ftp://host/ws", nullptr, cc::ChatEnvironment::Production, std::string(protocol::kProductionOrigin)},
      {"host/ws", nullptr, cc::ChatEnvironment::Production, std::string(protocol::kProductionOrigin)},
      {"wss:///ws", nullptr, cc::ChatEnvironment::Production, std::string(protocol::kProductionOrigin)},
      {"ws://a:1/ws", " https://other:2 ", cc::ChatEnvironment::Production, "https://other:2"},
      {nullptr, nullptr, cc::ChatEnvironment::Production, std::string(protocol::kProductionOrigin)},
      {"ws://a:1/ws", "https://other:2", cc::ChatEnvironment::Development, std::string(protocol::kDevelopmentOrigin)},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each case, so none sees the values of the one before.
    EnvVar u("CHATBOT_SERVER_URL", c.url), o("CHATBOT_SERVER_ORIGIN", c.origin);
    EXPECT_EQ(protocol::origin(c.env), c.expected) << (c.url ? c.url : "(unset)");
  }
  EnvVar u("CHATBOT_SERVER_URL", "ws://a:1/ws");
  EXPECT_EQ(protocol::ws_url(cc::ChatEnvironment::Development), protocol::kDevelopmentWsUrl);
  EnvVar t("CHATBOT_SERVER_API_TOKEN", " k ");
  EXPECT_EQ(protocol::api_token(cc::ChatEnvironment::Production), "k");
  EXPECT_EQ(protocol::api_token(cc::ChatEnvironment::Development), "");
}

// The separator depends on whether the base URL already has a query: "?" starts one, "&" extends
// it. The session id "s id/1" goes out as "s%20id%2F1". An access token suppresses the API token
// and does not appear in the URL itself.
TEST(ChatProtocol, ConnectionUrlCarriesTheApiTokenOnlyWhenSignedOut) {
  struct Case {
    std::string base, access, api, expected;
  };
  std::vector<Case> cases = {
      {"wss://h/ws", "", "", "wss://h/ws?session_id=s%20id%2F1&user_id=plexa-ui"},
      {"wss://h/ws?v=2", "", "", "wss://h/ws?v=2&session_id=s%20id%2F1&user_id=plexa-ui"},
      {"wss://h/ws", "", "api key", "wss://h/ws?session_id=s%20id%2F1&user_id=plexa-ui&token=api%20key"},
      {"wss://h/ws", "acc", "api key", "wss://h/ws?session_id=s%20id%2F1&user_id=plexa-ui"},
  };
  for (const auto& c : cases) {
    ws::PromptConfig cfg;
    cfg.ws_url = c.base;
    cfg.access_token = c.access;
    cfg.api_token = c.api;
    cfg.session_id = "s id/1";
    EXPECT_EQ(ws::connection_url(cfg), c.expected);
  }
}

// A value runs up to the next "&" or space, so the text after it survives. The match also covers
// access_token and repeated tokens, and an empty value is left alone.
TEST(ChatProtocol, RedactsEveryTokenValue) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"GET wss://h/ws?session_id=a&token=s3cr%20t&x=1", "GET wss://h/ws?session_id=a&token=<redacted>&x=1"},
      {"token=abc", "token=<redacted>"},
      {"a?access_token=q b", "a?access_token=<redacted> b"},
      {"no secrets here", "no secrets here"},
      {"token=", "token="},
      {"x token=1&token=2", "x token=<redacted>&token=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::redact(c.in), c.out);
}

// The whole 127 range counts, as does ::1 with or without brackets and localhost in any case. The
// name has to match in full, so localhost.example is refused, and so is the empty string.
TEST(ChatProtocol, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "LocalHost"})
    EXPECT_TRUE(protocol::is_loopback_host(h)) << h;
  for (const char* h : {"128.0.0.1", "10.0.0.1", "example.com", "::2", "localhost.example", ""})
    EXPECT_FALSE(protocol::is_loopback_host(h)) << h;
}

// The type decides the kind, segment by segment: error.auth.expired is Auth, but error.quotas is
// not Quota. For the text, a detail that is not a string is passed over in favour of error,
// whereas a blank detail leads straight to the type. A type that is not a string gives plain
// "error".
TEST(ChatProtocol, ErrorFromServerMessages) {
  struct Case {
    json msg;
    ws::ServerErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {{{"type", "error.quota"}, {"payload", {{"detail", "  Monthly limit  "}}}},
       ws::ServerErrorKind::Quota,
       "Monthly limit"},
      {{{"type", "error.auth.expired"}, {"payload", json::object()}}, ws::ServerErrorKind::Auth, "error.auth.expired"},
      {{{"payload", {{"reason", "r"}}}}, ws::ServerErrorKind::Other, "r"},
      {{{"type", "error.x"}, {"payload", {{"detail", 3}, {"error", "second"}}}}, ws::ServerErrorKind::Other, "second"},
      {{{"type", "error.x"}, {"payload", {{"detail", "   "}, {"error", "e"}}}}, ws::ServerErrorKind::Other, "error.x"},
      {{{"type", "error.quotas"}, {"payload", nullptr}}, ws::ServerErrorKind::Other, "error.quotas"},
      {{{"type", 5}}, ws::ServerErrorKind::Other, "error"},
  };
  for (const auto& c : cases) {
    auto e = ws::error_from(c.msg);
    EXPECT_EQ(e.kind, c.kind) << c.msg.dump();
    EXPECT_EQ(e.message, c.text) << c.msg.dump();
  }
}

// STARTED yields the default text even beside a message. Unlike in error_from(), a blank string
// here does not end the search: the blank status gives way to stage.
TEST(ChatProtocol, ProgressStatus) {
  struct Case {
    json payload;
    std::string text;
  };
  std::vector<Case> cases = {
      {{{"status", "STARTED"}, {"message", "real"}}, "Thinking\u2026"},
      {{{"status", "  "}, {"stage", " Reading "}}, "Reading"},
      {json::object(), "Thinking\u2026"},
      {{{"detail", "d"}, {"text", 1}}, "d"},
      {"not an object", "Thinking\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::progress_status(c.payload), c.text) << c.payload.dump();
}

// A status is one line of the transcript, whatever the service sends: a long one keeps a head of whole
// characters and ends in "…".
TEST(ChatProtocol, LongProgressStatusIsCut) {
  const std::size_t most = ws::kMaxProgressBytes;
  struct Case {
    const char* name;
    std::string status;
  } cases[] = {
      {"one run of letters", std::string(20'000, 'a')},
      {"two-byte letters across the cut",
       [] {
         // The single leading letter puts each two-byte letter at an odd offset, so a cut at an
         // even byte count would split one.
         std::string s = "a";
         for (int i = 0; i < 10'000; ++i) s += "\u00e9";
         return s;
       }()},
      {"four-byte letters",
       [] {
         std::string s;
         for (int i = 0; i < 5'000; ++i) s += "\U0001F600";
         return s;
       }()},
      {"lines",
       [] {
         std::string s;
         for (int i = 0; i < 2'000; ++i) s += "step\n";
         return s;
       }()},
      {"just at the limit", std::string(most, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ws::progress_status(json{{"status", c.status}});
    EXPECT_TRUE(plexa::util::valid_utf8(got));
    if (c.status.size() <= most) {
      EXPECT_EQ(got, c.status);
      continue;
    }
    EXPECT_TRUE(got.ends_with("\u2026"));
    // The ellipsis takes three bytes in UTF-8, and they come on top of the limit, not out of it.
    const std::string head = got.substr(0, got.size() - 3);
    EXPECT_LE(head.size(), most);
    // A character of up to four bytes that does not fit leaves at most three bytes unused, so a
    // shorter head would mean that too much was cut.
    EXPECT_GT(head.size(), most - 4);
    EXPECT_TRUE(c.status.starts_with(head));
  }
}

TEST(ChatProtocol, ParseFinal) {
  // The number among the citations is dropped but the empty string stays. The empty quality_plots
  // list makes the single quality_plot count.
  auto r = protocol::parse_final({{"text", "  hi  "},
                                  {"citations", {"a", "", 3, "b"}},
                                  {"quality_plots", json::array()},
                                  {"quality_plot", {{"image_data_url", " data:x "}, {"device_id", " d "}}},
                                  {"quota", nullptr}});
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(r.citations, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_EQ(r.quality_plots.size(), 1u);
  EXPECT_EQ(r.quality_plots[0], (cc::ChatQualityPlot{"d", "", "data:x"}));
  ASSERT_TRUE(r.quota);
  EXPECT_FALSE(r.quota->available);  // null is not a quota object

  // Entries with a blank URL or of the wrong type are skipped. One usable entry remains in the
  // list, so the single quality_plot is ignored.
  auto two = protocol::parse_final({{"quality_plots", {{{"image_data_url", " "}}, {{"image_data_url", "u1"}}, 7}},
                                    {"quality_plot", {{"image_data_url", "u2"}}}});
  ASSERT_EQ(two.quality_plots.size(), 1u);
  EXPECT_EQ(two.quality_plots[0].image_data_url, "u1");
  // An absent quota leaves the field unset, whereas the null above set it to an unavailable quota.
  EXPECT_FALSE(two.quota);

  auto none = protocol::parse_final("text");
  EXPECT_TRUE(none.text.empty());
  EXPECT_TRUE(none.quality_plots.empty());
}

}  // namespace
