/*
 * Spawns a Python chat service as a child process and gives the chat suites the files, environment
 * and control requests to test against it. The constructor passes the service a fresh directory,
 * then waits for one JSON line on its redirected output that names the ports and the CA file.
 * After that, use() points the clients at those ports, scenario() and expire_access() steer the
 * service over HTTPS, and requests() reads back what it logged in the shared directory. The
 * destructor kills the process, so the object has to outlive each client that talks to it.
 */
#include "chat_env.hpp"

#include "support/test_env.hpp"

#include "backend/chat_client/auth.hpp"
#include "logging/logging.hpp"
#include "platform/curl_init.hpp"
#include "platform/thread.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace plexa::chat_test {

namespace {
// The service address comes from each test, never from the caller's environment.
const bool g_clean_env = [] {
  // Runs while globals are initialised, so the variables are gone before main starts the first
  // test.
  unsetenv("CHATBOT_SERVER_URL");
  unsetenv("CHATBOT_SERVER_ORIGIN");
  unsetenv("CHATBOT_SERVER_API_TOKEN");
  return true;
}();
}  // namespace

const fs::path& temp_home() { return plexa::test::temp_home(); }

// The counter is shared by all tags and never goes back, so two calls with the same tag get
// different directories, such as t1-py and t2-py.
fs::path fresh_dir(const std::string& tag) {
  static int n = 0;
  fs::path d = temp_home() / fmt::format("t{}-{}", ++n, tag);
  fs::create_directories(d);
  return d;
}

// A file that can't be opened reads as an empty string. The start-up poll and requests() rely on
// that when nothing has been written yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before a
// child process is started to read it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string log_text() { return plexa::test::log_text(); }

// Returns the permission bits alone, or 0 when stat fails.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Script and input travel through files, so neither needs shell quoting. Only the directory path
// is quoted, and it must not contain a single quote.
std::string python(const std::string& script, const std::string& input) {
  fs::path dir = fresh_dir("py");
  write_file(dir / "script.py", script);
  write_file(dir / "in.txt", input);
  std::string cmd = "/usr/bin/python3 '" + (dir / "script.py").string() + "' < '" + (dir / "in.txt").string() +
                    "' > '" + (dir / "out.txt").string() + "'";
  // A Python assert or exception ends with a nonzero status and so throws here; stderr is not
  // redirected and stays visible in the test output.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python reference failed");
  return read_file(dir / "out.txt");
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, for a condition that came true during the final sleep. With
  // a limit of zero this is the sole check.
  return cond();
}

ChatService::ChatService() {
  dir_ = fresh_dir("service");
  std::string script = std::string(PLEXA_SOURCE_DIR) + "/tests/peers/chat/chat_service.py";
  std::string out = (dir_ / "service.out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string d = dir_.string();
  // argv points into script and d, so both must stay alive as named strings until posix_spawn
  // returns.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), d.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/usr/bin/python3", &fa, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("could not start the chat service");
  posix_spawn_file_actions_destroy(&fa);
  pid_ = pid;
  nlohmann::json info;
  bool up = wait_for(
      [&] {
        std::string text = read_file(out);
        // Without a newline the line may be half written, and parsing it would throw instead of
        // polling again.
        if (text.find('\n') == std::string::npos) return false;
        info = nlohmann::json::parse(text.substr(0, text.find('\n')));
        return true;
      },
      std::chrono::seconds(60));
  if (!up) throw std::runtime_error("chat service did not start");
  https_port_ = info["https_port"];
  wss_port_ = info["wss_port"];
  ca_ = info["ca"];
}

ChatService::~ChatService() {
  // The guard matters because kill with pid -1 would signal all processes the user may signal.
  // waitpid then reaps the child, which can't ignore SIGKILL.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChatService::use() const {
  setenv("CHATBOT_SERVER_URL", ws_url().c_str(), 1);
  setenv("CHATBOT_SERVER_ORIGIN", origin().c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
}

namespace {
// libcurl may deliver a reply in several pieces, hence the append. Returning a count other than
// size * n would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Control requests trust the service's CA on their own, not through CURL_CA_BUNDLE, which the
// clients under test read once per process: a test that unsets it before its first request sees
// the system store only.
nlohmann::json control(const ChatService& s, const std::string& method, const std::string& path,
                       const nlohmann::json& body) {
  platform::curl_init_once();
  CURL* h = curl_easy_init();
  if (!h) throw std::runtime_error("control request failed: no client");
  std::string url = s.origin() + path, sent = body.dump(), reply;
  curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, s.ca().c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    // libcurl keeps this pointer without copying the text, so sent has to live until the transfer
    // ends. Other methods skip this block and go out as GET without a body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, sent.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  // An HTTP error status still gives CURLE_OK here, so the status needs its own test.
  if (rc != CURLE_OK || status >= 400)
    throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc) + " status " +
                             std::to_string(status));
  // With exceptions off, a reply that is not JSON becomes a discarded value rather than a throw.
  return nlohmann::json::parse(reply, nullptr, false);
}
}  // namespace

void ChatService::scenario(const nlohmann::json& changes) const {
  control(*this, "POST", "/_control/scenario", changes);
}
void ChatService::expire_access() const { control(*this, "POST", "/_control/expire_access", nlohmann::json::object()); }

std::vector<nlohmann::json> ChatService::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) {
      auto j = nlohmann::json::parse(line);
      // Drops the suite's own control calls, so a test sees just what the clients sent, in file
      // order.
      if (j.value("path", "").starts_with("/_control")) continue;
      out.push_back(std::move(j));
    }
  return out;
}

void ChatService::reset_log() const { std::ofstream(dir_ / "requests.jsonl", std::ios::trunc); }

}  // namespace plexa::chat_test
