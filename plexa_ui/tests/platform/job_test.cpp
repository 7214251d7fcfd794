#include "platform/job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace plexa::platform {
namespace {

// Polls take() the way frames do, with a generous bound.
template <class T>
std::optional<T> take_within(Job<T>& job, std::chrono::seconds bound) {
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
  auto gate = go.get_future().share();
  Job<std::string> job;
  ASSERT_TRUE(job.start(
      "cv.test-job",
      [gate] {
        gate.wait();
        return current_thread_name();
      },
      repaint));
  EXPECT_TRUE(job.running());
  EXPECT_EQ(job.take(), std::nullopt) << "nothing before the work is done";
  EXPECT_FALSE(repaint.signal()->next_deadline());
  go.set_value();
  EXPECT_EQ(take_within(job, std::chrono::seconds(30)), "cv.test-job");
  EXPECT_TRUE(repaint.signal()->next_deadline()) << "the finished job asks for a frame";
  EXPECT_FALSE(job.running());
  EXPECT_EQ(job.take(), std::nullopt) << "a result is given out once";
}

TEST(Job, ThreadOutlivesItsJob) {
  std::promise<void> go;
  auto gate = go.get_future().share();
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
