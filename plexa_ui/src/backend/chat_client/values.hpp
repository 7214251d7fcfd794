#pragma once
// Operations on the chat values of the shared state (types.hpp).
#include "backend/chat_client/types.hpp"

#include <nlohmann/json.hpp>

namespace plexa::backend::chat_client {

const char* to_string(ChatRole role);  // "user", "assistant", "system"

// Reads the service's quota object (a scope entry of `scopes` when the root names one).
ChatQuota quota_from_payload(const nlohmann::json& root);

}  // namespace plexa::backend::chat_client
