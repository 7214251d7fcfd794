// Suite-wide set-up. PLEXA_TEST_LOG=<filter> sends the suite's log to standard error (for debugging a failing run).
#include "backend/db_poller/worker.hpp"
#include "logging/logging.hpp"
#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdlib>

namespace {
const bool g_log = [] {
  // The update probe never leaves this machine in tests.
  setenv("PLEXA_DOWNLOADS_URL", "https://127.0.0.1:9", 0);
  if (const char* f = std::getenv("PLEXA_TEST_LOG")) {
    static auto handle = plexa::logging::init_with(std::nullopt, f, true);
  }
  return true;
}();

// Detached probe and poller threads must be done before static destruction starts.
struct QuietExit : ::testing::Environment {
  void TearDown() override {
    for (int i = 0; i < 1000; ++i) {
      if (plexa::backend::zmq_client::telemetry::probes_in_flight() == 0 &&
          plexa::backend::db_poller::worker::pollers_running() == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new QuietExit);
}  // namespace
