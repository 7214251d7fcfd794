/*
 * Carries out one user command against the backend and records in the shared state what came of
 * it. handle_ui_command() picks the command's Entry, a set of static hooks, and run() takes it
 * through a fixed order: start, request, sending, exchange, then either unanswered, or settled
 * followed by failed or answered. A refusal is kept apart from an outcome that is unknown because
 * no reply came. A command pressed without a session goes through not_sent() instead.
 * TemplateEdits remembers local template copies, so that queued updates collapse into one and a
 * re-fetch does not hide edits still on their way.
 */
#include "backend/zmq_client/commands.hpp"

#include "backend/db_poller/worker.hpp"
#include "backend/log.hpp"
#include "backend/zmq_client/probes.hpp"
#include "backend/text.hpp"
#include "backend/zmq_client/wire.hpp"
#include "util/json_field.hpp"

#include <charconv>

namespace plexa::backend::zmq_client {
namespace commands {
namespace {

using state::UiCommand;
namespace L = log;

// Counts the bytes that do not continue a character, that is, those not of the form 10xxxxxx: "é"
// takes two bytes and counts once.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// White space alone is no text; dispatch() then uses its own wording in place of a blank message.
bool has_text(const Json& v) { return v.is_string() && !text::trim_ascii(v.get_ref<const std::string&>()).empty(); }

// Takes the write lock itself, so the caller must not hold it. The state has room for one such
// text, and a newer one replaces it.
void set_ui_error(const state::StateHandle& st, std::string_view what, const std::string& err) {
  auto g = state::write_state(st);
  g->ui_command_error = fmt::format("{}: {}", what, err);
}

// The request went out and no usable reply came back: the backend may have carried it out.
bool outcome_unknown(ExchangeFailure f) {
  // SendFailed and LinkDown mean that the request did not get out, so the command had no effect.
  // Any other failure counts as unknown, including a kind added to the enumeration later.
  return f != ExchangeFailure::None && f != ExchangeFailure::SendFailed && f != ExchangeFailure::LinkDown;
}

// A banner's lead-in without its verdict: "Add marker failed" → "Add marker".
std::string_view banner_subject(std::string_view banner) {
  // A lead-in without this ending, such as "Debug logging", comes back whole.
  constexpr std::string_view kFailed = " failed";
  if (banner.ends_with(kFailed)) banner.remove_suffix(kFailed.size());
  return banner;
}

// Takes back what disconnect() marked before sending. `releasing` is false for the marker stream,
// which gets no releasing mark there.
void drop_disconnect(const state::StateHandle& st, const std::string& port, bool releasing) {
  auto g = state::write_state(st);
  g->connection.disconnecting.erase(port);
  g->connection.disconnect_started.erase(port);
  if (releasing) g->connection.releasing.erase(port);
}

// The disconnect request for `port` from the command table; none when the schema cannot make it.
std::optional<Json> disconnect_request(const Json& schema, const std::string& port);

// Marks the port, asks the backend, and takes the marks back on a definite failure. They stay when
// the backend agreed or did not answer, because the devices list it reports later settles both
// cases. If this was the last source, the marker stream is disconnected after it by a second
// request.
void disconnect(const state::StateHandle& st, Link& link, const Json& schema, const std::string& p) {
  std::optional<std::string> marker, alias;
  bool plan_marker = false;
  {
    // Decided before the request goes out, while the device list still shows the source that is
    // about to leave.
    auto g = state::read_state(st);
    marker = markers::resolve_marker_device_id(g->devices_info(), g->marker_device_port);
    const auto& devices = g->device_records().devices;
    if (marker && *marker != p) {
      int sources = 0;
      // Counts the sources other than the marker stream, leaving out object records that are not
      // listed. Source A beside the marker gives 1, and the marker goes too; A and B give 2, and
      // it stays for the one that remains.
      for (const auto& d : devices) sources += d.port != *marker && !(d.is_object && !d.listed);
      plan_marker = sources == 1;
    }
    for (const auto& d : devices)
      if (d.port == p) alias = d.source_port;
  }
  {
    // Set before the exchange, so that the card shows the disconnect while the reply is awaited.
    auto g = state::write_state(st);
    auto now = state::Clock::now();
    g->connection.disconnecting.insert(p);
    g->connection.disconnect_started[p] = now;
    g->connection.releasing[p] = state::ReleasingMark{alias, now};
  }
  auto req = disconnect_request(schema, p);
  if (!req) {
    // Absent, or a template that cannot take the port: this command fails, the session goes on.
    L::warn(L::kCommands, "CMD disconnect_device unavailable in backend schema");
    drop_disconnect(st, p, true);
    return;
  }
  auto r = dispatch(link, "disconnect_device", *req);
  if (!r && outcome_unknown(link.last_failure())) {
    // The backend may have carried it out: the devices list it reports next settles it, as it does an
    // answered disconnect, and the card stays "Disconnecting" until then.
    L::warn(L::kCommands, "CMD disconnect_device port={}: {}; outcome unknown until the backend is read again",
            L::peer(p), L::peer(r.error()));
    set_ui_error(st, fmt::format("Disconnect {}", p),
                 fmt::format("no answer from the backend, so whether it disconnected is not known ({}); the list "
                             "of sources shows what it reports next",
                             r.error()));
    auto g = state::write_state(st);
    // Counted anew from the end of the wait for a reply, not from the press.
    g->connection.disconnect_started[p] = state::Clock::now();
    return;
  }
  if (!r) {
    L::error(L::kCommands, "CMD disconnect_device port={}: {}", L::peer(p), L::peer(r.error()));
    drop_disconnect(st, p, true);
    return;
  }
  // Reached only when the backend agreed: after a failed or unknown disconnect the marker stream
  // is left connected.
  if (!plan_marker) return;
  L::info(L::kCommands, "CMD disconnect_device auto-marker port={} after disconnect {}", *marker, p);
  {
    auto g = state::write_state(st);
    g->connection.disconnecting.insert(*marker);
    g->connection.disconnect_started[*marker] = state::Clock::now();
  }
  auto mreq = disconnect_request(schema, *marker);
  if (!mreq) {
    L::warn(L::kCommands, "CMD disconnect_device unavailable in backend schema for marker port={}", L::peer(*marker));
    drop_disconnect(st, *marker, false);
    return;
  }
  if (auto mr = dispatch(link, "disconnect_device(marker)", *mreq); !mr) {
    L::error(L::kCommands, "CMD disconnect_device marker port={}: {}", L::peer(*marker), L::peer(mr.error()));
    drop_disconnect(st, *marker, false);
  }
}

// Starts following an update in the Transferring state, which makes update_under_way() hold
// further requests back. The offer in `available` is needed, as versions and source port come from
// it. An earlier track of the same source is replaced. With `unanswered` the time is stored, which
// tells a transfer the backend never confirmed from one it accepted.
void track_firmware(const state::StateHandle& st, const std::string& p, bool unanswered) {
  auto g = state::write_state(st);
  auto& fs = g->firmware_state;
  auto it = fs.available.find(p);
  if (it == fs.available.end()) {
    L::warn(L::kCommands, "firmware_update {}: no update offer to follow", p);
    return;
  }
  const auto info = it->second;
  std::erase_if(fs.tracks, [&](const state::FirmwareUpdateTrack& t) { return t.source_port == info.source_port; });
  fs.tracks.push_back({p, info.source_port, info.current_version, info.latest_version,
                       state::FirmwareTrackState::transferring(),
                       unanswered ? std::optional(state::Clock::now()) : std::nullopt});
}

}  // namespace

bool update_under_way(const state::FirmwareState& fs, const std::string& p) {
  using K = state::FirmwareTrackState::Kind;
  const auto offer = fs.available.find(p);
  for (const auto& t : fs.tracks) {
    // A track in a state other than these two does not hold a new update back.
    if (t.state.kind != K::Transferring && t.state.kind != K::Restarting) continue;
    // The same device can be tracked under another port, so the offer's source port is compared as
    // well. Empty source ports are left out, or two devices without one would block each other.
    if (t.port == p ||
        (offer != fs.available.end() && !t.source_port.empty() && t.source_port == offer->second.source_port))
      return true;
  }
  return false;
}

namespace {

using text::reply_data;

// What one command's handling may reach.
struct Run {
  // References for the length of one handle_ui_command() call; a hook must not keep them beyond
  // it.
  const state::StateHandle& st;
  Link& link;
  const Json& schema;
  std::string_view name;
  TemplateEdits* edits;  // none: no edit is followed, an update sends the copy it carries
};

// How long a stop waits for the poller to let go of the recording.
constexpr std::chrono::milliseconds kLetGo{2000};

// What a press that no session of its own took up says, where it was made.
constexpr std::string_view kNotSent = "not sent: the connection to the backend is down";

// The behaviour every entry starts from; an entry states only where its command differs.
template <class C>
struct Basic {
  // True for a command that the schema may name without giving a template; request_for() then
  // starts from an empty object.
  static constexpr bool takes_null_template = false;
  static constexpr logging::Level failure_level = logging::Level::Error;
  static constexpr const char* failure_banner = nullptr;  // the banner's lead-in, none: no banner
  // The hooks are static and called through the entry type. An entry replaces one by declaring the
  // same name, which hides the inherited version; that one runs as well only if it is called
  // explicitly.
  static void fill(Json&, const C&) {}
  static void log_start(const C&) {}
  // The command to send, or none when this step has done all there is to do.
  static std::optional<C> start(const Run&, const C& c) { return c; }
  static void unavailable(const Run&, const C&) {}
  static void sending(const Run&, const C&) {}
  // The backend answered, refused or was not asked (`error` then says why); before the reply is used.
  static void settled(const Run&, const C&, const std::string*) {}
  static void failed(const Run&, const C&, const std::string&) {}
  // Gets the reply after dispatch() has sorted out refusals, so an entry need not look for an
  // error in it.
  static void answered(const Run&, const C&, const Json&) {}
  // No answer came: what the command did is unknown. An entry whose effect a later read of the backend
  // shows handles that here; the others are settled as failed, their banner saying that none came.
  static constexpr bool settles_later = false;
  static void unanswered(const Run&, const C&, const std::string&) {}
  // Pressed while no session was up, or in one that ended before taking it: never sent. The banner, when
  // the entry has one, already says so.
  static void not_sent(const state::StateHandle&, const C&, const std::string&) {}
};

// One entry per command: its wire name and everything its handling does beyond the common path.
template <class C>
struct Entry;

template <>
struct Entry<UiCommand::ConnectDevice> : Basic<UiCommand::ConnectDevice> {
  static constexpr std::string_view wire = "connect_device";
  static void fill(Json& r, const UiCommand::ConnectDevice& c) {
    r["template_name"] = c.template_name;
    r["device_type"] = c.device_type;
    r["port"] = c.port;
    apply_connect_options(r, c.mode, c.digital_input);
  }
  static void log_start(const UiCommand::ConnectDevice& c) {
    L::info(L::kCommands, "CMD connect_device port={} template={} type={} mode={} digital_input={}", c.port,
            c.template_name, c.device_type, state::to_string(c.mode), c.digital_input);
  }
  // No request could be built, so the error carries no message of the backend's; failed() stores
  // one.
  static void unavailable(const Run& x, const UiCommand::ConnectDevice& c) {
    auto g = state::write_state(x.st);
    g->connection.dispatch_error = state::ConnectDispatchError{c.port, "dispatch_failed", std::nullopt};
  }
  static void sending(const Run& x, const UiCommand::ConnectDevice& c) {
    auto g = state::write_state(x.st);
    // The wait is timed from the sending, as the command may have queued since the press. If
    // another port is pending by now, its record is left alone.
    if (g->connection.pending_connection == c.port) {
      g->connection.pending_since = state::Clock::now();
      g->connection.server_acknowledged = false;
    }
  }
  static void failed(const Run& x, const UiCommand::ConnectDevice& c, const std::string& err) {
    auto g = state::write_state(x.st);
    g->connection.dispatch_error = state::ConnectDispatchError{c.port, "dispatch_failed", err};
  }
  // The heartbeat's pending-connection check (listed, refused, connected or timed out) settles it.
  static constexpr bool settles_later = true;
  // A pending connection of this port is ended through fail_pending_with(). If another port or
  // none is pending, the error is recorded beside it and a connection under way goes on.
  static void not_sent(const state::StateHandle& st, const UiCommand::ConnectDevice& c, const std::string& why) {
    auto g = state::write_state(st);
    auto& k = g->connection;
    if (k.pending_connection == c.port) {
      k.fail_pending_with("dispatch_failed", why);
    } else {
      k.connection_error = std::make_pair(c.port, std::string("dispatch_failed"));
      k.connection_error_message = why;
    }
  }
};

template <>
struct Entry<UiCommand::LaunchPlugin> : Basic<UiCommand::LaunchPlugin> {
  static constexpr std::string_view wire = "launch_plugin";
  static void fill(Json& r, const UiCommand::LaunchPlugin& c) {
    r["title"] = c.title;
    // No device is sent as an empty string, so the field is there in either case.
    r["device_id"] = c.device_id.value_or("");
  }
  static void log_start(const UiCommand::LaunchPlugin& c) {
    L::info(L::kCommands, "CMD launch_plugin title={} device_id={}", c.title,
            c.device_id ? fmt::format("Some({:?})", *c.device_id) : std::string("None"));
  }
  // Whether the app opened is not known: said, not taken for a failure.
  static constexpr bool settles_later = true;
  static void unanswered(const Run& x, const UiCommand::LaunchPlugin& c, const std::string& err) {
    set_ui_error(x.st, "Launch " + c.title,
                 fmt::format("no answer from the backend, so whether it opened is not known ({})", err));
  }
  static void not_sent(const state::StateHandle& st, const UiCommand::LaunchPlugin& c, const std::string& why) {
    set_ui_error(st, "Launch " + c.title, why);
  }
};

template <>
struct Entry<UiCommand::DisconnectDevice> : Basic<UiCommand::DisconnectDevice> {
  static constexpr std::string_view wire = "disconnect_device";
  static constexpr bool takes_null_template = true;
  static void fill(Json& r, const UiCommand::DisconnectDevice& c) { r["port"] = c.port; }
  static void log_start(const UiCommand::DisconnectDevice& c) {
    L::info(L::kCommands, "CMD disconnect_device port={}", c.port);
  }
  // The whole command is done in disconnect(), which may send a second request for the marker
  // stream; returning none ends run() here. fill() is still needed, because disconnect_request()
  // builds both requests with it.
  static std::optional<UiCommand::DisconnectDevice> start(const Run& x, const UiCommand::DisconnectDevice& c) {
    disconnect(x.st, x.link, x.schema, c.port);
    return std::nullopt;
  }
  static void not_sent(const state::StateHandle& st, const UiCommand::DisconnectDevice& c, const std::string& why) {
    set_ui_error(st, fmt::format("Disconnect {} failed", c.port), why);
  }
};

template <>
struct Entry<UiCommand::RefreshLslStreams> : Basic<UiCommand::RefreshLslStreams> {
  static constexpr std::string_view wire = "get_lsl_streams";
  static void not_sent(const state::StateHandle& st, const UiCommand::RefreshLslStreams&, const std::string& why) {
    set_ui_error(st, "Refresh LSL streams failed", why);
  }
  static constexpr logging::Level failure_level = logging::Level::Warn;
  // A reply without a `streams` array leaves the known list as it is, while an empty array empties
  // it.
  static void answered(const Run& x, const UiCommand::RefreshLslStreams&, const Json& reply) {
    const Json* d = reply_data(reply);
    if (!d || !d->is_object()) return;
    auto s = d->find("streams");
    if (s == d->end() || !s->is_array()) return;
    auto g = state::write_state(x.st);
    if (g->lsl_streams().size() != s->size())
      L::debug(L::kCommands, "CMD refresh_lsl_streams: count {} → {}", g->lsl_streams().size(), s->size());
    g->set_lsl_streams({s->begin(), s->end()});
  }
};

// A start is not sent while an earlier start may still take effect, nor a stop while a stop may; the
// outcome is revised by the answer and by every read of the recording state after it (the Record
// view shows it).
template <class C>
struct RecordingEntry : Basic<C> {
  static constexpr bool is_start = std::is_same_v<C, UiCommand::StartRecording>;
  // The check and the mark made by o.sending() share one write lock. Just the same kind is held
  // back, so a stop may follow a start whose outcome is still open. For a stop the mark has to
  // precede sending(): the poller's stop_of() goes by it, and sending() waits for the release that
  // follows.
  static std::optional<C> start(const Run& x, const C& c) {
    auto g = state::write_state(x.st);
    auto& o = g->recording_outcome;
    if (o.holds() && o.last->start == is_start) {
      L::warn(L::kCommands, "CMD {}: not sent, the last one may still take effect", x.name);
      // Counted although nothing goes out, so that the view lets go of this press too.
      ++o.sent;
      return std::nullopt;
    }
    o.sending(is_start);
    return c;
  }
  // The poller lets go of the file being recorded as soon as the stop is on its way (it holds off until
  // the backend's state shows what came of it); the stop waits for that, so that the backend's close
  // completes the file.
  static void sending(const Run& x, const C&) {
    if constexpr (!is_start) {
      // The name is copied and the read lock given back before the wait, since the poller takes
      // the state's lock on its way to releasing the file. If nothing is being recorded, the name
      // stays empty and there is no wait.
      std::string file;
      {
        auto g = state::read_state(x.st);
        if (g->is_recording) file = g->recording_file;
      }
      // After the limit the stop is sent all the same; the warning notes that a poller still has
      // the file open.
      if (!file.empty() && !db_poller::worker::wait_released(file, kLetGo))
        L::warn(L::kCommands, "CMD stop_recording: the recording is still open here after {} ms", kLetGo.count());
    }
  }
  // A null `error` means that the backend agreed. A text comes with a refusal, and also when the
  // schema has no such command.
  static void settled(const Run& x, const C&, const std::string* error) {
    auto g = state::write_state(x.st);
    g->recording_outcome.answered(is_start, error);
  }
  // Taken up, so the view lets go of the press, and final: the Record view says it did not start (stop).
  static void not_sent(const state::StateHandle& st, const C&, const std::string& why) {
    auto g = state::write_state(st);
    auto& o = g->recording_outcome;
    if (o.holds() && o.last->start == is_start) {
      ++o.sent;
      return;
    }
    // Both steps at once: the press is recorded as sent and refused, so the view needs no separate
    // case for it.
    o.sending(is_start);
    o.answered(is_start, &why);
  }
  static constexpr bool settles_later = true;
  static void unanswered(const Run& x, const C&, const std::string& err) {
    auto g = state::write_state(x.st);
    g->recording_outcome.unanswered(is_start, err);
  }
};

template <>
struct Entry<UiCommand::StartRecording> : RecordingEntry<UiCommand::StartRecording> {
  static constexpr std::string_view wire = "start_recording";
  // Numbers that parse_i32() does not take, and an empty task, are left out; whatever the schema's
  // template holds for them then stays in the request.
  static void fill(Json& r, const UiCommand::StartRecording& c) {
    r["dir"] = c.dir;
    if (auto v = parse_i32(c.run)) r["run"] = *v;
    if (auto v = parse_i32(c.session)) r["session"] = *v;
    if (auto v = parse_i32(c.subject)) r["subject"] = *v;
    if (!c.task.empty()) r["task"] = c.task;
  }
  static void log_start(const UiCommand::StartRecording& c) {
    L::info(L::kCommands, "CMD start_recording");
    L::debug(L::kCommands, "CMD start_recording dir={}", c.dir);
  }
};

template <>
struct Entry<UiCommand::StopRecording> : RecordingEntry<UiCommand::StopRecording> {
  static constexpr std::string_view wire = "stop_recording";
  static void log_start(const UiCommand::StopRecording&) { L::info(L::kCommands, "CMD stop_recording"); }
};

template <>
struct Entry<UiCommand::AddMarker> : Basic<UiCommand::AddMarker> {
  static constexpr std::string_view wire = "add_marker";
  static constexpr const char* failure_banner = "Add marker failed";
  static void fill(Json& r, const UiCommand::AddMarker& c) { r["text"] = c.text; }
  // The info record gets the length alone; the text itself appears at debug level.
  static void log_start(const UiCommand::AddMarker& c) {
    L::info(L::kCommands, "CMD add_marker ({} chars)", utf8_chars(c.text));
    L::debug(L::kCommands, "CMD add_marker text={}", c.text);
  }
  // The port is kept for disconnect(), whose search for the marker stream tries it before any
  // name.
  static void answered(const Run& x, const UiCommand::AddMarker&, const Json& reply) {
    if (const std::string* port = util::json_string(reply, "port"))
      state::write_state(x.st)->marker_device_port = *port;
  }
};

// Template edits: the backend's answer is followed by a re-fetch of every template.
template <class C>
struct TemplateEntry : Basic<C> {
  static void answered(const Run& x, const C&, const Json&) { refresh_templates(x.st, x.link, x.schema, x.edits); }
  // The fetch that follows shows whether the backend took the edit.
  static constexpr bool settles_later = true;
  static void unanswered(const Run& x, const C& c, const std::string& err) {
    // run() does not call settled() on this path. For an update it lets TemplateEdits drop the
    // copy that went out; left there, that copy would be laid over the fetched one and hide what
    // the backend holds.
    Entry<C>::settled(x, c, &err);
    set_ui_error(x.st, banner_subject(Entry<C>::failure_banner),
                 fmt::format("no answer from the backend ({}); the templates shown are what it holds now", err));
    refresh_templates(x.st, x.link, x.schema, x.edits);
  }
};

template <>
struct Entry<UiCommand::UpdateTemplate> : TemplateEntry<UiCommand::UpdateTemplate> {
  static constexpr std::string_view wire = "update_template";
  static constexpr const char* failure_banner = "Update template failed";
  static void fill(Json& r, const UiCommand::UpdateTemplate& c) {
    r["template_name"] = c.template_name;
    r["template"] = c.template_;
  }
  static void log_start(const UiCommand::UpdateTemplate& c) {
    L::debug(L::kCommands, "CMD update_template name={}", c.template_name);
  }
  // An update goes out with the newest copy of its template; one whose copy already went out is done.
  static std::optional<UiCommand::UpdateTemplate> start(const Run& x, const UiCommand::UpdateTemplate& c) {
    if (!x.edits) return c;
    auto copy = x.edits->take(c.template_name, c.template_);
    if (!copy) {
      L::debug(L::kCommands, "CMD update_template name={}: newest copy already sent", c.template_name);
      return std::nullopt;
    }
    return UiCommand::UpdateTemplate{c.template_name, std::move(*copy)};
  }
  // Before the re-fetch, so that the backend's answer is what the fetch shows.
  static void settled(const Run& x, const UiCommand::UpdateTemplate& c, const std::string*) {
    if (x.edits) x.edits->answered(c.template_name);
  }
  // The edit is no longer laid over what the backend holds: the next fetch shows its copy.
  static void not_sent(const state::StateHandle&, const UiCommand::UpdateTemplate& c, const std::string&,
                       TemplateEdits* edits) {
    // take() uses up the queued press as a sending would, and answered() closes the exchange that
    // never took place. A newer copy already sent makes take() give none, and then there is
    // nothing to close.
    if (!edits || !edits->take(c.template_name, c.template_)) return;
    edits->answered(c.template_name);
  }
};

template <>
struct Entry<UiCommand::CreateTemplate> : TemplateEntry<UiCommand::CreateTemplate> {
  static constexpr std::string_view wire = "create_template";
  static constexpr const char* failure_banner = "Create template failed";
  static void fill(Json& r, const UiCommand::CreateTemplate& c) { r["template"] = c.template_; }
  static void log_start(const UiCommand::CreateTemplate& c) {
    const Json& t = c.template_;
    std::string n = util::json_text(t, "template_name").value_or("<unnamed>");
    L::debug(L::kCommands, "CMD create_template name={}", n);
  }
};

template <>
struct Entry<UiCommand::DeleteTemplate> : TemplateEntry<UiCommand::DeleteTemplate> {
  static constexpr std::string_view wire = "delete_template";
  static constexpr const char* failure_banner = "Delete template failed";
  static void fill(Json& r, const UiCommand::DeleteTemplate& c) {
    r["template_name"] = c.template_name;
    if (c.device_type) r["device_type"] = *c.device_type;
  }
  static void log_start(const UiCommand::DeleteTemplate& c) {
    L::debug(L::kCommands, "CMD delete_template name={}", c.template_name);
  }
  // Forgotten before the exchange: a remembered copy would be laid over the re-fetch and bring the
  // deleted template back into view.
  static std::optional<UiCommand::DeleteTemplate> start(const Run& x, const UiCommand::DeleteTemplate& c) {
    if (x.edits) x.edits->forget(c.template_name);
    return c;
  }
};

// Conversion commands: a refusal is a warning; the answer carries the conversion status.
template <class C>
struct ConvertEntry : Basic<C> {
  static constexpr logging::Level failure_level = logging::Level::Warn;
  static void answered(const Run& x, const C&, const Json& reply) { apply_convert_status(x.st, reply); }
};

template <>
struct Entry<UiCommand::ConvertInfo> : ConvertEntry<UiCommand::ConvertInfo> {
  static constexpr std::string_view wire = "convert_info";
  // Replaces the shared version, because the formats come along with the status. Both are read
  // from the reply before the lock is taken, then set together. Data without a `to_formats` array
  // empties the format list; a reply without data changes nothing.
  static void answered(const Run& x, const UiCommand::ConvertInfo&, const Json& reply) {
    const Json* d = reply_data(reply);
    if (!d) return;
    std::vector<std::string> formats;
    if (d->is_object()) {
      if (auto f = d->find("to_formats"); f != d->end() && f->is_array())
        for (const auto& e : *f)
          if (e.is_string()) formats.push_back(e.get<std::string>());
    }
    auto status = parse::parse_convert_status(*d);
    auto g = state::write_state(x.st);
    g->convert_state.formats = std::move(formats);
    g->convert_state.status = std::move(status);
  }
};

template <>
struct Entry<UiCommand::ConvertStart> : ConvertEntry<UiCommand::ConvertStart> {
  static constexpr std::string_view wire = "convert_start";
  static void fill(Json& r, const UiCommand::ConvertStart& c) {
    r["input_dir"] = c.input_dir;
    r["output_dir"] = c.output_dir;
    r["pattern"] = c.pattern;
    r["include_db"] = c.include_db;
    r["include_bdf"] = c.include_bdf;
    r["selected_files"] = c.selected_files;
    r["to_format"] = c.to_format;
    r["synchronize_start_time"] = c.synchronize_start_time;
    r["bids_task"] = c.bids_task;
    // An unset value is sent as an explicit null, which also overwrites one the template may
    // carry.
    r["bids_line_freq"] = c.bids_line_freq ? Json(*c.bids_line_freq) : Json(nullptr);
  }
  static void failed(const Run& x, const UiCommand::ConvertStart&, const std::string& err) {
    auto g = state::write_state(x.st);
    g->convert_state.command_error = err;
  }
  // For a refusal this runs before failed(): here the press being followed is closed, if there is
  // one, and failed() then stores the text.
  static void settled(const Run& x, const UiCommand::ConvertStart&, const std::string* error) {
    auto g = state::write_state(x.st);
    if (g->convert_state.start) g->convert_state.start->answered(error);
  }
  // The heartbeat's conversion status shows whether it started.
  static constexpr bool settles_later = true;
  static void unanswered(const Run& x, const UiCommand::ConvertStart&, const std::string& err) {
    auto g = state::write_state(x.st);
    if (g->convert_state.start) g->convert_state.start->unanswered(err);
  }
  static void not_sent(const state::StateHandle& st, const UiCommand::ConvertStart&, const std::string& why) {
    auto g = state::write_state(st);
    g->convert_state.command_error = why;
    if (g->convert_state.start) g->convert_state.start->answered(&why);
  }
  static void answered(const Run& x, const UiCommand::ConvertStart&, const Json& reply) {
    {
      // This lock is given back at the end of the block, as apply_convert_status() takes the write
      // lock itself.
      auto g = state::write_state(x.st);
      g->convert_state.command_error.reset();
    }
    apply_convert_status(x.st, reply);
  }
};

template <>
struct Entry<UiCommand::ConvertStatus> : ConvertEntry<UiCommand::ConvertStatus> {
  static constexpr std::string_view wire = "convert_status";
};

template <>
struct Entry<UiCommand::ConvertCancel> : ConvertEntry<UiCommand::ConvertCancel> {
  static constexpr std::string_view wire = "convert_cancel";
  static void not_sent(const state::StateHandle& st, const UiCommand::ConvertCancel&, const std::string& why) {
    set_ui_error(st, "Cancel conversion failed", why);
  }
};

template <>
struct Entry<UiCommand::FirmwareUpdate> : Basic<UiCommand::FirmwareUpdate> {
  static constexpr std::string_view wire = "firmware_update";
  static void fill(Json& r, const UiCommand::FirmwareUpdate& c) {
    r["port"] = c.port;
    r["key"] = c.key;
  }
  static void log_start(const UiCommand::FirmwareUpdate& c) {
    L::info(L::kCommands, "CMD firmware_update port={} key={}", c.port, c.key);
  }
  // A device is never asked to flash twice by accident: not while an earlier update may be under way.
  static std::optional<UiCommand::FirmwareUpdate> start(const Run& x, const UiCommand::FirmwareUpdate& c) {
    auto g = state::write_state(x.st);
    // After an accepted or unanswered request track_firmware() has added a track, and that is what
    // this check finds on a second press.
    if (!update_under_way(g->firmware_state, c.port)) return c;
    L::warn(L::kCommands, "CMD firmware_update port={}: not sent, an update of this device may be under way", c.port);
    g->ui_command_error = "Firmware update: not sent again, an update of this device may be under way";
    return std::nullopt;
  }
  static void answered(const Run& x, const UiCommand::FirmwareUpdate& c, const Json&) {
    track_firmware(x.st, c.port, false);
  }
  // The device may be flashing: it is followed as the backend reports progress.
  static constexpr bool settles_later = true;
  // Tracked like an accepted update, so that a second press is held back while the device may be
  // flashing.
  static void unanswered(const Run& x, const UiCommand::FirmwareUpdate& c, const std::string& err) {
    track_firmware(x.st, c.port, true);
    set_ui_error(x.st, "Firmware update",
                 fmt::format("no answer from the backend, so whether it started is not known ({}); the device's "
                             "progress will show it",
                             err));
  }
  static void not_sent(const state::StateHandle& st, const UiCommand::FirmwareUpdate&, const std::string& why) {
    set_ui_error(st, "Firmware update failed", why);
  }
};

template <>
struct Entry<UiCommand::SetDebugMode> : Basic<UiCommand::SetDebugMode> {
  static constexpr std::string_view wire = "set_debug_mode";
  static constexpr const char* failure_banner = "Debug logging";
  // The runtime context's debug flag shows whether it took.
  static constexpr bool settles_later = true;
  static void fill(Json& r, const UiCommand::SetDebugMode& c) { r["enabled"] = c.enabled; }
  static void log_start(const UiCommand::SetDebugMode& c) {
    L::info(L::kCommands, "CMD set_debug_mode enabled={}", c.enabled);
  }
  // The backend's own `enabled` wins over the value asked for. A reply without a boolean there
  // counts as agreement.
  static void answered(const Run& x, const UiCommand::SetDebugMode& c, const Json& reply) {
    bool v = c.enabled;
    if (reply.is_object() && reply.contains("enabled") && reply["enabled"].is_boolean())
      v = reply["enabled"].get<bool>();
    auto g = state::write_state(x.st);
    g->debug_mode = v;
  }
};

template <class C>
using EntryOf = Entry<std::decay_t<C>>;

// The request from the schema's template with the command's fields set; none when unavailable.
template <class C>
std::optional<Json> request_for(const Json& schema, const C& c) {
  using E = EntryOf<C>;
  std::optional<Json> t = wire::template_for(schema, E::wire);
  // The schema names the command but yields no template: commands that allow it start from an
  // empty object. A name that is absent altogether stays unavailable.
  if (!t && E::takes_null_template && schema.is_object() && schema.contains(E::wire)) t = Json::object();
  if (!t) return std::nullopt;
  // A template that is not an object cannot take fields: treated as unavailable when it needs any.
  if (!t->is_object()) {
    // Filling an empty object shows whether the command has fields. stop_recording adds none, so
    // its template goes out whatever its type; add_marker sets `text`, so it counts as
    // unavailable.
    Json probe = Json::object();
    E::fill(probe, c);
    if (!probe.empty()) return std::nullopt;
    return t;
  }
  E::fill(*t, c);
  return t;
}

// The common path of every command: start line, request, exchange, then the refusal or the reply.
template <class C>
void run(const Run& x, const C& given) {
  using E = EntryOf<C>;
  E::log_start(given);
  const std::optional<C> cmd = E::start(x, given);
  if (!cmd) return;
  auto req = request_for(x.schema, *cmd);
  if (!req) {
    L::warn(L::kCommands, "CMD {} unavailable in backend schema", x.name);
    const std::string unavailable = fmt::format("{} unavailable in backend schema", x.name);
    // Settled with a text, as after a refusal, so that a recording command or a template edit
    // marked in start() does not stay open.
    E::settled(x, *cmd, &unavailable);
    E::unavailable(x, *cmd);
    return;
  }
  E::sending(x, *cmd);
  auto r = dispatch(x.link, x.name, *req);
  // Read right after the exchange, before another one on the same link, such as the template
  // re-fetch in unanswered(), can replace it.
  const bool unknown = !r && outcome_unknown(x.link.last_failure());
  // Such an entry gets unanswered() alone, because settled() and failed() would close an outcome
  // that is still open.
  if (unknown && E::settles_later) {
    L::warn(L::kCommands, "CMD {}: {}; outcome unknown until the backend is read again", x.name, L::peer(r.error()));
    E::unanswered(x, *cmd, r.error());
    return;
  }
  E::settled(x, *cmd, r ? nullptr : &r.error());
  if (!r) {
    logging::log(E::failure_level, L::kCommands, "CMD {}: {}", x.name, L::peer(r.error()));
    if constexpr (E::failure_banner != nullptr) {
      // Reached by entries with a banner that do not settle later. Add marker then shows "Add
      // marker: no answer from the backend ...", since "failed" would claim more than is known.
      if (unknown)
        set_ui_error(x.st, banner_subject(E::failure_banner),
                     fmt::format("no answer from the backend, so whether it took effect is not known ({})", r.error()));
      else
        set_ui_error(x.st, E::failure_banner, r.error());
    }
    E::failed(x, *cmd, r.error());
    return;
  }
  E::answered(x, *cmd, *r);
}

template <class C>
void refuse(const state::StateHandle& st, const C& c, TemplateEdits* edits) {
  using E = EntryOf<C>;
  const std::string why(kNotSent);
  L::warn(L::kCommands, "CMD {}: {}, pressed while no session of the backend link was up", E::wire, why);
  if constexpr (E::failure_banner != nullptr) set_ui_error(st, E::failure_banner, why);
  // UpdateTemplate alone declares the form with `edits`. The test is made at compile time, and the
  // other entries get the common form.
  if constexpr (requires { E::not_sent(st, c, why, edits); })
    E::not_sent(st, c, why, edits);
  else
    E::not_sent(st, c, why);
}

}  // namespace

// Sends one request and waits for its reply. The error result covers two cases that callers tell
// apart by link.last_failure(): no usable reply came, or the backend answered with a refusal.
std::expected<Json, std::string> dispatch(Link& link, std::string_view label, const Json& request) {
  auto reply = io::send_and_recv_with_timeout(link, wire::dump(request));
  if (!reply && link.last_failure() == ExchangeFailure::LinkDown)
    return std::unexpected(fmt::format("{}: {}", label, describe(ExchangeFailure::LinkDown, 0)));
  if (!reply)
    return std::unexpected(fmt::format("{}: no response (timeout after {} ms)", label, link.timeouts().raised_ms));
  L::debug(L::kCommands, "CMD {} ← {}", label, *reply);
  Json v = io::parse_reply(label, *reply);
  if (v.is_object()) {
    auto c = v.find("command");
    // A reply of {"command":"error","message":"Port busy"} gives the error "Port busy"; a blank,
    // absent or non-string message gives the fixed text. A reply that is not an object is handed
    // back as it is.
    if (c != v.end() && c->is_string() && c->get_ref<const std::string&>() == "error") {
      auto m = v.find("message");
      if (m != v.end() && has_text(*m)) return std::unexpected(m->get<std::string>());
      return std::unexpected(std::string("unspecified backend error"));
    }
  }
  return v;
}

// At most one of the two mode flags is true, and a mode other than these two sends both as false.
// The three fields are set in every case, so no value from the template survives.
void apply_connect_options(Json& r, state::ConnectMode mode, bool digital_input) {
  r["impedance_mode"] = mode == state::ConnectMode::Impedance;
  r["test_signal"] = mode == state::ConnectMode::TestSignal;
  r["digital_input"] = digital_input;
}

// from_chars takes a leading minus but no plus, so one plus is removed and a second sign refused.
// "+7" gives 7; "+-7", "7a", " 7" and "3000000000" give none, the last because it does not fit 32
// bits.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view wire_command(const UiCommand& cmd) {
  return std::visit([](const auto& c) { return EntryOf<decltype(c)>::wire; }, cmd.value);
}

// Builds the request and nothing else: the hooks that send or change state do not run. An update
// is filled with the copy it carries, not with the newest one.
std::optional<Json> build_request(const Json& schema, const UiCommand& cmd) {
  return std::visit([&](const auto& c) { return request_for(schema, c); }, cmd.value);
}

namespace {
// Defined down here because it needs the entry of DisconnectDevice, whose start() in turn calls
// disconnect() above.
std::optional<Json> disconnect_request(const Json& schema, const std::string& port) {
  return request_for(schema, UiCommand::DisconnectDevice{port});
}
}  // namespace

// Belongs to one queued update command: take() lowers `queued` again, and neither take() nor
// answered() drops an entry before it reaches 0. `version` against `sent` tells whether the latest
// copy has gone out.
void TemplateEdits::edited(const std::string& key, Json copy) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[key];
  e.latest = std::move(copy);
  ++e.version;
  ++e.queued;
}

// Uses up one queued update and returns the copy to send, or none when the newest is already out.
// With three edits queued, the first call lowers `queued` to 2 and returns the third copy. The
// next two return none, and the last of them finds `queued` at 0 and removes the entry if no
// answer is awaited.
std::optional<Json> TemplateEdits::take(const std::string& key, const Json& queued) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An edit that was not recorded here, or was forgotten, goes out as it was queued.
  if (it == entries_.end()) return queued;
  auto& e = it->second;
  if (e.queued > 0) --e.queued;
  if (e.sent == e.version) {
    // While an answer is awaited the entry stays, and answered() removes it.
    if (e.queued == 0 && !e.in_flight) entries_.erase(it);
    return std::nullopt;
  }
  e.sent = e.version;
  e.in_flight = true;
  return e.latest;
}

void TemplateEdits::answered(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // An edit made during the exchange has moved `version` past `sent`. The entry then stays, and
  // the re-fetch shows the user's newer copy.
  it->second.in_flight = false;
  // Nothing newer waits: the next fetch holds the backend's word on this template.
  if (it->second.sent == it->second.version && it->second.queued == 0) entries_.erase(it);
}

void TemplateEdits::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

// Lays the local copies over a fetched set and adds keys that the backend did not report.
// refresh_templates() calls this with the state's write lock held, so code that needs both locks
// has to take mutex_ second.
void TemplateEdits::overlay(std::map<std::string, Json>& map) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, e] : entries_) map[key] = e.latest;
}

// True when no local copy waits to be sent, to be answered, or for its remaining queued updates to
// be used up.
bool TemplateEdits::idle() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::optional<TemplateRefresh> refresh_templates(const state::StateHandle& st, Link& link, const Json& schema,
                                                 const TemplateEdits* edits) {
  // Done before the state is locked, as it waits for the backend. If it fails, the templates shown
  // stay as they are.
  auto r = io::fetch_all_templates(link, schema);
  if (!r) return std::nullopt;
  // Counted before the overlay and the move below, so the figure is what the backend sent, without
  // local additions.
  TemplateRefresh out{r->templates.size(), r->complete};
  auto g = state::write_state(st);
  if (edits) edits->overlay(r->templates);
  g->set_all_templates(std::move(r->templates));
  return out;
}

// Without a `data` member the last status stands. Parsing comes before the lock, which is then
// held just for the assignment.
void apply_convert_status(const state::StateHandle& st, const Json& reply) {
  const Json* d = reply_data(reply);
  if (!d) return;
  auto status = parse::parse_convert_status(*d);
  auto g = state::write_state(st);
  g->convert_state.status = std::move(status);
}

void handle_ui_command(const state::StateHandle& st, Link& link, const Json& schema, const UiCommand& cmd,
                       TemplateEdits* edits) {
  const Run x{st, link, schema, wire_command(cmd), edits};
  std::visit([&](const auto& c) { run(x, c); }, cmd.value);
}

void not_sent(const state::StateHandle& st, const UiCommand& cmd, TemplateEdits* edits) {
  std::visit([&](const auto& c) { refuse(st, c, edits); }, cmd.value);
}

}  // namespace commands

namespace markers {

// Finds the key in `info` under which the marker stream is listed. `current` is tried first, as a
// key and then as the port or source_port of an entry. If it is unset or leads nowhere,
// kMarkerStreamName is looked for as a key or in one of six text fields, and the first match in
// the order of `info` wins.
std::optional<std::string> resolve_marker_device_id(const Json& info, const std::optional<std::string>& current) {
  if (!info.is_object()) return std::nullopt;
  auto str_is = [](const Json& obj, const char* key, std::string_view want) {
    const std::string* s = util::json_string(obj, key);
    return s && *s == want;
  };
  if (current) {
    if (info.contains(*current)) return *current;
    for (const auto& [k, v] : info.items()) {
      if (v.is_object() && (str_is(v, "port", *current) || str_is(v, "source_port", *current))) return k;
    }
  }
  for (const auto& [k, v] : info.items()) {
    if (k == kMarkerStreamName) return k;
    if (!v.is_object()) continue;
    for (const char* key : {"device_name", "display_name", "source_name", "name", "port", "source_port"})
      if (str_is(v, key, kMarkerStreamName)) return k;
  }
  return std::nullopt;
}

}  // namespace markers
}  // namespace plexa::backend::zmq_client
