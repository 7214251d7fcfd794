/*
 * Checks the text and environment helpers against tables of raw bytes. The UTF-8 cases give the
 * expected position of the first fault, the ASCII cases show that bytes outside ASCII pass through
 * unchanged, and the last test sets a real environment variable and reads it under different
 * rules.
 */
#include "util/env.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace plexa::util {
namespace {

// The position is where the faulty sequence starts, not where the fault shows: "ab" followed by
// two bytes of a three-byte character gives 2, although the text ends at 4.
TEST(Utf8, FirstInvalidByteOfEachMalformedForm) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> bad;
  } cases[] = {
      {"ascii", "plain", std::nullopt},
      {"two, three and four bytes", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", std::nullopt},
      {"highest scalar", "\xf4\x8f\xbf\xbf", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut short at the end", "ab\xe2\x82", 2},
      {"lone continuation byte", "a\x80", 1},
      {"overlong slash", "ok\xc0\xaf", 2},
      {"overlong three bytes", "\xe0\x80\xaf", 0},
      {"surrogate", "x\xed\xa0\x80", 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"invalid lead byte", "abc\xff", 3},
      {"continuation missing mid-text", "\xc3(", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.bad) << c.what;
    EXPECT_EQ(valid_utf8(c.text), !c.bad) << c.what;
  }
}

TEST(AsciiLower, LowersOnlyAsciiLettersAndKeepsEveryOtherByte) {
  EXPECT_EQ(ascii_lower("Micro-Volts µV ÄÖ [AZ@az]"), "micro-volts µv ÄÖ [az@az]");
  // The length of 4 cuts the last character in half and includes a zero byte; neither may stop the
  // conversion or be altered.
  EXPECT_EQ(ascii_lower(std::string("A\0B\xc3\x89", 4)), std::string("a\0b\xc3\x89", 4));
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_TRUE(ascii_iequals("IMAGE.PNG", "image.png"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9")) << "no folding beyond ASCII";
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

TEST(AsciiUpperAndTrim, TouchOnlyAsciiWhateverTheBytesAround) {
  EXPECT_EQ(ascii_upper("micro-volts \xc2\xb5v \xc3\xa4 [az@AZ]"), "MICRO-VOLTS \xc2\xb5V \xc3\xa4 [AZ@AZ]");
  EXPECT_EQ(trim_ascii(" \t\n\v\f\rkey \r\n"), "key");
  EXPECT_EQ(trim_ascii(" \t "), "");
  // A no-break space is not ASCII white space: it stays, as the bytes of any other character.
  EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
}

// Trimming comes before the emptiness test, so blanks count as unset only when both rules are on;
// with non_empty alone they are a value.
TEST(EnvVar, EachRuleDecidesWhatCountsAsUnset) {
  constexpr const char* kName = "PLEXA_TEST_ENV_RULE";
  const struct {
    std::optional<std::string> value;  // none: unset
    EnvRule rule;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, {}, std::nullopt},
      {"", {}, ""},
      {"", {.non_empty = true}, std::nullopt},
      {"  a b \t", {}, "  a b \t"},
      {"  a b \t", {.trim = true}, "a b"},
      {" \xe3\x80\x80 ", {.trim = true}, ""},  // an ideographic space is white space too
      {" \t ", {.trim = true, .non_empty = true}, std::nullopt},
      {" \t ", {.non_empty = true}, " \t "},
      {"caf\xc3\xa9", {.utf8 = true}, "caf\xc3\xa9"},
      {"caf\xe9", {.utf8 = true}, std::nullopt},
      {"caf\xe9", {}, "caf\xe9"},
  };
  for (const auto& c : cases) {
    // Each row sets or removes the variable itself, so none inherits the value of the row before.
    if (c.value)
      setenv(kName, c.value->c_str(), 1);
    else
      unsetenv(kName);
    EXPECT_EQ(env_var(kName, c.rule), c.want) << (c.value ? *c.value : "<unset>") << " utf8=" << c.rule.utf8
                                              << " trim=" << c.rule.trim << " non_empty=" << c.rule.non_empty;
  }
  // The environment belongs to the whole process, so later tests must not find the variable.
  unsetenv(kName);
}

}  // namespace
}  // namespace plexa::util
