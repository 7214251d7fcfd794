#pragma once
// Starts the backend stand-in (tests/peers/backend) in a private HOME and talks to its control file
// and request log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/temp_dir.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peer {

inline std::string source_dir() {
  const char* s = std::getenv("PLEXA_SOURCE_DIR");
  return s ? s : PLEXA_SOURCE_DIR;
}

// Polls about every 10 ms on the caller's thread, so the predicate must bear repeated calls. The
// last call after the deadline counts a condition that came true during the final sleep, and means
// the predicate runs at least once even with a zero limit.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// posix_spawn does not search PATH, so argv[0] has to be a path to the program. The caller owns
// the returned pid and must reap it with waitpid; -1 means nothing was started.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  return pid;
}

inline int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string cmd;
  for (const auto& s : argv) {
    cmd += '\'';
    // Inside single quotes the shell takes everything literally except the quote itself, so it's
    // becomes 'it'\''s'. Scripts passed as one argument survive unchanged this way.
    for (char c : s) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' ";
  }
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int rc = pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One stand-in process with its own directory; HOME points there so discovery finds utils.json.
class Backend {
 public:
  explicit Backend(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    dir_ = plexa::test::make_temp_dir("plexa-backend-");
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data-home").c_str(), 1);
    unsetenv("CVPLEXA_ZMQ_PORT");
    // No process runs yet and pid_ is -1, so this call writes the file without waiting for an
    // acknowledgement.
    control(nlohmann::json::object());
    start();
  }
  ~Backend() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void start(int port = 0) {
    std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/peers/backend/backend_standin.py",
                                  "--data-dir",       (dir_ / "data").string(),
                                  "--control",        control_path().string(),
                                  "--request-log",    log_path().string(),
                                  "--utils-json",     utils_path().string()};
    if (port) {
      argv.push_back("--port");
      argv.push_back(std::to_string(port));
      argv.push_back("--epoch");
      // A start on a given port also gets a new epoch: the first passes 101, the next 102.
      argv.push_back(std::to_string(++restarts_ + 100));
    }
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    // The file of an earlier run would satisfy the wait below at once and give port() a stale
    // answer.
    std::filesystem::remove(utils_path());
    pid_ = spawn(argv);
    wait_for([&] { return std::filesystem::exists(utils_path()); }, std::chrono::seconds(20));
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Makes a second stop() do nothing, so a test may stop the peer itself before the destructor
      // does.
      pid_ = -1;
    }
  }

  nlohmann::json utils() const {
    std::ifstream f(utils_path());
    return nlohmann::json::parse(f, nullptr, false);
  }
  int port() const { return utils()["socket_port"].get<int>(); }
  std::string db() const { return utils()["current_save_file"].get<std::string>(); }

  // Replaces the control file; a running peer has taken it when this returns.
  void control(const nlohmann::json& c) {
    auto tmp = control_path().string() + ".tmp";
    const std::string text = c.dump();
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename puts it in place and the peer cannot read half of it.
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, control_path());
    if (pid_ > 0) {
      const bool seen = wait_for(
          [&] {
            std::ifstream f(control_path().string() + ".seen");
            return std::string(std::istreambuf_iterator<char>(f), {}) == text;
          },
          std::chrono::seconds(20));
      if (!seen) ADD_FAILURE() << "the stand-in never took the control " << text;
    }
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_path());
    std::string line;
    while (std::getline(f, line)) {
      // A line that does not parse, such as one still being written, is skipped rather than thrown
      // on.
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (!v.is_discarded()) out.push_back(v["raw"]);
    }
    return out;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path utils_path() const { return dir_ / ".cache/cvplexa/log/utils.json"; }
  std::filesystem::path control_path() const { return dir_ / "control.json"; }
  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }

  std::filesystem::path dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int restarts_ = 0;
};

}  // namespace peer
