#pragma once
// Bounds on what a peer or a file can make the program hold: nesting depth and reply size.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace plexa::util {

// Far beyond any document the program reads or receives; deep enough nesting would otherwise cost
// time and stack in the parser's and the value's own recursion.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Any single reply body a peer sends (feed, chat REST and WebSocket frames, images).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;

// "reply too large (N bytes)"
std::string reply_too_large(std::size_t bytes);
// "nesting deeper than N levels"
std::string too_deep_message(std::size_t max_depth);

// Parses `text`, refusing nesting deeper than `max_depth` ("nesting deeper than N levels") before the
// value grows; other errors carry the reader's message with its position.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace plexa::util
