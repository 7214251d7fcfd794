#pragma once
// User commands: the wire request of each UiCommand, the one way to send a backend command, and what
// each reply changes in the shared state.
#include "backend/zmq_client/io.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::backend::zmq_client {

namespace commands {

// Exchange with the raised time-out; an "error" reply yields its message.
std::expected<Json, std::string> dispatch(Link& link, std::string_view label, const Json& request);

void apply_connect_options(Json& request, state::ConnectMode mode, bool digital_input);

// The wire command name of a user command ("connect_device", …).
std::string_view wire_command(const state::UiCommand& cmd);
// The request the command sends, built from the schema's template; none when the template is
// unavailable (for disconnect_device a null template gives an object of the set fields only).
std::optional<Json> build_request(const Json& schema, const state::UiCommand& cmd);
// "run", "session", "subject": whole text as a signed 32-bit decimal, optional sign, no spaces.
std::optional<std::int32_t> parse_i32(std::string_view text);

void handle_ui_command(const state::StateHandle& st, Link& link, const Json& schema, const state::UiCommand& cmd);
void refresh_templates(const state::StateHandle& st, Link& link, const Json& schema);
void apply_convert_status(const state::StateHandle& st, const Json& reply);

}  // namespace commands

namespace markers {
inline constexpr std::string_view kMarkerStreamName = "CorvanaPlexaMarkers";
std::optional<std::string> resolve_marker_device_id(const Json& devices_info,
                                                    const std::optional<std::string>& current_port);
}  // namespace markers

}  // namespace plexa::backend::zmq_client
