// Token file rules, quota parsing, token extraction and the REST reply rules.
#include "backend/chat_client/auth.hpp"
#include "backend/chat_client/protocol.hpp"
#include "chat_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace cc = plexa::backend::chat_client;
namespace auth = cc::auth;
namespace ct = plexa::chat_test;
using nlohmann::json;

namespace {

// Checks how chat credentials and quotas get from disk and from server replies into typed values.
// Token files are saved and loaded in fresh directories, JSON payloads go through the quota,
// token, expiry and status parsers, and the last test sends requests that are refused or cannot
// connect. Several tests run a table of inputs through one function. This constant is a complete
// token file: its null remaining_usd and unknown extra key must not stop it loading, and the file
// rules cut a broken copy from it.
const char* kSignedIn = R"({
  "access": "a1", "refresh": "r1", "expires_unix": 1800000000, "operator_email": "ada@example.com",
  "quota": {"available": true, "enabled": true, "scope": "usage", "status": "normal", "limit_usd": 5,
            "remaining_usd": null, "window_end_utc": "2026-12-31T00:00:00Z", "extra": 1}
})";

TEST(ChatTokens, RoundTripThroughAnOwnerOnlyFile) {
  // The subdirectory does not exist yet, so save_tokens() has to create it, and the 0700 below is
  // the mode it chose.
  auto dir = ct::fresh_dir("tokens") / "cvplexa";
  auth::Tokens t{"acc", "ref", 1'800'000'000, "ada@example.com", {}};
  t.quota.available = true;
  t.quota.scope = "usage";
  t.quota.status = "normal";
  t.quota.limit_usd = 5.0;
  ASSERT_TRUE(auth::save_tokens(cc::ChatEnvironment::Production, dir, t));
  EXPECT_EQ(ct::file_mode(dir), 0700u);
  EXPECT_EQ(ct::file_mode(dir / "chat_auth.json"), 0600u);
  EXPECT_EQ(auth::load_tokens(cc::ChatEnvironment::Production, dir), t);
  // Tokens saved for one environment must not appear in the other, even with the same directory.
  EXPECT_EQ(auth::load_tokens(cc::ChatEnvironment::Development, dir), auth::Tokens{});
  std::string text = ct::read_file(dir / "chat_auth.json");
  EXPECT_TRUE(text.starts_with("{\n  \"access\": \"acc\",\n  \"refresh\": \"ref\",\n  \"expires_unix\": 1800000000,"))
      << text;
  // An unset amount is written as null and not left out. That matters on loading, where a quota
  // object without one of its keys can make the whole file invalid, as the file rules show for
  // window_end_utc.
  EXPECT_NE(text.find("\"remaining_usd\": null"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(ChatTokens, WiderFileIsTightenedAfterReading) {
  auto dir = ct::fresh_dir("wide");
  ct::write_file(dir / "chat_auth.json", kSignedIn);
  ::chmod((dir / "chat_auth.json").c_str(), 0644);
  // Loading has a side effect here: it succeeds on the 0644 file and also narrows the mode to
  // 0600.
  EXPECT_EQ(auth::load_tokens(cc::ChatEnvironment::Production, dir).access, "a1");
  EXPECT_EQ(ct::file_mode(dir / "chat_auth.json"), 0600u);
}

TEST(ChatTokens, FileRules) {
  struct Case {
    const char* name;
    std::string text;
    bool signed_in;
  };
  std::string no_window = kSignedIn;
  // Cuts exactly one key with its value and comma, so the copy is still valid JSON and the missing
  // key is the only reason to reject it. The searched text must match the constant, spacing
  // included.
  no_window.replace(no_window.find("\"window_end_utc\""),
                    std::string("\"window_end_utc\": \"2026-12-31T00:00:00Z\",").size(), "");
  // Leaving out the whole quota is fine, but an incomplete one is not. An expiry of 0 and an empty
  // e-mail are accepted, so loading checks the form of the file and not whether the token is still
  // valid.
  std::vector<Case> cases = {
      {"complete", kSignedIn, true},
      {"no quota key", R"({"access":"a","refresh":"r","expires_unix":0,"operator_email":""})", true},
      {"quota without window end", no_window, false},
      {"duplicate key", R"({"access":"a","access":"b","refresh":"r","expires_unix":0,"operator_email":""})", false},
      {"float expiry", R"({"access":"a","refresh":"r","expires_unix":1.5,"operator_email":""})", false},
      {"missing refresh", R"({"access":"a","expires_unix":0,"operator_email":""})", false},
      {"trailing text", R"({"access":"a","refresh":"r","expires_unix":0,"operator_email":""} x)", false},
      {"null text", R"({"access":null,"refresh":"r","expires_unix":0,"operator_email":""})", false},
  };
  for (const auto& c : cases) {
    auto dir = ct::fresh_dir("rules");
    ct::write_file(dir / "chat_auth.json", c.text);
    auto t = auth::load_tokens(cc::ChatEnvironment::Production, dir);
    EXPECT_EQ(!t.access.empty(), c.signed_in) << c.name;
    // Rejection is all or nothing: the row without a refresh token has a readable access token,
    // yet none of it may be returned.
    if (!c.signed_in) { EXPECT_EQ(t, auth::Tokens{}) << c.name; }
    // A damaged token file is left alone until the next save.
    EXPECT_EQ(ct::read_file(dir / "chat_auth.json"), c.text) << c.name;
  }
  EXPECT_EQ(auth::load_tokens(cc::ChatEnvironment::Production, std::nullopt), auth::Tokens{});
}

TEST(ChatQuota, FromPayload) {
  // The limit comes from the entry in scopes that the scope key names, while remaining_usd is
  // taken from the top level, where a number given as text is accepted. With no enabled key the
  // quota counts as enabled.
  auto q = cc::quota_from_payload(
      {{"scope", "team"}, {"status", " warn "}, {"scopes", {{"team", {{"limit_usd", 12.5}}}}}, {"remaining_usd", "3"}});
  EXPECT_TRUE(q.available);
  EXPECT_TRUE(q.enabled);
  EXPECT_EQ(q.scope, "team");
  EXPECT_EQ(q.status, "warn");
  EXPECT_EQ(q.limit_usd, 12.5);
  EXPECT_EQ(q.remaining_usd, 3.0);
  EXPECT_FALSE(q.usage_ratio);

  auto text = cc::quota_from_payload({{"limit_usd", " 7.25 "}, {"enabled", false}});
  EXPECT_EQ(text.limit_usd, 7.25);
  EXPECT_FALSE(text.enabled);
  EXPECT_EQ(text.scope, "usage");
  EXPECT_EQ(text.status, "normal");

  // "inf" is not usable as a limit, so the scope's value is passed over and the top-level 4 is
  // taken.
  auto inf = cc::quota_from_payload(
      {{"scopes", {{"usage", {{"limit_usd", "inf"}}}}}, {"limit_usd", 4}, {"window_end_utc", " w "}});
  EXPECT_EQ(inf.limit_usd, 4.0);
  EXPECT_EQ(inf.window_end_utc, "w");

  // With nothing to read, scope and status stay empty and don't get the "usage" and "normal"
  // defaults of a filled payload.
  for (const json& empty : {json::object(), json(nullptr), json("x"), json::array()}) {
    auto e = cc::quota_from_payload(empty);
    EXPECT_FALSE(e.available);
    EXPECT_EQ(e.scope, "");
    EXPECT_EQ(e.status, "");
  }
  EXPECT_FALSE(cc::quota_from_payload({{"scopes", {{"usage", 5}}}}).enabled);
}

TEST(ChatTokens, ExtractTokens) {
  // Fixes the current time at 1000000 s so that relative lifetimes have exact results: expires_in
  // 3600 gives 1003600.
  cc::protocol::set_clock([] { return cc::protocol::WallClock::time_point(std::chrono::seconds(1'000'000)); });
  auto nested = auth::extract_tokens({{"tokens", {{"accessToken", " A "}, {"refresh", "R"}, {"expires_in", 3600}}}});
  EXPECT_EQ(nested.access, "A");
  EXPECT_EQ(nested.refresh, "R");
  EXPECT_EQ(nested.expires_unix, 1'003'600);
  // A top-level key hides the nested one even when unusable.
  auto hidden = auth::extract_tokens({{"expires_at", 0}, {"tokens", {{"expires_at", 2'000'000}}}});
  EXPECT_EQ(hidden.expires_unix, 0);
  // The unreadable top-level expires_at still hides the nested 5, and the lookup then moves on to
  // expires_in: 1000000 + 60.
  auto later = auth::extract_tokens({{"expires_at", "x"}, {"expires_in", "60"}, {"tokens", {{"expires_at", 5}}}});
  EXPECT_EQ(later.expires_unix, 1'000'060);
  auto first = auth::extract_tokens(
      {{"access_token", "a"}, {"access", "b"}, {"access_token_expires_unix", 9}, {"expires_unix", 8}});
  EXPECT_EQ(first.access, "a");
  EXPECT_EQ(first.expires_unix, 9);
  // The clock is set for the whole process, so the fixed time would otherwise carry over into
  // later tests.
  cc::protocol::set_clock({});
}

TEST(ChatTokens, ParseUnix) {
  struct Case {
    json v;
    std::optional<std::int64_t> out;
  };
  // Text must be a whole number, so "1.5" is refused, but a JSON number is cut towards zero: -12.9
  // gives -12. Numbers too large are held at INT64_MAX, while text that is too large is refused. A
  // boolean does not count as 0 or 1.
  std::vector<Case> cases = {
      {" 42 ", 42},
      {"+7", 7},
      {"-3", -3},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {12.9, 12},
      {-12.9, -12},
      {json(18446744073709551615ULL), INT64_MAX},
      {1e30, INT64_MAX},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::parse_unix(c.v), c.out) << c.v.dump();
}

TEST(ChatRest, ParseResponseStatus) {
  using R = auth::HttpResult;
  auto e401 = auth::parse_response_status(R(auth::HttpReply{401, R"({"detail":" bad token "})"}));
  // error() may be read only when there is no value, so this has to stop the test.
  ASSERT_FALSE(e401);
  EXPECT_EQ(e401.error().message, "bad token");
  EXPECT_EQ(e401.error().status, 401);
  auto e502 = auth::parse_response_status(R(auth::HttpReply{502, "<html>"}));
  EXPECT_EQ(e502.error().message, "server returned HTTP 502");
  EXPECT_EQ(e502.error().status, 502);
  auto e302 = auth::parse_response_status(R(auth::HttpReply{302, ""}));
  EXPECT_EQ(e302.error().message, "server returned HTTP 302");
  // A blank body with a success status is a valid answer and becomes JSON null, not a parse error.
  auto ok204 = auth::parse_response_status(R(auth::HttpReply{204, "  "}));
  ASSERT_TRUE(ok204);
  EXPECT_TRUE(ok204->is_null());
  auto bad = auth::parse_response_status(R(auth::HttpReply{200, "{x"}));
  EXPECT_TRUE(bad.error().message.starts_with("json: "));
  EXPECT_EQ(bad.error().status, 200) << "the service did answer, though not readably";
  auto transport = auth::parse_response_status(R(std::unexpected(std::string("request failed: timeout"))));
  EXPECT_EQ(transport.error().message, "request failed: timeout");
  // Without a status, a caller can tell that no reply arrived at all, unlike the 200 case above.
  EXPECT_FALSE(transport.error().status);
  // The blank detail and the error that is not text are both passed over before message is used.
  EXPECT_EQ(auth::auth_error_from_payload({{"detail", " "}, {"error", 1}, {"message", "m"}}), "m");
  EXPECT_FALSE(auth::auth_error_from_payload("detail"));
}

TEST(ChatRest, PlainHttpOnlyToThisComputer) {
  // A private network address is refused like a public one, and ftp is refused even to loopback.
  for (const char* url :
       {"http://example.com/api", "http://10.1.2.3:8080/x", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    auto r = auth::AGENT().send({"GET", url, {}, {}});
    ASSERT_FALSE(r) << url;
    // The prefix separates a request stopped by the URL rule from one that was tried and failed,
    // which reads "request failed: " below.
    EXPECT_TRUE(r.error().starts_with("request refused: ")) << r.error();
  }
  // Loopback plain http is allowed (nothing listens on port 9: a transport failure, not a refusal).
  auto local = auth::AGENT().send({"GET", "http://127.0.0.1:9/x", {}, {}});
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("request failed: ")) << local.error();
}

}  // namespace
