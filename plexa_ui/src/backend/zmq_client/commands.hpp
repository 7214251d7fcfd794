#pragma once
// User commands: the wire request of each UiCommand, the one way to send a backend command, and what
// each reply changes in the shared state.
#include "backend/zmq_client/io.hpp"

#include <expected>
#include <map>
#include <mutex>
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
// An update of this device (by port or by its source port) that may be under way: no second one is sent.
bool update_under_way(const state::FirmwareState& fs, const std::string& port);
// "run", "session", "subject": whole text as a signed 32-bit decimal, optional sign, no spaces.
std::optional<std::int32_t> parse_i32(std::string_view text);

// Template edits the backend has not answered yet, per template key. The editor records its newest
// copy before it queues the update; the link sends only the newest copy (one update in flight per
// template, queued updates of copies already superseded go out as one), and a template re-fetch that
// predates an edit gets the edit laid over it, so an edit is never built on a stale copy.
class TemplateEdits {
 public:
  void edited(const std::string& key, Json copy);
  // The copy to send for a queued update of `key` (the queued copy when the edit was not
  // recorded); none when its newest copy already went out.
  std::optional<Json> take(const std::string& key, const Json& queued);
  // The backend answered the update that carried the last taken copy.
  void answered(const std::string& key);
  void forget(const std::string& key);
  // Lays every copy the backend may not hold yet over `map`.
  void overlay(std::map<std::string, Json>& map) const;
  bool idle() const;

 private:
  struct Entry {
    Json latest;
    std::uint64_t version = 0;  // edits recorded
    std::uint64_t sent = 0;     // the version that went out last
    std::uint64_t queued = 0;   // updates queued and not yet handled, one per recorded edit
    bool in_flight = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};
// `edits`: the backend handle's record of template edits (none: no edit is followed).
void handle_ui_command(const state::StateHandle& st, Link& link, const Json& schema, const state::UiCommand& cmd,
                       TemplateEdits* edits = nullptr);
// A command that no session of its own took up: never sent; it fails where it was pressed.
void not_sent(const state::StateHandle& st, const state::UiCommand& cmd, TemplateEdits* edits = nullptr);
// Whether `cmd` belongs to a session that came up at `began`: pressed while it was up.
inline bool pressed_in(const state::UiCommand& cmd, state::Instant began) { return cmd.pressed >= began; }
// Fetches every family's templates, lays the edits still in flight over them and stores them; what was
// fetched (how many, whether every family answered), none when no family answered.
struct TemplateRefresh {
  std::size_t count = 0;
  bool complete = false;
};
std::optional<TemplateRefresh> refresh_templates(const state::StateHandle& st, Link& link, const Json& schema,
                                                 const TemplateEdits* edits = nullptr);
void apply_convert_status(const state::StateHandle& st, const Json& reply);

}  // namespace commands

namespace markers {
inline constexpr std::string_view kMarkerStreamName = "CorvanaPlexaMarkers";
std::optional<std::string> resolve_marker_device_id(const Json& devices_info,
                                                    const std::optional<std::string>& current_port);
}  // namespace markers

}  // namespace plexa::backend::zmq_client
