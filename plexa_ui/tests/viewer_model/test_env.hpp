#pragma once
// Every test binary runs with HOME and the XDG directories in a fresh temporary directory, set
// before any path is first resolved.
#include <filesystem>
#include <string>
#include <vector>

namespace plexa::test {

const std::filesystem::path& temp_home();
// Reads the whole file (empty when missing).
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
// The log file the tests' logger writes to, flushed.
std::string log_text();
void clear_log();

}  // namespace plexa::test

namespace plexa::test {
// Runs /usr/bin/python3 with `script` (given on stdin) and the arguments; returns its standard
// output. Fails the test when the interpreter exits non-zero.
std::string run_python(const std::string& script, const std::vector<std::string>& args = {});
// Raw little-endian doubles.
std::vector<double> read_f64(const std::filesystem::path& p);
void write_f64(const std::filesystem::path& p, const std::vector<double>& v);
}  // namespace plexa::test
