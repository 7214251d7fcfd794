// Whether a folder takes new files is what the system answers for this user, not what the mode bits
// suggest: root writes in a 0500 folder, an ordinary user not in the root-owned "/". The Record root
// and the Convert output ask the same question. Run as root (as on CI), the checks run once more as
// nobody.
#include "support/test_env.hpp"
#include "support/trees.hpp"
#include "ui/views/convert/validation.hpp"
#include "ui/views/record/parts/logic/naming.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

extern char** environ;

namespace plexa {
namespace {

namespace nm = ui::views::record::parts::logic::naming;
namespace va = ui::views::convert::validation;
namespace fs = std::filesystem;

constexpr const char* kMarkVar = "PLEXA_FOLDER_ACCESS_MARK";
constexpr const char* kNoPermission = "No write permission in parent directory";

TEST(FolderAccess, WhatThisUserMayWriteIn) {
  const bool root = geteuid() == 0;
  fs::path base = test::fresh_dir("access");
  fs::create_directories(base / "locked");
  fs::permissions(base / "locked", fs::perms(0500));
  const std::string missing_below_root = "/plexa-folder-access-" + std::to_string(getpid()) + "/rec";
  struct Case {
    bool as_root;
    fs::path path;
    nm::DirectoryCheck record;
    const char* convert;  // nullptr: accepted
  };
  const Case cases[] = {
      {true, base / "locked", {}, nullptr},
      {true, base / "locked" / "new", {std::nullopt, true}, nullptr},
      {false, base / "locked", {}, "Output directory is not writable"},
      {false, base / "locked" / "new", {kNoPermission, false}, kNoPermission},
      {false, "/", {}, "Output directory is not writable"},
      {false, missing_below_root, {kNoPermission, false}, kNoPermission},
  };
  for (const auto& c : cases) {
    if (c.as_root != root) continue;
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(nm::check_directory(c.path.string()), c.record);
    EXPECT_EQ(va::check_output_dir(c.path.string()), c.convert ? std::optional<std::string>(c.convert) : std::nullopt);
  }
  fs::permissions(base / "locked", fs::perms(0700));
  if (const char* mark = std::getenv(kMarkVar)) std::ofstream(mark) << geteuid();
}

// Privileges are dropped for a child run of the test above.
TEST(FolderAccess, AsAnOrdinaryUserToo) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: the test above already ran as an ordinary user";
  const char* setpriv = "/usr/bin/setpriv";
  if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "no " << setpriv << " to drop privileges with";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The child runs as nobody: its mark and its temporary home go where nobody may write, whatever
  // TMPDIR names.
  const std::string mark = "/tmp/plexa-folder-access-mark-" + std::to_string(getpid());
  fs::remove(mark);
  setenv(kMarkVar, mark.c_str(), 1);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  setenv("TMPDIR", "/tmp", 1);
  std::vector<std::string> args = {setpriv,
                                   "--reuid=nobody",
                                   "--regid=nogroup",
                                   "--clear-groups",
                                   "--",
                                   exe,
                                   "--gtest_filter=FolderAccess.WhatThisUserMayWriteIn"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, setpriv, nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unsetenv(kMarkVar);
  if (saved_tmpdir)
    setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(WIFEXITED(status));
  // 126/127: nobody may not run the binary where it lies (a private build folder).
  if (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)
    GTEST_SKIP() << "nobody cannot run " << exe << " (status " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks failed as nobody (output above)";
  std::string uid;
  std::ifstream(mark) >> uid;
  fs::remove(mark);
  EXPECT_TRUE(!uid.empty() && uid != "0") << "the child did not run the checks as an ordinary user";
}

}  // namespace
}  // namespace plexa
