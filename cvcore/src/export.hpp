// The frame of every exported function: nothing the body throws reaches the C caller.
#pragma once

#include <cxxabi.h>

#include "log.hpp"

namespace cv {

// Runs `body`; an exception it lets out becomes `failure`. The forced unwind of a thread that is
// cancelled or ends inside the call is not an error and goes on.
template <class R, class F>
R guarded_export(R failure, F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) { throw; } catch (...) {
    return failure;
  }
}

template <class F>
void guarded_export(F&& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) { throw; } catch (...) {
  }
}

// True, with `text` logged at level 4, when an argument the caller must give is NULL.
inline bool nullArgument(const void* arg, const char* text) {
  if (arg) return false;
  CV_LOG(Error, "%s", text);
  return true;
}

}  // namespace cv
