#pragma once
// The suite's log file (all modules at info), for tests of what gets logged. Not captured when
// PLEXA_TEST_LOG sends the log to standard error instead.
#include <cstddef>
#include <string>
#include <string_view>

namespace test_log {
bool captured();
std::string text();
// Occurrences of the text in the whole log so far.
std::size_t count(std::string_view needle);
}  // namespace test_log
