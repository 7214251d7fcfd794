#include "logging/thread_name.hpp"

#include <pthread.h>

namespace plexa::logging {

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

}  // namespace plexa::logging
