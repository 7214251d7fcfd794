// Every reader refuses a FIFO at once: opening one for reading would wait for a writer for ever. A
// socket gets the same words (opening one fails with "No such device or address" before its type
// could be seen).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "io_fixtures.hpp"
#include "tavrin/io/bdf.hpp"
#include "tavrin/io/db/load.hpp"
#include "tavrin/io/db/poller.hpp"
#include "tavrin/io/db/summary.hpp"
#include "tavrin/io/fif.hpp"

using namespace iotest;

namespace {

// Far above the microseconds a refusal takes, on any machine.
constexpr auto kLimit = std::chrono::seconds(60);

}  // namespace

TEST(Readers, RefuseAFifoAtOnce) {
  TempDir t;
  const std::string fifo = (t / "rec.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<std::string()> load;  // the error text, or "" when the load succeeded
  };
  auto text = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
  const Case cases[] = {
      {"load_fif", [&] { return text(tavrin::io::fif::load_fif(fifo)); }},
      {"load_bdf", [&] { return text(tavrin::io::bdf::load_bdf(fifo)); }},
      {"load_db", [&] { return text(tavrin::io::db::load::load_db(fifo)); }},
      {"read_summary", [&] { return text(tavrin::io::db::summary::read_summary(fifo)); }},
      {"DatabasePoller", [&] { return text(tavrin::DatabasePoller::open(fifo)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::packaged_task<std::string()> task(c.load);
    auto done = task.get_future();
    std::thread reader(std::move(task));
    if (done.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << c.name << " still blocked on the FIFO after " << kLimit.count() << " s";
      // A writer releases the blocked open, so the test ends rather than hangs.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      reader.join();
      if (w >= 0) ::close(w);
      continue;
    }
    reader.join();
    const std::string err = done.get();
    EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;
  }
}

TEST(Readers, RefuseASocketAsNotARegularFile) {
  TempDir t;
  const std::string sock = (t / "rec.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  auto text = [](const auto& r) { return r ? std::string("loaded") : r.error().to_string(); };
  const std::string want = "IO error: " + sock + " is not a regular file";
  EXPECT_EQ(text(tavrin::io::fif::load_fif(sock)), want);
  EXPECT_EQ(text(tavrin::io::bdf::load_bdf(sock)), want);
  EXPECT_EQ(text(tavrin::io::db::load::load_db(sock)), want);
  EXPECT_EQ(text(tavrin::io::db::summary::read_summary(sock)), want);
  EXPECT_EQ(text(tavrin::DatabasePoller::open(sock)), want);
  ::close(fd);
}

// Writing to a FIFO nobody reads would wait for a reader for ever: refused at once.
TEST(Writers, RefuseAFifoNobodyReadsAtOnce) {
  TempDir t;
  const std::string fifo = (t / "out.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<double> data = {1, 2, 3};
  const std::vector<tavrin::ChannelInfo> one = {{"a", "eeg", "V", std::nullopt}};
  std::packaged_task<std::string()> task([&] {
    auto w = tavrin::io::fif::write_fif(fifo, data, 250.0, one);
    return w ? std::string() : w.error().to_string();
  });
  auto done = task.get_future();
  std::thread writer(std::move(task));
  if (done.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "write_fif still blocked on the FIFO after " << kLimit.count() << " s";
    // A reader releases the blocked open.
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (r >= 0) ::close(r);
    return;
  }
  writer.join();
  EXPECT_EQ(done.get(), "IO error: No such device or address (os error 6)");
}
