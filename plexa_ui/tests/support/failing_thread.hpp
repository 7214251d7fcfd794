#pragma once
// A named thread whose body fails, and the log its report lands in.
#include "platform/thread.hpp"
#include "support/test_env.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace plexa::test {

// Clears the log, runs `body` (which throws) on a thread named `name` and gives the log once it holds
// `wanted`, or as it stands after 20 s without it; none when the thread did not start or end. The
// thread's end is known while its stack unwinds, before its wrapper logs the failure: hence the wait.
inline std::optional<std::string> log_after_failing_thread(const std::string& name, std::function<void()> body,
                                                           const std::string& wanted) {
  clear_log();
  std::promise<void> done;
  auto fut = done.get_future();
  if (!platform::spawn_named(name, [&done, body = std::move(body)] {
        struct Cleanup {
          std::promise<void>& p;
          ~Cleanup() { p.set_value(); }
        } c{done};
        body();
      }))
    return std::nullopt;
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  std::string log = log_text();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       log.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end; log = log_text())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return log;
}

}  // namespace plexa::test
