/*
 * Builds the files, links and recordings that tests work on, below the temporary test home.
 * Recordings come from a Python script: the spec goes in as a file, the script writes the
 * database, and its standard output is parsed as JSON. Failures in the child process are reported
 * to the running test as non-fatal, so a caller still gets a value back.
 */
#include "support/trees.hpp"

#include "support/test_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace plexa::test {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& tag) {
  static std::atomic<int> n{0};
  // The counter keeps two calls with the same tag apart, also across threads: "x" gives x-0, then
  // x-1.
  fs::path d = temp_home() / "trees" / (tag + "-" + std::to_string(n++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void touch(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void set_mtime(const fs::path& p, std::int64_t unix_secs) {
  struct timeval tv[2] = {{static_cast<time_t>(unix_secs), 0}, {static_cast<time_t>(unix_secs), 0}};
  ::utimes(p.c_str(), tv);
}

// The two files come first because they create the folders and the hard link needs an existing
// target. A symlink's target is relative to the folder of the link itself, so "a" from root/b
// means root/a.
void link_maze(const fs::path& root) {
  touch(root / "a" / "subj-1_run-1.db", "one");
  touch(root / "c" / "subj-2_run-1.db", "two");
  fs::create_directory_symlink(".", root / "self");
  fs::create_directory_symlink("..", root / "a" / "up");
  fs::create_directory_symlink("a", root / "b");
  fs::create_symlink("subj-1_run-1.db", root / "a" / "subj-1_run-2.db");
  fs::create_hard_link(root / "a" / "subj-1_run-1.db", root / "subj-1_run-3.db");
}

namespace {
// Single-quotes a word for the shell; an inner quote closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

std::string python(const std::vector<std::string>& args, const std::string& stdin_text) {
  // Process and thread are in the name so that parallel calls do not overwrite each other's input.
  fs::path in = temp_home() / ("py-stdin-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  touch(in, stdin_text);
  std::string cmd = "/usr/bin/python3";
  for (const auto& a : args) cmd += fmt::format(" {}", quote(a));
  cmd += fmt::format(" < {}", quote(in.string()));
  FILE* f = ::popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  std::string out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  int rc = ::pclose(f);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

nlohmann::json write_recording(const fs::path& db, const nlohmann::json& spec) {
  fs::path spec_file = db;
  // Appends to the whole name, so rec.db gives rec.db.spec.json beside it.
  spec_file += ".spec.json";
  touch(spec_file, spec.dump());
  std::string out = python(
      {std::string(PLEXA_SOURCE_DIR) + "/plexa_ui/tests/record/make_recording.py", spec_file.string(), db.string()});
  fs::remove(spec_file);
  return nlohmann::json::parse(out);
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, for a condition that came true during the final sleep; a
  // zero limit still checks once.
  return cond();
}

}  // namespace plexa::test
