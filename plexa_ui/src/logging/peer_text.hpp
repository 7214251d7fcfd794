#pragma once
// Text that came from a peer (a backend reply, a service's message) goes into a log line through
// `peer()`: one reply of megabytes must not become one line of megabytes and rotate the log away.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace plexa::logging {

inline constexpr std::size_t kMaxPeerTextBytes = 4096;

struct PeerText {
  std::string_view text;
};

inline PeerText peer(std::string_view text) { return {text}; }

// The first kMaxPeerTextBytes of the text (never cutting a UTF-8 sequence), then
// "… [N more bytes cut]" when anything was left out.
std::string capped(std::string_view text, std::size_t max_bytes = kMaxPeerTextBytes);

}  // namespace plexa::logging

namespace fmt {
template <>
struct formatter<plexa::logging::PeerText> : formatter<std::string_view> {
  template <class Ctx>
  auto format(const plexa::logging::PeerText& p, Ctx& ctx) const {
    if (p.text.size() <= plexa::logging::kMaxPeerTextBytes) return formatter<std::string_view>::format(p.text, ctx);
    return formatter<std::string_view>::format(plexa::logging::capped(p.text), ctx);
  }
};
}  // namespace fmt
