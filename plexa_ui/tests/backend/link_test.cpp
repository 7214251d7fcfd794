// The REQ link against a real ZeroMQ peer: replies it must not take, and what it says about them.
#include "backend/zmq_client/link.hpp"
#include "peer.hpp"
#include "support/temp_dir.hpp"
#include "test_log.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

namespace z = plexa::backend::zmq_client;
using namespace std::chrono_literals;

namespace {

// Answers "big" with `size` bytes, "bad" with text that is not UTF-8, anything else with JSON.
const char* kPeer = R"(
import os, sys, zmq
port_file, size = sys.argv[1], int(sys.argv[2])
s = zmq.Context().socket(zmq.REP)
port = s.bind_to_random_port('tcp://127.0.0.1')
with open(port_file + '.part', 'w') as f:
    f.write(str(port))
os.rename(port_file + '.part', port_file)
big = b'x' * size
while True:
    m = s.recv()
    s.send(big if m == b'big' else b'{"a": "\xff"}' if m == b'bad' else b'{"ok": true}')
)";

std::size_t peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

}  // namespace

TEST(Link, OversizedAndUndecodableRepliesAreRefusedAndNamed) {
  const std::filesystem::path dir = plexa::test::make_temp_dir("plexa-link-");
  const auto port_file = dir / "port";
  // Larger than all this process ever held, so taking it in would raise the peak by its size.
  const std::size_t big = std::max<std::size_t>(std::size_t{64} << 20, 2 * peak_rss_bytes());
  const pid_t pid = peer::spawn({"/usr/bin/python3", "-c", kPeer, port_file.string(), std::to_string(big)});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(peer::wait_for([&] { return std::filesystem::exists(port_file); }, 60s));
  std::string port;
  std::ifstream(port_file) >> port;

  auto ctx = std::make_shared<zmq::context_t>();
  {
    z::ZmqLink link(ctx, z::Timeouts{60'000, 60'000});
    link.connect("tcp://127.0.0.1:" + port);
    const std::size_t peak_before = peak_rss_bytes();
    struct Case {
      const char* request;
      std::optional<std::string> reply;
      z::ExchangeFailure failure;
    };
    const Case cases[] = {
        {"ok", R"({"ok": true})", z::ExchangeFailure::None}, {"big", std::nullopt, z::ExchangeFailure::Refused},
        {"ok", R"({"ok": true})", z::ExchangeFailure::None}, {"big", std::nullopt, z::ExchangeFailure::Refused},
        {"bad", std::nullopt, z::ExchangeFailure::NotUtf8},  {"ok", R"({"ok": true})", z::ExchangeFailure::None},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      auto r = link.exchange(c.request);
      EXPECT_EQ(r.has_value(), c.reply.has_value()) << (r ? r->size() : 0) << " bytes taken in";
      if (r && c.reply) { EXPECT_EQ(*r, *c.reply); }
      EXPECT_EQ(link.last_failure(), c.failure);
    }
    EXPECT_LT(peak_rss_bytes() - peak_before, big / 4) << "the refused reply was held in memory";
    EXPECT_EQ(z::describe(z::ExchangeFailure::NotUtf8, 12000), "reply is not valid UTF-8");
    EXPECT_EQ(z::describe(z::ExchangeFailure::TimedOut, 12000), "timed out after 12000 ms");
    EXPECT_NE(z::describe(z::ExchangeFailure::Refused, 12000).find("larger than 8388608 bytes"), std::string::npos);
    if (test_log::captured()) {
      // Each kind once per streak: the two refusals were apart, so twice.
      EXPECT_EQ(test_log::count("backend reply refused: larger than 8388608 bytes"), 2u) << test_log::text();
      EXPECT_EQ(test_log::count("backend reply is not valid UTF-8"), 1u) << test_log::text();
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

namespace {

// Answers every request with JSON and logs it to a file; "bye" is answered and then the process ends
// at once, closing its connection, as a backend killed between two requests.
const char* kDyingPeer = R"(
import os, sys, zmq
port_file, log, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
ctx = zmq.Context()
s = ctx.socket(zmq.REP)
if port:
    s.bind('tcp://127.0.0.1:%d' % port)
else:
    port = s.bind_to_random_port('tcp://127.0.0.1')
with open(port_file + '.part', 'w') as f:
    f.write(str(port))
os.rename(port_file + '.part', port_file)
while True:
    m = s.recv()
    with open(log, 'a') as f:
        f.write(m.decode() + '\n')
    s.send(b'{"ok": true}')
    if m == b'bye':
        # Closing returns before the answer is out; ending the context waits for it.
        s.close(linger=1000)
        ctx.term()
        os._exit(0)
)";

}  // namespace

// A connection that dropped between two exchanges is not forgotten: the next request is not sent
// into a socket that would hold it for a backend that comes back later, and the exchange says so at
// once rather than after its whole time-out.
TEST(Link, ADropBetweenExchangesFailsTheNextOneWithoutSendingIt) {
  const std::filesystem::path dir = plexa::test::make_temp_dir("plexa-link-drop-");
  const auto port_file = dir / "port";
  const auto log = dir / "log";
  const pid_t first = peer::spawn({"/usr/bin/python3", "-c", kDyingPeer, port_file.string(), log.string(), "0"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(peer::wait_for([&] { return std::filesystem::exists(port_file); }, 60s));
  std::string port;
  std::ifstream(port_file) >> port;
  std::filesystem::remove(port_file);

  auto ctx = std::make_shared<zmq::context_t>();
  {
    // A time-out far beyond any wait here: an exchange that ran into it would show as TimedOut.
    z::ZmqLink link(ctx, z::Timeouts{120'000, 120'000});
    link.connect("tcp://127.0.0.1:" + port);
    ASSERT_TRUE(link.exchange("bye"));
    waitpid(first, nullptr, 0);

    EXPECT_FALSE(link.exchange("start"));
    EXPECT_TRUE(link.last_failure() == z::ExchangeFailure::LinkDown ||
                link.last_failure() == z::ExchangeFailure::ConnectionLost)
        << "failure " << static_cast<int>(link.last_failure());
    EXPECT_EQ(z::describe(z::ExchangeFailure::LinkDown, 0), "request not sent: the connection to the backend is down");

    // The backend comes back on its port: the link works again, and the request given up on never
    // reaches it.
    const pid_t second = peer::spawn({"/usr/bin/python3", "-c", kDyingPeer, port_file.string(), log.string(), port});
    ASSERT_GT(second, 0);
    ASSERT_TRUE(peer::wait_for([&] { return std::filesystem::exists(port_file); }, 60s));
    ASSERT_TRUE(peer::wait_for(
        [&] {
          auto r = link.exchange("ping");
          return r.has_value();
        },
        60s));
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("start"), std::string::npos) << all;
    kill(second, SIGTERM);
    waitpid(second, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
}
