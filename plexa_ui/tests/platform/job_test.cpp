/*
 * Runs work on a background thread through Job and checks how its outcome comes back. start()
 * takes a thread name, the work and an optional repaint handle; the caller then polls take(),
 * which stays empty until the work has returned or thrown. Promises hold the work at a known
 * point, so the checks made before it finishes do not depend on timing.
 */
#include "platform/job.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace plexa::platform {
namespace {

// Polls take() the way frames do, with a generous bound.
template <class T>
std::optional<typename Job<T>::Outcome> take_within(Job<T>& job, std::chrono::seconds bound) {
  // The bound turns a job that never finishes into an empty result, which fails the caller's
  // assertion instead of hanging.
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (auto v = job.take()) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

TEST(Job, ResultArrivesOnceOnANamedThreadWithARepaint) {
  RepaintHandle repaint;
  std::promise<void> go;
  // A shared future can be copied, so the work holds its own copy of the gate.
  auto gate = go.get_future().share();
  Job<std::string> job;
  ASSERT_TRUE(job.start(
      "cv.test-job",
      [gate] {
        // Until go is set the job cannot finish, which makes the three checks after start()
        // certain.
        gate.wait();
        return current_thread_name();
      },
      repaint));
  EXPECT_TRUE(job.running());
  EXPECT_FALSE(job.take()) << "nothing before the work is done";
  EXPECT_FALSE(repaint.signal()->next_deadline());
  go.set_value();
  EXPECT_EQ(take_within(job, std::chrono::seconds(30)), "cv.test-job");
  EXPECT_TRUE(repaint.signal()->next_deadline()) << "the finished job asks for a frame";
  EXPECT_FALSE(job.running());
  EXPECT_FALSE(job.take()) << "a result is given out once";
}

// Work that throws ends the job with what it threw, logged once, and still asks for the frame that shows it.
TEST(Job, ThrowingWorkEndsWithItsReason) {
  struct Case {
    std::function<int()> work;
    std::string reason;
  } cases[] = {
      {[]() -> int { throw std::runtime_error("disk vanished"); }, "disk vanished"},
      {[]() -> int { throw 3; }, "unknown error"},
  };
  for (const auto& c : cases) {
    test::clear_log();
    RepaintHandle repaint;
    Job<int> job;
    ASSERT_TRUE(job.start("cv.test-fail", c.work, repaint));
    auto outcome = take_within(job, std::chrono::seconds(30));
    // The outer optional tells whether the job ended, the inner value whether it succeeded.
    ASSERT_TRUE(outcome) << "a failed job must not stay running";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), c.reason);
    EXPECT_FALSE(job.running());
    EXPECT_TRUE(repaint.signal()->next_deadline());
    const std::string log = test::log_text();
    const std::string line = "cv.test-fail failed: " + c.reason;
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // Searching again from one past the first match finds nothing only if the line occurs once.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once: " << log;
    EXPECT_EQ(log.find("panic"), std::string::npos) << log;
  }
}

// The job is destroyed while its work still waits at the gate. A destructor that joined the thread
// would block forever here, because go is set only after the scope ends.
TEST(Job, ThreadOutlivesItsJob) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  // The work refers to this promise, so it is declared outside the job's scope.
  std::promise<void> done;
  auto finished = done.get_future();
  {
    Job<int> job;
    ASSERT_TRUE(job.start(
        "cv.test-job",
        [gate, &done] {
          gate.wait();
          done.set_value();
          return 1;
        },
        std::nullopt));
  }
  go.set_value();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace plexa::platform
