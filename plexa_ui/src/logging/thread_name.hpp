#pragma once
// The name each thread goes by in the log. platform::spawn_named sets it for the threads it starts.
#include <string>

namespace plexa::logging {

// "main" for the process's main thread once set_main_thread() ran, "<unnamed>" for a thread started
// outside platform::spawn_named.
const std::string& current_thread_name();
// Also names the thread for the kernel (its first 15 bytes).
void set_current_thread_name(std::string name);
void set_main_thread();

}  // namespace plexa::logging
