// The frame of every exported function: nothing the body throws reaches the C caller.
#pragma once

#include <cxxabi.h>

#include <exception>

#include "log.hpp"

namespace cv {

// One level-4 line naming the function and what went wrong, so a failure does not pass for success.
inline void logEscapedException(const char* function) {
  try {
    throw;
  } catch (const std::exception& e) { CV_LOG(Error, "[%s] failed: %s", function, e.what()); } catch (...) {
    CV_LOG(Error, "[%s] failed: unknown exception", function);
  }
}

// Runs `body` (`function` is the caller's plain name); an exception it lets out is logged and becomes `failure`. The forced unwind of a thread
// that is cancelled or ends inside the call is not an error and goes on.
template <class R, class F>
R guarded_export(R failure, F&& body, const char* function = __builtin_FUNCTION()) {
  try {
    return body();
  } catch (abi::__forced_unwind&) { throw; } catch (...) {
    logEscapedException(function);
    return failure;
  }
}

template <class F>
void guarded_export(F&& body, const char* function = __builtin_FUNCTION()) {
  try {
    body();
  } catch (abi::__forced_unwind&) { throw; } catch (...) {
    logEscapedException(function);
  }
}

// True, with `text` logged at level 4, when an argument the caller must give is NULL.
inline bool nullArgument(const void* arg, const char* text) {
  if (arg) return false;
  CV_LOG(Error, "%s", text);
  return true;
}

}  // namespace cv
