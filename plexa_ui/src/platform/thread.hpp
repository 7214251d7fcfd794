#pragma once
// Named, detached threads. An exception escaping a thread body is this program's "panic": it is
// logged with a backtrace and ends only that thread.
#include "logging/thread_name.hpp"

#include <expected>
#include <functional>
#include <string>

namespace plexa::platform {

// Name of the calling thread as the log shows it (kept by the logging, which sits below).
using logging::current_thread_name;
using logging::set_current_thread_name;
using logging::set_main_thread;

// Starts a detached thread called `name` running `body`. The error text is the system's reason.
std::expected<void, std::string> spawn_named(std::string name, std::function<void()> body);

// Runs `body` as a thread body would: catches what escapes it and reports it as a panic.
void run_guarded(const std::function<void()>& body);

}  // namespace plexa::platform
