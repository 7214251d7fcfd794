#pragma once
// The chat values under the chat worker's names; they are defined with the shared state that holds them.
#include "state/chat.hpp"

namespace plexa::backend::chat_client {

using state::chat::ChatAuth;
using state::chat::ChatEnvironment;
using state::chat::ChatFileAttachment;
using state::chat::ChatMessage;
using state::chat::ChatQualityPlot;
using state::chat::ChatQuota;
using state::chat::ChatRole;
using state::chat::ChatSessionMeta;
using state::chat::ChatState;

}  // namespace plexa::backend::chat_client
