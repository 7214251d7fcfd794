// The desktop program's build: the kind check, and warnings under the library's module path as the
// logger name, in the program's log.
#include "build_rules.hpp"

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace tavrin::build_rules {

namespace {
std::shared_ptr<spdlog::logger> target(const char* name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto l = spdlog::get(name)) return l;
  auto l = spdlog::default_logger()->clone(name);
  spdlog::register_logger(l);
  return l;
}
}  // namespace

bool strict_filter_kinds() { return true; }
bool warns(const char* name) { return target(name)->should_log(spdlog::level::warn); }
void warn(const char* name, std::string_view text) { target(name)->warn(text); }

}  // namespace tavrin::build_rules
