/*
 * Gives the test process a throwaway home: HOME and the XDG folders point into a fresh temporary
 * folder, and the log is written there too. A single function-local static does this on first use,
 * and the helpers for paths and logs go through it, so they also work from another file's static
 * initialiser.
 */
#include "test_env.hpp"
#include "support/temp_dir.hpp"

#include "logging/logging.hpp"
#include "paths/paths.hpp"
#include "logging/thread_name.hpp"

#include <cstdlib>
#include <fstream>

namespace plexa::test {

namespace {
struct Env {
  std::filesystem::path home;
  std::optional<logging::LoggerHandle> logger;
  Env() {
    home = make_temp_dir("plexa-ui-test-");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    logging::set_main_thread();
    logger = logging::init_with(home / "testlog", "plexa_ui=debug", false);
  }
};
Env& env() {
  static Env e;
  return e;
}
// Set up before main so that nothing resolves a real home first.
const bool g_ready = (env(), true);
}  // namespace

const std::filesystem::path& temp_home() { return env().home; }

// An unreadable file and an empty one both come back as "".
std::string read_file(const std::filesystem::path& p) { return paths::read_text(p, std::size_t{1} << 30).value_or(""); }

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string log_text() {
  // Flushed first so that lines logged just before the call are in the text.
  logging::flush();
  return read_file(env().home / "testlog" / "ui_rCURRENT.log");
}

void clear_log() {
  logging::flush();
  std::ofstream(env().home / "testlog" / "ui_rCURRENT.log", std::ios::trunc);
}

}  // namespace plexa::test
