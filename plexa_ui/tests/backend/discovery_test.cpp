// utils.json discovery: candidates in order, the remembered path, and files any local user could
// have planted.
#include "backend/zmq_client/discovery.hpp"
#include "paths/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using plexa::backend::zmq_client::discovery::get_utils_dict_from;

namespace {
struct Discovery : ::testing::Test {
  fs::path dir;
  Discovery() {
    dir = plexa::test::make_temp_dir("plexa-discovery-");
    plexa::backend::zmq_client::discovery::detail::forget_remembered_utils_path();
  }
  ~Discovery() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path write(const char* name, const std::string& text, mode_t mode = 0600) {
    auto p = dir / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
};
}  // namespace

TEST_F(Discovery, FirstReadableCandidateWinsAndIsRemembered) {
  auto a = dir / "a/utils.json", b = write("b/utils.json", R"({"socket_port": 2})");
  write("c/utils.json", R"({"socket_port": 3})");
  auto v = get_utils_dict_from({a, b, b, dir / "c/utils.json"});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["socket_port"], 2);
  EXPECT_EQ(plexa::backend::zmq_client::discovery::detail::remembered_utils_path(), b);
  // The remembered file is read first, even when an earlier candidate appears later.
  write("a/utils.json", R"({"socket_port": 1})");
  EXPECT_EQ((*get_utils_dict_from({a, b}))["socket_port"], 2);
  // Once it breaks, the candidates are tried again in order and the winner remembered.
  write("b/utils.json", "{broken");
  EXPECT_EQ((*get_utils_dict_from({a, b}))["socket_port"], 1);
  EXPECT_EQ(plexa::backend::zmq_client::discovery::detail::remembered_utils_path(), a);
}

TEST_F(Discovery, FailedRememberedPathIsKeptUntilAnotherSucceeds) {
  auto b = write("b/utils.json", R"({"socket_port": 2})");
  ASSERT_TRUE(get_utils_dict_from({b}));
  fs::remove(b);
  EXPECT_FALSE(get_utils_dict_from({dir / "none.json"}));
  EXPECT_EQ(plexa::backend::zmq_client::discovery::detail::remembered_utils_path(), b);
}

TEST_F(Discovery, FilesOthersCouldWriteAreIgnored) {
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true}, {0644, true},  {0660, true},  {0664, true},
               {0620, true}, {0602, false}, {0666, false}, {0622, false}};
  for (const auto& c : cases) {
    plexa::backend::zmq_client::discovery::detail::forget_remembered_utils_path();
    auto p = write("m/utils.json", R"({"socket_port": 1})", c.mode);
    EXPECT_EQ(get_utils_dict_from({p}).has_value(), c.accepted) << std::oct << c.mode;
  }
  // An ignored file does not stop the search: the next candidate is read.
  auto other = write("o/utils.json", R"({"socket_port": 2})", 0666);
  auto ok = write("k/utils.json", R"({"socket_port": 3})", 0664);
  auto v = get_utils_dict_from({other, ok});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["socket_port"], 3);
}

TEST_F(Discovery, FilesOwnedBySomeoneElseAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  auto foreign = write("f/utils.json", R"({"socket_port": 1})");
  ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
  EXPECT_FALSE(get_utils_dict_from({foreign}));
  ASSERT_EQ(chown(foreign.c_str(), geteuid(), getegid()), 0);
  EXPECT_TRUE(get_utils_dict_from({foreign}));
}

TEST_F(Discovery, CandidatePathsFollowHomeAndTheProgramsDataDirectory) {
  const auto& project = plexa::paths::project_dirs();
  ASSERT_TRUE(project);
  setenv("HOME", dir.c_str(), 1);
  // The data-directory candidate is the program's own data directory, never recomputed from the
  // environment (a relative XDG_DATA_HOME is not a base directory).
  setenv("XDG_DATA_HOME", "relative/share", 1);
  auto c = plexa::backend::zmq_client::discovery::utils_candidates();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], dir / ".cache/cvplexa/log/utils.json");
  EXPECT_EQ(c[1], dir / "Library/Logs/cvplexa/utils.json");
  EXPECT_EQ(c[2], project->data_dir / "log/utils.json");
  EXPECT_EQ(c[3], project->data_dir / "Logs/utils.json");
  EXPECT_TRUE(c[2].is_absolute());
  // A home that is not UTF-8 is not offered; the data directory still is.
  setenv("HOME", (dir.string() + "/h\xff").c_str(), 1);
  c = plexa::backend::zmq_client::discovery::utils_candidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], project->data_dir / "log/utils.json");
}

TEST_F(Discovery, BackendFilesLieBesideTheDiscoveryFile) {
  setenv("HOME", dir.c_str(), 1);
  const auto first = dir / ".cache/cvplexa/log";
  // Nothing there yet: where the backend would write first.
  EXPECT_EQ(plexa::backend::zmq_client::discovery::backend_files_dir(), first);
  // The first candidate that exists.
  write("Library/Logs/cvplexa/utils.json", "{}");
  EXPECT_EQ(plexa::backend::zmq_client::discovery::backend_files_dir(), dir / "Library/Logs/cvplexa");
  // The file discovery read wins over the order.
  auto elsewhere = write("elsewhere/utils.json", R"({"socket_port": 9})");
  ASSERT_TRUE(get_utils_dict_from({elsewhere}));
  EXPECT_EQ(plexa::backend::zmq_client::discovery::backend_files_dir(), dir / "elsewhere");
}

namespace {
// Bytes this process has read through read(2) and the like so far.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long v = 0;
    io >> v;
    if (key == "rchar:") return v;
  }
  return -1;
}
}  // namespace

TEST_F(Discovery, AnUnchangedFileIsNotReadAgainAndAChangedOneIs) {
  std::string pad(400000, ' ');
  auto p = write("u/utils.json", R"({"socket_port": 7, "pad": ")" + pad + "\"}");
  ASSERT_EQ((*get_utils_dict_from({p}))["socket_port"], 7);
  long long before = bytes_read();
  ASSERT_GE(before, 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ((*get_utils_dict_from({p}))["socket_port"], 7);
  EXPECT_LT(bytes_read() - before, static_cast<long long>(pad.size())) << "fifty asks, not one read of the file";
  write("u/utils.json", R"({"socket_port": 8})");
  EXPECT_EQ((*get_utils_dict_from({p}))["socket_port"], 8);
}

TEST_F(Discovery, WhatIsNoSmallRegularFileIsSkippedAtOnce) {
  auto fifo = dir / "fifo" / "utils.json";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir / "zero" / "utils.json";
  fs::create_directories(zero.parent_path());
  fs::create_symlink("/dev/zero", zero);
  auto sparse = write("sparse/utils.json", "");
  ASSERT_EQ(truncate(sparse.c_str(), off_t{1} << 30), 0);
  auto deep = write("deep/utils.json", std::string(100000, '['));
  auto ok = write("ok/utils.json", R"({"socket_port": 9})");
  auto v = get_utils_dict_from({fifo, zero, sparse, deep, ok});
  ASSERT_TRUE(v) << "each bad candidate is passed over";
  EXPECT_EQ((*v)["socket_port"], 9);
}
