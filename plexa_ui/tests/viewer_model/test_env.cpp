/*
 * Builds one process-wide environment during static initialisation and offers file, log and Python
 * helpers on top of it. The temporary home and the logger live in a single object that temp_home()
 * and the log helpers reach through env(). Python scripts are written under that home and run as
 * child processes, and the raw double helpers exchange arrays with them through files.
 */
#include "test_env.hpp"

#include "logging/logging.hpp"
#include "platform/thread.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>

namespace plexa::test {

namespace {
struct Env {
  std::filesystem::path home;
  std::optional<logging::LoggerHandle> logger;
  Env() {
    // mkdtemp() replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/plexa-ui-test-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    platform::set_main_thread();
    // Comes after the variables are set and the main thread is marked, so the logger starts in the
    // finished environment.
    logger = logging::init_with(home / "testlog", "plexa_ui=debug,tavrin_core=warn", false);
  }
};
Env& env() {
  // A function-local static is built on first use, so a caller in another file's static
  // initialiser still gets a complete environment.
  static Env e;
  return e;
}
// Set up before main so that nothing resolves a real home first.
const bool g_ready = (env(), true);
}  // namespace

const std::filesystem::path& temp_home() { return env().home; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string log_text() {
  // Buffered log lines must reach the file before it is read, or a message just logged would seem
  // to be absent.
  logging::flush();
  return read_file(env().home / "testlog" / "ui_rCURRENT.log");
}

void clear_log() {
  logging::flush();
  std::ofstream(env().home / "testlog" / "ui_rCURRENT.log", std::ios::trunc);
}

}  // namespace plexa::test

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace plexa::test {

std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  // A new number per call keeps scripts of one process from overwriting each other.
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
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed: " << cmd;
  return out;
}

std::vector<double> read_f64(const std::filesystem::path& p) {
  std::string bytes = read_file(p);
  // Integer division drops trailing bytes that do not fill a double: 20 bytes give two values.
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
