#pragma once
// libcurl's process-wide set-up, done once whichever thread asks first. Users of this header link
// libcurl themselves.
#include <curl/curl.h>

#include <mutex>

namespace plexa::platform {

inline void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace plexa::platform
