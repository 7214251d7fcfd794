/*
 * Starts detached threads whose bodies run inside a catch-all, because an exception leaving a
 * thread's function would end the whole program.
 */
#include "platform/thread.hpp"

#include "logging/panic.hpp"

#include <fmt/format.h>

#include <cstring>
#include <thread>

namespace plexa::platform {

void run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const logging::Panic& p) {
    logging::report_panic(std::string(p.what()),
                          fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column()));
  } catch (const std::exception& e) { logging::report_panic(std::string(e.what())); } catch (...) {
    // A thrown value outside std::exception has no text to pass on.
    logging::report_panic(std::nullopt);
  }
}

std::expected<void, std::string> spawn_named(std::string name, std::function<void()> body) {
  try {
    // The thread owns both, since the caller may return before it runs.
    std::thread t([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(std::move(name));
      run_guarded(body);
    });
    // Destroying a still joinable std::thread calls std::terminate.
    t.detach();
    return {};
  } catch (const std::system_error& e) { return std::unexpected(std::string(e.what())); }
}

}  // namespace plexa::platform
