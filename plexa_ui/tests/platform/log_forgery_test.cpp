// Text from outside cannot end a log record early or start a forged one, whichever call logs it.
#include "logging/log.hpp"
#include "logging/panic.hpp"
#include "logging/peer_text.hpp"
#include "support/failing_thread.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace plexa {
namespace {

const std::regex kRecordStart(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (ERROR|WARN |INFO |DEBUG|TRACE) \[)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(LogOneLine, EscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain, K\u00F6ln \u2014 \U0001F9E0", "plain, K\u00F6ln \u2014 \U0001F9E0"},
           {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
           {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
           {std::string("nul\0end", 7), "nul\\x00end"},
           {"del\x7f", "del\\x7f"},
           {"nel\u0085csi\u009b", "nel\\u0085csi\\u009b"},
           {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
           {"gpj.\u202Eexe", "gpj.\\u202eexe"},
           {"\u202A\u202B\u202C\u202D", "\\u202a\\u202b\\u202c\\u202d"},
           {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
           {"\u200E\u200F\u061C", "\\u200e\\u200f\\u061c"},
           // Neighbours of those stay as they are.
           {"\u2027\u202F\u2065\u206A\u200D\u2010\u061B\u061D", "\u2027\u202F\u2065\u206A\u200D\u2010\u061B\u061D"},
           {"bad \xff\n", "bad \\xff\\n"},
       }) {
    EXPECT_EQ(logging::one_line(c.in), c.out) << c.in;
  }
}

// A forged record arrives through a peer text, a text logged without `peer()`, a module path and
// an overlong message: each call leaves exactly one record.
TEST(LogOneLine, NoCallForgesARecord) {
  const std::string forged = "ok\n2026-12-17 00:00:00,000 ERROR [cv.zmq] forged: line \x1b[31mred\r\u2028x";
  test::clear_log();
  logging::warn("plexa_ui::test", "backend said: {}", logging::peer(forged));
  logging::warn("plexa_ui::test", "path {}", forged);
  logging::warn("plexa_ui::test\nforged", "target");
  logging::warn("plexa_ui::test", "{}", std::string(1 << 20, '\n'));
  const auto lines = lines_of(test::log_text());
  ASSERT_EQ(lines.size(), 4u) << test::log_text();
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, kRecordStart)) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    EXPECT_EQ(l.find("\u2028"), std::string::npos) << l;
    EXPECT_LE(l.size(), logging::kMaxRecordBytes + 200);
  }
  EXPECT_NE(lines[0].find("backend said: ok\\n2026-12-17 00:00:00,000 ERROR [cv.zmq] forged: line \\x1b[31mred"),
            std::string::npos);
}

// The panic report keeps its own layout (header, then the backtrace), but a payload's line feed is
// escaped.
TEST(LogOneLine, PanicPayloadStaysOnTheHeaderLine) {
  const std::string header = "panic in thread 'cv.test-forge' at ";
  const auto found = test::log_after_failing_thread(
      "cv.test-forge", [] { throw logging::Panic("boom\n2026-12-17 00:00:00,000 ERROR [main] forged: x"); }, header);
  ASSERT_TRUE(found);
  const std::string& log = *found;
  ASSERT_NE(log.find(header), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\\n2026-12-17 00:00:00,000 ERROR [main] forged: x\n"), std::string::npos) << log;
  for (const auto& l : lines_of(log)) EXPECT_FALSE(l.starts_with("2026-12-17 00:00:00,000")) << log;
  EXPECT_GT(lines_of(log).size(), 1u) << "the backtrace follows on lines of its own";
}

}  // namespace
}  // namespace plexa
