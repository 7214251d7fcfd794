#include "platform/thread.hpp"

#include "logging/panic.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <thread>

namespace plexa::platform {

namespace {
thread_local std::string t_name = "<unnamed>";
}

const std::string& current_thread_name() { return t_name; }

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 bytes; the log keeps the whole name.
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
  t_name = std::move(name);
}

void set_main_thread() { t_name = "main"; }

void run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const logging::Panic& p) {
    logging::report_panic(std::string(p.what()),
                          fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column()));
  } catch (const std::exception& e) {
    logging::report_panic(std::string(e.what()));
  } catch (...) {
    logging::report_panic(std::nullopt);
  }
}

std::expected<void, std::string> spawn_named(std::string name, std::function<void()> body) {
  try {
    std::thread t([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(std::move(name));
      run_guarded(body);
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace plexa::platform
