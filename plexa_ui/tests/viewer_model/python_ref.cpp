/*
 * Hands work to Python and arrays to and from files. A script goes to a numbered file in the
 * test's home folder, runs through the shell, and its whole output is returned; the float64
 * helpers copy raw memory, without header or byte swapping.
 */
#include "python_ref.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace plexa::test {

// Arguments are only wrapped in single quotes, so none may contain one.
std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  static int counter = 0;
  auto file = temp_home() / ("script_" + std::to_string(counter++) + ".py");
  write_file(file, script);
  std::string cmd = "/usr/bin/python3 '" + file.string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Closing waits for the script and yields its exit status, so a failed Python assert fails the
  // calling test.
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed: " << cmd;
  return out;
}

std::vector<double> read_f64(const std::filesystem::path& p) {
  std::string bytes = read_file(p);
  // Rounds down: up to seven trailing bytes are ignored.
  std::vector<double> v(bytes.size() / 8);
  std::memcpy(v.data(), bytes.data(), v.size() * 8);
  return v;
}

void write_f64(const std::filesystem::path& p, const std::vector<double>& v) {
  std::string bytes(v.size() * 8, '\0');
  std::memcpy(bytes.data(), v.data(), bytes.size());
  write_file(p, bytes);
}

}  // namespace plexa::test
