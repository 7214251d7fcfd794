// Suite-wide set-up. PLEXA_TEST_LOG=<filter> sends the suite's log to standard error (for debugging a failing run).
#include "backend/db_poller/worker.hpp"
#include "logging/logging.hpp"
#include "backend/zmq_client/telemetry.hpp"

#include "test_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <cstdlib>

namespace {
std::filesystem::path g_log_dir;
const bool g_log = [] {
  // The update probe never leaves this machine in tests.
  setenv("PLEXA_DOWNLOADS_URL", "https://127.0.0.1:9", 0);
  if (const char* f = std::getenv("PLEXA_TEST_LOG")) {
    static auto handle = plexa::logging::init_with(std::nullopt, f, true);
  } else {
    // Otherwise the log goes to a file that tests of log behaviour read.
    std::string tmpl = plexa::test::temp_template("plexa-backend-log-");
    if (mkdtemp(tmpl.data())) {
      g_log_dir = tmpl;
      // Per-user directories resolved once per process: keep them out of the real home.
      for (const char* v : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        setenv(v, (g_log_dir / "home" / v).c_str(), 1);
      static auto handle = plexa::logging::init_with(g_log_dir, "plexa_ui=info", false);
    }
  }
  return true;
}();

// Detached probe and poller threads must be done before static destruction starts.
struct QuietExit : ::testing::Environment {
  void TearDown() override {
    for (int i = 0; i < 1000; ++i) {
      if (plexa::backend::zmq_client::telemetry::probes_in_flight() == 0 &&
          plexa::backend::db_poller::worker::pollers_running() == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    if (!g_log_dir.empty()) std::filesystem::remove_all(g_log_dir, ec);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new QuietExit);
}  // namespace

namespace test_log {
bool captured() { return !g_log_dir.empty(); }
std::string text() {
  plexa::logging::flush();
  std::ifstream in(g_log_dir / "ui_rCURRENT.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::size_t count(std::string_view needle) {
  std::string t = text();
  std::size_t n = 0;
  for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
  return n;
}
}  // namespace test_log
