#pragma once
// Text that came from a peer (a backend reply, a service's message) goes into a log line through
// `peer()`: one reply of megabytes must not become one line of megabytes and rotate the log away.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace plexa::logging {

inline constexpr std::size_t kMaxPeerTextBytes = 4096;
// No record's message is longer, whatever reached it without `peer()`.
inline constexpr std::size_t kMaxRecordBytes = 4 * kMaxPeerTextBytes;

struct PeerText {
  std::string_view text;
};

inline PeerText peer(std::string_view text) { return {text}; }

// The text as part of one log line: bytes that are not UTF-8 as "\xNN", line feed, carriage return
// and tab as "\n", "\r", "\t", every other control character (U+0000 to U+001F, U+007F to U+009F),
// the line and paragraph separators and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) as "\xNN" / "\uNNNN". The log sink passes every record
// through it, so no text from outside can end a record, start a forged one or reorder what a log
// viewer shows.
std::string one_line(std::string_view text);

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
