// The zenity save dialog seen from outside: a stand-in zenity on PATH answers like the real one.
#include "platform/opener.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace plexa::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const SaveDialogRequest kRequest{"Export", "a.zip", "Zip archive", "zip"};

// PATH holds only a folder with the given zenity script (none: no zenity at all).
struct FakeZenity {
  fs::path dir;
  // Saved before the constructor body replaces PATH. An unset PATH becomes "", since a string
  // cannot be built from a null pointer.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakeZenity(const std::string& script) {
    // Process id and counter give each instance a fresh folder, so no script is left over from the
    // one before.
    dir = test::temp_home() / ("bin-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(dir);
    if (!script.empty()) {
      test::write_file(dir / "zenity", "#!/bin/sh\n" + script + "\n");
      fs::permissions(dir / "zenity", fs::perms::owner_all);
    }
    // The real folders are gone from PATH too, so scripts must keep to shell builtins or absolute
    // paths.
    setenv("PATH", dir.c_str(), 1);
  }
  ~FakeZenity() { setenv("PATH", old_path.c_str(), 1); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// The result has two layers: an error when zenity could not do its work, otherwise an optional
// path that is empty when the user dismissed the dialog. Exit status 1 is a dismissal, 255 an
// error.
TEST(SaveDialog, AnswersOfZenity) {
  {
    FakeZenity z("");
    auto r = save_file_dialog(kRequest);
    ASSERT_FALSE(r) << "a missing zenity is not a cancel";
    EXPECT_EQ(r.error(), "zenity could not be started: No such file or directory");
  }
  {
    FakeZenity z("echo /tmp/chosen.zip");
    auto r = save_file_dialog(kRequest);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, fs::path("/tmp/chosen.zip"));
  }
  {
    FakeZenity z("exit 1");
    auto r = save_file_dialog(kRequest);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "dismissed";
  }
  {
    FakeZenity z("echo 'cannot open display' >&2; exit 255");
    auto r = save_file_dialog(kRequest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "zenity failed (exit status 255)");
  }
}

// Last in this file: after end_dialogs no dialog opens in this process.
TEST(SaveDialog, ExitEndsAnOpenDialog) {
  const fs::path pid_file = test::temp_home() / "zenity.pid";
  // exec keeps the shell's process id, so the number written is that of the sleep the dialog call
  // waits for.
  FakeZenity z("echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 600");
  auto pending = std::async(std::launch::async, [] { return save_file_dialog(kRequest); });
  // Waits up to 2000 x 10 ms, about 20 seconds, since std::stoi below throws on empty text.
  for (int i = 0; i < 2000 && test::read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  const pid_t child = std::stoi(test::read_file(pid_file));
  end_dialogs();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "closed by the exit counts as dismissed";
  // Signal 0 only probes for the process. An unreaped child would still be found, so it must have
  // been waited for as well.
  EXPECT_NE(kill(child, 0), 0) << "the dialog process is gone";
  auto later = save_file_dialog(kRequest);
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace plexa::platform
