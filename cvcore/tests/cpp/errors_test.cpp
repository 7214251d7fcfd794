// Failures inside the library never pass for success: each is logged once with what failed, and the
// exported function answers its error status.
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "export.hpp"
#include "platform/dispatch.hpp"
#include "sim_fixture.hpp"

namespace {

using cvtest::LibraryTest;

// Counts matches that do not overlap. The part must not be empty, or the search would never move
// on.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The function's name is part of the test, because the log line is expected to carry it in
// brackets. Throwing an int covers exceptions that have no what() text.
uint8_t statusExport(int how) {
  return cv::guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    if (how == 1) throw std::runtime_error("the link went away");
    if (how == 2) throw 42;
    return CV_STATUS_OK;
  });
}

void voidExport(bool fail) {
  cv::guarded_export([&] {
    if (fail) throw std::logic_error("the handle was torn down");
  });
}

TEST_F(LibraryTest, AnEscapingExceptionIsLoggedOnceWithTheFunctionAndBecomesTheErrorStatus) {
  EXPECT_EQ(statusExport(0), CV_STATUS_OK);
  // A successful call must add no failure line, or the counts below would prove nothing.
  EXPECT_EQ(log().find("failed"), std::string::npos);
  EXPECT_EQ(statusExport(1), CV_STATUS_ERROR);
  EXPECT_EQ(statusExport(2), CV_STATUS_ERROR);
  voidExport(false);
  voidExport(true);
  std::string l = log();
  // The search text ends with the newline, so it also checks that nothing follows the reason on
  // that line.
  EXPECT_EQ(count(l, "[statusExport] failed: the link went away\n"), 1u) << l;
  EXPECT_EQ(count(l, "[statusExport] failed: unknown exception\n"), 1u) << l;
  EXPECT_EQ(count(l, "[voidExport] failed: the handle was torn down\n"), 1u) << l;
}

// The exception comes from the caller's own callback, inside connect. Disconnect and free run
// afterwards to show that the handle can still be cleaned up.
TEST_F(LibraryTest, AThrowingConnectCallbackFailsTheConnectWithItsReason) {
  cv_sim_add_device("CV TASKA 4", 0);
  cv_eeg_manager* m = cv_eeg_manager_new();
  EXPECT_EQ(cv_eeg_manager_connect(
                m, "CV TASKA 4", [](bool, void*) { throw std::runtime_error("the caller gave up"); }, nullptr),
            CV_STATUS_ERROR);
  EXPECT_EQ(count(log(), "[cv_eeg_manager_connect] failed: the caller gave up\n"), 1u) << log();
  cv_eeg_manager_disconnect(m);
  cv_eeg_manager_free(m);
}

TEST_F(LibraryTest, AThrowingQueuedTaskIsLoggedAndTheQueueGoesOn) {
  cv::platform::SerialQueue q("test.failing");
  std::mutex mu;
  std::condition_variable cv;
  bool after = false;
  q.async([] { throw std::runtime_error("a stale peripheral"); });
  q.async([] { throw 7; });
  // This task runs only if the queue survived both throws before it.
  q.async([&] {
    std::lock_guard lock(mu);
    after = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The time limit makes a dead queue fail the test instead of hanging it. The queue is serial, so
  // once after is set, both failing tasks have already run and their log lines can be counted.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return after; }));
  std::string l = log();
  EXPECT_EQ(count(l, "[test.failing] a queued task failed: a stale peripheral\n"), 1u) << l;
  EXPECT_EQ(count(l, "[test.failing] a queued task failed: unknown exception\n"), 1u) << l;
}

}  // namespace
