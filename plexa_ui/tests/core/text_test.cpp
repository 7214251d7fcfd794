#include "util/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plexa::util {
namespace {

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
  EXPECT_EQ(ascii_lower(std::string("A\0B\xc3\x89", 4)), std::string("a\0b\xc3\x89", 4));
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_TRUE(ascii_iequals("IMAGE.PNG", "image.png"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9")) << "no folding beyond ASCII";
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

}  // namespace
}  // namespace plexa::util
