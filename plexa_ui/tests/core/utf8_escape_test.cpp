/*
 * Checks that bytes which are not valid UTF-8 turn into visible hex escapes, one per byte, while
 * valid text stays as it is.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace plexa::util {
namespace {

TEST(EscapeInvalidUtf8, KeepsWellFormedTextAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  // One literal is split after its ff byte because the b that follows is a hex digit and would
  // join the escape.
  for (const Case& c : std::initializer_list<Case>{
           {"plain ascii", "plain ascii"},
           {"K\u00F6ln \u2014 \U0001F9E0", "K\u00F6ln \u2014 \U0001F9E0"},
           {"a\xff"
            "b",
            "a\\xffb"},
           {"cut \xE2\x80", "cut \\xe2\\x80"},            // a sequence that ends too soon
           {"\xC0\xAF", "\\xc0\\xaf"},                    // overlong "/"
           {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},           // overlong in three bytes
           {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // a surrogate
           {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
           {"\x80 lone continuation", "\\x80 lone continuation"},
       }) {
    std::string got = escape_invalid_utf8(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_TRUE(valid_utf8(got));
  }
}

}  // namespace
}  // namespace plexa::util
