/*
 * Parses JSON with a depth guard in the parser's callback, and turns the guard's exception and the
 * library's own into error strings.
 */
#include "util/json_limits.hpp"

#include <fmt/format.h>

namespace plexa::util {

namespace {
struct TooDeep {};
}  // namespace

std::string reply_too_large(std::size_t bytes) { return fmt::format("reply too large ({} bytes)", bytes); }

std::string too_deep_message(std::size_t max_depth) { return fmt::format("nesting deeper than {} levels", max_depth); }

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::size_t max_depth) {
  using json = nlohmann::json;
  json::parser_callback_t cb = [max_depth](int depth, json::parse_event_t event, json&) {
    // At a start event, depth counts the containers already open: with max_depth 2, "[[" passes at
    // depths 0 and 1, and a third "[" throws at 2.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) { return std::unexpected(too_deep_message(max_depth)); } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace plexa::util
