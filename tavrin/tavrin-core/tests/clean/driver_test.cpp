// Parity driver: the pytest files write case directories and run this with TAVRIN_CLEAN_CASES naming
// a file of case directories, one per line; each case's outputs are written back into its directory.
#include <gtest/gtest.h>

#include <functional>

#include "driver_ops.hpp"

TEST(Driver, RunCases) {
  const char* list = std::getenv("TAVRIN_CLEAN_CASES");
  if (!list) GTEST_SKIP() << "TAVRIN_CLEAN_CASES not set";
  std::ifstream f(list);
  std::string dir;
  int n = 0;
  while (std::getline(f, dir)) {
    if (dir.empty()) continue;
    const auto params = clean_test::read_params(std::filesystem::path(dir) / "params.txt");
    const auto& ops = clean_test::driver_ops();
    auto it = ops.find(params.str("op"));
    ASSERT_NE(it, ops.end()) << params.str("op");
    const std::string err = it->second(dir, params);
    clean_test::write_text(std::filesystem::path(dir) / "status.txt", err.empty() ? "ok" : err);
    ++n;
  }
  EXPECT_GT(n, 0);
}
