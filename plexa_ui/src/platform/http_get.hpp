#pragma once
// One GET over libcurl for the program's plain downloads (news feed, update probe, pictures). The
// callers differ only in these settings and in how they word a failure.
#include <cstddef>
#include <expected>
#include <string>

namespace plexa::platform {

struct HttpGetOptions {
  long timeout_ms = 30000;
  long connect_timeout_ms = 0;  // 0: libcurl's own
  bool follow_redirects = false;
  long max_redirects = -1;                   // -1: libcurl's own
  const char* protocols = "https";           // libcurl's list form
  const char* redirect_protocols = nullptr;  // nullptr: libcurl's own
  std::string ca_bundle;                     // empty: the system store
  std::size_t max_bytes = 0;                 // 0: no cap
};

struct HttpGetFailure {
  std::string text;  // libcurl's words for it
  bool too_large = false;
};

// The body of a 2xx reply.
std::expected<std::string, HttpGetFailure> http_get(const std::string& url, const HttpGetOptions& options);

}  // namespace plexa::platform
