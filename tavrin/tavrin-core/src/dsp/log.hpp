#pragma once
// Warnings of the desktop build, under the library's module path as the logger name.

#if TAVRIN_DESKTOP
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace tavrin::dsp::log {

inline std::shared_ptr<spdlog::logger> target(const char* name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto l = spdlog::get(name)) return l;
  auto l = spdlog::default_logger()->clone(name);
  spdlog::register_logger(l);
  return l;
}

}  // namespace tavrin::dsp::log
#endif
