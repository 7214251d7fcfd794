/*
 * Performs one blocking GET on a fresh curl handle and collects the body in memory. The options
 * are set on the handle, on_body gathers the chunks, and the outcome is read from both the curl
 * code and the body's own overflow flag.
 */
#include "platform/http_get.hpp"

#include "platform/curl_init.hpp"

#include <curl/curl.h>

namespace plexa::platform {

namespace {

struct Body {
  std::string data;
  std::size_t cap;
  bool over = false;
};

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  std::size_t len = size * n;
  // A cap of 0 switches the check off. With a cap of 10 and 8 bytes held, a 3-byte chunk is
  // refused; returning 0 makes curl abort with a write error, so the flag records the real cause.
  if (b->cap && b->data.size() + len > b->cap) {
    b->over = true;
    return 0;
  }
  b->data.append(p, len);
  return len;
}

}  // namespace

std::expected<std::string, HttpGetFailure> http_get(const std::string& url, const HttpGetOptions& o) {
  curl_init_once();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpGetFailure{"curl_easy_init failed"});
  Body body{{}, o.max_bytes};
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  if (o.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
  // Keeps curl's timeouts from using signals, which act on the whole process and do not suit
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  if (o.max_redirects >= 0) curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.protocols);
  if (o.redirect_protocols) curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, o.redirect_protocols);
  // Stops early when the server announces its length; on_body covers replies whose length is not
  // known beforehand.
  if (o.max_bytes) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_bytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (!o.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_bundle.c_str());
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (body.over || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(HttpGetFailure{"too large", true});
  if (rc != CURLE_OK) return std::unexpected(HttpGetFailure{err[0] ? err : curl_easy_strerror(rc)});
  return std::move(body.data);
}

}  // namespace plexa::platform
