// Suite-wide set-up. PLEXA_TEST_LOG=<filter> sends the suite's log to standard error (for debugging a failing run).
#include "logging/logging.hpp"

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
}  // namespace
