// The one string getter under each rule, and the CA file every client trusts, read once.
#include "util/env.hpp"
#include "util/json_field.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace plexa::util {
namespace {

using nlohmann::json;
using Space = TextRule::Space;

TEST(JsonText, EachRuleDecidesWhatCountsAsAbsent) {
  const json doc = {{"plain", "  a b \t"},    {"blank", " \t "}, {"nbsp", "\xc2\xa0x\xc2\xa0"},
                    {"ideo", "\xe3\x80\x80"}, {"empty", ""},     {"number", 3},
                    {"null", nullptr}};
  const struct {
    const char* key;
    TextRule rule;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", {}, "  a b \t"},
      {"plain", {.trim = true}, "a b"},
      {"plain", {.non_blank = true}, "  a b \t"},
      {"blank", {.trim = true}, ""},
      {"blank", {.non_blank = true}, std::nullopt},
      {"empty", {}, ""},
      {"empty", {.non_blank = true}, std::nullopt},
      // A no-break space is Unicode white space but not ASCII's.
      {"nbsp", {.trim = true}, "x"},
      {"nbsp", {.trim = true, .space = Space::Ascii}, "\xc2\xa0x\xc2\xa0"},
      {"ideo", {.non_blank = true}, std::nullopt},
      {"ideo", {.non_blank = true, .space = Space::Ascii}, "\xe3\x80\x80"},
      {"number", {}, std::nullopt},
      {"null", {}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(doc, c.key, c.rule), c.want)
        << c.key << " trim=" << c.rule.trim << " non_blank=" << c.rule.non_blank
        << " ascii=" << (c.rule.space == Space::Ascii);
  EXPECT_EQ(json_text(json::array({"a"}), "0"), std::nullopt) << "not an object";
  EXPECT_EQ(json_text(json("text"), "text"), std::nullopt);
}

// Clients on several threads see one value, and a later change of the environment changes nothing.
TEST(CaBundle, ReadOnceForEveryThread) {
  setenv("CURL_CA_BUNDLE", "  /first/ca.pem \n", 1);
  std::vector<std::string> seen(8);
  {
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = curl_ca_bundle(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>{"/first/ca.pem"});
  setenv("CURL_CA_BUNDLE", "/second/ca.pem", 1);
  EXPECT_EQ(curl_ca_bundle(), "/first/ca.pem");
  EXPECT_EQ(&curl_ca_bundle(), &curl_ca_bundle());
  unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
}  // namespace plexa::util
