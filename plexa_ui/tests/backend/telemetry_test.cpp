// The update probe against a local HTTPS server whose certificate comes from a test CA made here.
#include "peer.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/own_process.hpp"
#include "backend/zmq_client/telemetry.hpp"
#include "test_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>

namespace t = plexa::backend::zmq_client::telemetry;
using plexa::state::read_state;

namespace {

// Runs update probes against an HTTPS server on loopback and reads the outcome from the shared
// state, the server's request log and the suite's log file. The suite set-up makes a CA, a
// certificate signed by it and one python server that the fixture's tests share; a test writes the
// reply with serve(), calls run_probe() and compares the state. The tests after the fixture do
// without that server: one floods the probe queue, and two check that a failed probe is either
// logged or added to a count.
class UpdateServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(plexa::test::make_temp_dir("plexa-https-"));
    auto d = [](const char* f) { return (*dir_ / f).string(); };
    std::filesystem::create_directories(*dir_ / "www");
    // The signing step below takes its extensions from this file, not from the request. The entry
    // must be an IP entry because the probe's URL names the host by address.
    std::ofstream(d("san.cnf")) << "subjectAltName=IP:127.0.0.1\n";
    ASSERT_EQ(peer::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=Plexa test CA", "-keyout", d("ca.key"), "-out", d("ca.pem")}),
              0);
    ASSERT_EQ(peer::run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                         d("srv.key"), "-out", d("srv.csr")}),
              0);
    ASSERT_EQ(peer::run({"openssl", "x509", "-req", "-in", d("srv.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
                         "-CAcreateserial", "-days", "2", "-extfile", d("san.cnf"), "-out", d("srv.pem")}),
              0);
    // The server prints its port on its first line.
    std::string cmd = "/usr/bin/python3 '" +
                      (std::filesystem::path(PLEXA_SOURCE_DIR) / "plexa_ui/tests/backend/https_peer.py").string() +
                      "' '" + d("srv.pem") + "' '" + d("srv.key") + "' '" + d("www") + "' '" + d("requests.log") +
                      "' & echo $!";
    // The parentheses send the output of both the shell and the background server to server.out,
    // so its first line is the pid from echo and its second the port. pclose() waits only for the
    // shell, not for the server it left running.
    FILE* p = popen(("(" + cmd + ") > " + d("server.out")).c_str(), "r");
    pclose(p);
    // Python starts after the shell has already returned, so the port may not be in the file yet.
    // Polling until the second line is there keeps std::stoi below from being given an empty
    // string.
    ASSERT_TRUE(peer::wait_for(
        [&] {
          std::ifstream f(d("server.out"));
          std::string pid, port;
          return std::getline(f, pid) && std::getline(f, port) && !port.empty();
        },
        std::chrono::seconds(20)));
    std::ifstream f(d("server.out"));
    std::string pid, port;
    std::getline(f, pid);
    std::getline(f, port);
    pid_ = std::stoi(pid);
    port_ = std::stoi(port);
  }
  static void TearDownTestSuite() {
    // pid_ stays -1 when the set-up stops early, and kill(-1, SIGKILL) would signal every process
    // this user may signal, so the guard must stay.
    if (pid_ > 0) kill(pid_, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  // The temporary stream closes at the end of the statement, so the whole body is on disk before
  // the next probe asks for it. Each call replaces the previous reply.
  void serve(const std::string& body) { std::ofstream(*dir_ / "www" / "cvinfo.json") << body; }
  t::ProbeConfig config(bool with_ca = true) const {
    t::ProbeConfig c;
    c.url = "https://127.0.0.1:" + std::to_string(port_) + "/cvinfo.json";
    c.ca_bundle = with_ca ? (*dir_ / "ca.pem").string() : std::string();
    c.timeout_ms = 5000;
    return c;
  }
  // The log belongs to the shared server and keeps growing across tests, so callers index from the
  // end and don't rely on a total.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream f(*dir_ / "requests.log");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

  // A new fixture object is made for each test, so each starts with a new state, while the static
  // members below last for the whole suite.
  plexa::state::StateHandle st = plexa::state::make_state();
  static inline std::filesystem::path* dir_ = nullptr;
  static inline int pid_ = -1;
  static inline int port_ = 0;
};

}  // namespace

TEST_F(UpdateServer, NewerVersionAndFirmwareTargets) {
  // One usable target among three: the lower-case name must come out as ORVEN, while a version
  // that is not numeric and one that is not a string are dropped without spoiling the rest of the
  // reply.
  serve(R"({"Plexa3Version": "v3.2.0", "FirmwareVersion": {"orven": "2.0.1", "TASKA": "soon", "KORDA": 3}})");
  t::run_probe(st, "device_connected:CV AB 12", std::string("CV AB 12"), config());
  {
    // The inner block ends the read handle's life before the next probe has to update the same
    // state.
    auto g = read_state(st);
    EXPECT_EQ(g->latest_version, "v3.2.0");
    EXPECT_EQ(g->firmware_state.target_versions(), (std::map<std::string, std::string>{{"ORVEN", "2.0.1"}}));
    EXPECT_EQ(g->firmware_state.targets().at("ORVEN"), (t::Version{2, 0, 1}));
    EXPECT_EQ(g->firmware_state.targets_revision(), 1u);
  }
  // The reply has not changed, so the targets are equal and the revision must stay at 1. Passing
  // no serial also gives the request without device_sn that is checked below.
  t::run_probe(st, "again", std::nullopt, config());
  EXPECT_EQ(read_state(st)->firmware_state.targets_revision(), 1u) << "same targets: no new revision";
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  // The second-to-last entry is the first probe: "CV AB 12" loses its "CV " prefix and the
  // remaining space is percent-encoded, giving AB%2012.
  EXPECT_EQ(reqs[reqs.size() - 2], "/cvinfo.json?source=plexa_ui&os=linux&version=3.1.0&device_sn=AB%2012");
  EXPECT_EQ(reqs.back(), "/cvinfo.json?source=plexa_ui&os=linux&version=3.1.0");
}

TEST_F(UpdateServer, SameOrUnreadableVersionClearsTheOffer) {
  // Seeding an offer makes the clearing visible; in a new state an empty latest_version would
  // prove nothing.
  plexa::state::write_state(st)->latest_version = "3.9.9";
  serve(R"({"Plexa3Version": "3.1.0"})");
  t::run_probe(st, "startup", std::nullopt, config());
  EXPECT_FALSE(read_state(st)->latest_version);
  plexa::state::write_state(st)->latest_version = "3.9.9";
  // 3.1.1 is above the running 3.1.0, so a parser that ignored the suffix would offer it. The last
  // reply in this test shows that the same number without the suffix is offered.
  serve(R"({"Plexa3Version": "3.1.1-beta"})");
  t::run_probe(st, "startup", std::nullopt, config());
  EXPECT_FALSE(read_state(st)->latest_version);
  serve(R"({"Plexa3Version": "3.1.1"})");
  t::run_probe(st, "startup", std::nullopt, config());
  EXPECT_EQ(read_state(st)->latest_version, "3.1.1");
}

TEST_F(UpdateServer, OversizedOrDeepRepliesAreRefused) {
  if (plexa::test::ran_in_own_process()) return;
  // The huge body is 9 MiB of blanks before valid JSON, above the 8388608-byte (8 MiB) limit; read
  // in full it would offer 3.5.0. The deep one nests 100000 arrays against a limit of 256 and must
  // be refused without exhausting the stack.
  struct Case {
    const char* reason;
    std::string body;
  } cases[] = {
      {"huge", std::string((std::size_t{9} << 20), ' ') + R"({"Plexa3Version": "3.5.0"})"},
      {"deep", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    plexa::state::write_state(st)->latest_version = "9.0.0";
    serve(c.body);
    t::run_probe(st, c.reason, std::nullopt, config());
    // A refused reply keeps the old offer, unlike a readable reply with an unusable version, which
    // clears it.
    EXPECT_EQ(read_state(st)->latest_version, "9.0.0");
  }
  if (test_log::captured()) {
    EXPECT_EQ(test_log::count("CVINFO check (huge) failed: request failed: reply too large (8388608 bytes)"), 1u)
        << test_log::text();
    EXPECT_EQ(test_log::count("CVINFO check (deep) failed: invalid json: nesting deeper than 256 levels"), 1u)
        << test_log::text();
  }
}

TEST_F(UpdateServer, FailuresLeaveTheStateAlone) {
  if (plexa::test::ran_in_own_process()) return;
  plexa::state::write_state(st)->latest_version = "9.0.0";
  // This reply would change the offer to 3.5.0 if it were accepted, so the unchanged 9.0.0 shows
  // that the probe stopped at the certificate.
  serve(R"({"Plexa3Version": "3.5.0"})");
  // Verification stays on: without the test CA the server's certificate is refused.
  t::run_probe(st, "startup", std::nullopt, config(false));
  EXPECT_EQ(read_state(st)->latest_version, "9.0.0");
  serve("{not json");
  t::run_probe(st, "startup", std::nullopt, config());
  EXPECT_EQ(read_state(st)->latest_version, "9.0.0");
  // A body that is not text is a decode failure, not a JSON one.
  serve("{\"Plexa3Version\": \"3.5.0\xff\"}");
  t::run_probe(st, "not-text", std::nullopt, config());
  EXPECT_EQ(read_state(st)->latest_version, "9.0.0");
  if (test_log::captured()) {
    // The offset counts from zero: the key with its quotes, colon and space fills bytes 1 to 17
    // after the brace, the opening quote is 18, 3.5.0 is 19 to 23, and the bad byte is 24.
    EXPECT_EQ(test_log::count("CVINFO check (not-text) failed: response decode failed: invalid UTF-8 at byte 24"), 1u)
        << test_log::text();
    EXPECT_EQ(test_log::count("CVINFO check (not-text) failed: invalid json"), 0u);
  }
  auto missing = config();
  missing.url += ".missing";  // 404
  t::run_probe(st, "startup", std::nullopt, missing);
  EXPECT_EQ(read_state(st)->latest_version, "9.0.0");
}

namespace {

// Threads of this process whose name starts with `prefix` (the kernel keeps 15 bytes of a name).
int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    // A thread can end between the directory listing and this read; the read then fails and the
    // thread is not counted. Searching backwards from position 0 matches the prefix only at the
    // start of the name.
    if (std::getline(f, name) && name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(UpdateProbePool, ABurstOfProbesToAServerThatNeverAnswersRunsOnAFewThreads) {
  plexa::test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  t::ProbeConfig cfg;
  cfg.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/cvinfo.json";
  // Far longer than the loop below takes, so no running probe times out and frees its place while
  // the queue is being filled.
  cfg.timeout_ms = 60000;

  auto st = plexa::state::make_state();
  for (int i = 0; i < 500; ++i) t::trigger_cvinfo_probe(st, "device_connected:CV " + std::to_string(i), "CV 1", cfg);
  // 34 is 32 waiting plus 2 running, so at least 466 of the 500 triggers must be turned away.
  EXPECT_LE(t::probes_in_flight(), 34) << "a bounded queue and two running";
  EXPECT_LE(threads_named("cv.cvinfo"), 2);
  EXPECT_GE(test_log::count("cvinfo probe queue full"), 1u) << test_log::text();
  EXPECT_LE(test_log::count("cvinfo probe queue full"), 10u) << "a flood leaves a handful of lines";

  // Closing the listener resets what waits in its backlog; the rest is refused at once.
  silent.close();
  ASSERT_TRUE(peer::wait_for([] { return t::probes_in_flight() == 0; }, std::chrono::seconds(120)));
  // The in-flight count can reach zero shortly before the worker threads have ended, hence a
  // second wait.
  ASSERT_TRUE(peer::wait_for([] { return threads_named("cv.cvinfo") == 0; }, std::chrono::seconds(30)))
      << "the workers end with an empty queue";
}

}  // namespace

namespace {

// The number in each "CVINFO check: N more failed checks not logged" line, summed.
std::size_t counted_in_log() {
  const std::string text = test_log::text(), tail = " more failed checks not logged";
  std::size_t sum = 0;
  for (std::size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
    // The tail begins with a space at position at, so the backward search starts one before it and
    // finds the space in front of the number. In "CVINFO check: 5 more failed", from lands on the
    // 5.
    std::size_t from = text.rfind(' ', at - 1) + 1;
    sum += std::stoul(text.substr(from, at - from));
  }
  return sum;
}

TEST(UpdateProbeFailures, EveryFailedProbeIsLoggedOrCounted) {
  if (!test_log::captured()) GTEST_SKIP() << "the log goes to standard error";
  t::ProbeConfig cfg;
  cfg.url = "http://127.0.0.1:1/cvinfo.json";  // refused at once
  cfg.timeout_ms = 5000;
  auto st = plexa::state::make_state();
  // The log is shared by the whole process, so only the growth since this point belongs to the
  // test.
  const std::size_t before = counted_in_log();
  constexpr int kProbes = 60;
  for (int i = 0; i < kProbes; ++i) t::run_probe(st, "device_connected:CV X", std::string("CV X"), cfg);
  // Failures held back exist only as a count in memory until this call writes them, so the sum
  // below would fall short without it.
  t::log_suppressed_failures();
  const std::size_t lines = test_log::count("CVINFO check (device_connected:CV X) failed");
  EXPECT_LT(lines, static_cast<std::size_t>(kProbes)) << "not one line per failed probe";
  EXPECT_EQ(lines + counted_in_log() - before, static_cast<std::size_t>(kProbes)) << test_log::text();
}

TEST(UpdateProbeFailures, AFewLinesAMinuteReachTheLogAndTheRestAreCountedOnce) {
  if (!test_log::captured()) GTEST_SKIP() << "the log goes to standard error";
  using std::chrono::seconds;
  // A window of its own, after whatever this process logged before (so it runs last).
  const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const std::size_t before = counted_in_log();
  // lines is for the step's own reason, whereas counted adds up over the steps.
  struct Step {
    const char* reason;
    int failures;
    seconds at;
    std::size_t lines;    // of this reason in the log afterwards
    std::size_t counted;  // in count lines so far
  };
  // Twenty lines a minute reach the log.
  constexpr std::size_t kLines = 20;
  // Of the 25 failures in the burst, 20 are logged and 5 counted. Three more at 30 s fall in the
  // same minute and raise the count to 8; the two at 61 s are logged, so it stays at 8.
  constexpr std::size_t kOver = 25 - kLines;
  const Step steps[] = {
      // After each step the probes have run out: what was held back is counted then.
      {"burst", 25, seconds(0), kLines, kOver},
      {"none", 0, seconds(1), 0, kOver},  // said once only
      {"later", 3, seconds(30), 0, kOver + 3},
      // A new minute lets lines through again.
      {"next minute", 2, seconds(61), 2, kOver + 3},
  };
  for (const auto& s : steps) {
    // The time is passed in, so a minute goes by without sleeping.
    for (int i = 0; i < s.failures; ++i) t::log_probe_failure(s.reason, "request failed: refused", t0 + s.at);
    t::log_suppressed_failures();
    const std::string line = fmt::format("CVINFO check ({}) failed: request failed: refused", s.reason);
    EXPECT_EQ(test_log::count(line), s.lines) << s.reason << "\n" << test_log::text();
    EXPECT_EQ(counted_in_log() - before, s.counted) << s.reason << "\n" << test_log::text();
  }
}

}  // namespace
