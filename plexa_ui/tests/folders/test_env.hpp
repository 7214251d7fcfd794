#pragma once
// Every test binary runs with HOME and the XDG directories in a fresh temporary directory, set
// before any path is first resolved.
#include <filesystem>
#include <string>

namespace plexa::test {

const std::filesystem::path& temp_home();
// Reads the whole file (empty when missing).
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
// The log file the tests' logger writes to, flushed.
std::string log_text();
void clear_log();

}  // namespace plexa::test
