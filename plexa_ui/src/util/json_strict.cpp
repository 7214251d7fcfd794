/*
 * Parses JSON while the parser callback mirrors the open containers on a stack, so that a repeated
 * key can be judged by where its object sits. Start events push a frame and end events pop it; a
 * key event records the name and consults the caller's predicate if that object already had it.
 * Exceptions thrown in the callback end the parse and become error strings.
 */
#include "util/json_strict.hpp"

#include <set>

namespace plexa::util {

namespace {
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};
}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(
    std::string_view text, const std::function<bool(const std::vector<std::string>& path)>& forbid) {
  using json = nlohmann::json;
  struct Frame {
    bool is_object;
    std::set<std::string> seen;
    std::string pending_key;
  };
  std::vector<Frame> stack;
  // Leaves out the innermost frame, whose pending_key is the repeated key itself: at the second
  // "x" of {"a":[{"x":1,"x":2}]} the path is just "a".
  auto path = [&] {
    std::vector<std::string> p;
    // The key under which each enclosing container sits (arrays contribute no key).
    for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
      if (stack[i].is_object) p.push_back(stack[i].pending_key);
    }
    return p;
  };
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth)
      throw TooDeep{};
    switch (event) {
      case json::parse_event_t::object_start: stack.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: stack.push_back({false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: stack.pop_back(); break;
      case json::parse_event_t::key: {
        Frame& top = stack.back();
        std::string k = parsed.get<std::string>();
        top.pending_key = k;
        // A repeat that forbid allows does not stop the parse.
        if (!top.seen.insert(k).second && forbid(path())) throw DuplicateKey{k};
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) { return std::unexpected(too_deep_message(kMaxJsonDepth)); } catch (const DuplicateKey& d) {
    return std::unexpected("duplicate field `" + d.key + "`");
  } catch (const json::exception& e) { return std::unexpected(std::string(e.what())); }
}

}  // namespace plexa::util
