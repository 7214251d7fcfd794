#pragma once
// For a case that needs a process of its own: it depends on what a process reads once (the CA file)
// or spends a per-process budget (log lines). ctest runs each case alone, so there it just runs; a
// binary run whole runs the case again, alone, in a child, and takes the child's verdict as its own.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace plexa::test {

// True when the case was run in a child (its verdict reported here): the caller returns at once.
// False when this process runs this case only: the caller runs it.
inline bool ran_in_own_process() {
  const testing::UnitTest* unit = testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() <= 1) return false;
  const testing::TestInfo* info = unit->current_test_info();
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  std::fflush(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "could not run " << exe << " again for this case";
    return true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed in a process of its own (its output is above)";
  return true;
}

}  // namespace plexa::test
