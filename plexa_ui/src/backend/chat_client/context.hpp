#pragma once
// The runtime context sent with every prompt and issue report: what the user sees and which sources
// are connected, with a classification of each source.
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace plexa::backend::chat_client::context {

using Json = nlohmann::json;

inline constexpr std::string_view kClient = "cvplexa-imgui";
inline constexpr std::size_t kMaxTextChars = 80;

// Caller holds the state's read lock.
Json build(const state::AppState& state);
Json build_at(const state::AppState& state, const std::string& now_iso);

bool metadata_contains(const Json& description, std::string_view needle);
bool contains_corvana_name(std::string_view text);
bool is_corvana_source(const Json& description);
// Text from outside (radios, LSL peers, file names): control characters removed, at most 80 characters.
std::string clean_text(std::string_view text);

}  // namespace plexa::backend::chat_client::context
