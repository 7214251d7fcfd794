/*
 * Runs one backend session from start to end. The boot loop finds the port, builds a socket and
 * asks for the schema, starting over with a new socket after each failure. Once the schema is in,
 * it is published to the shared state, the version probe and database poller are started, and the
 * heartbeat loop takes over until it returns. Commands that arrive during boot are failed at each
 * retry. Clearing the shared state afterwards is left to the caller, through reset_session_state.
 */
#include "backend/zmq_client/session.hpp"

#include "backend/zmq_client/discovery.hpp"
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/zmq_client/io.hpp"
#include "backend/log.hpp"
#include "backend/zmq_client/wire.hpp"
#include "backend/zmq_client/telemetry.hpp"
#include "util/json_limits.hpp"

#include <thread>

namespace plexa::backend::zmq_client::session {
namespace {

namespace L = log;

// One instance serves a whole boot, so its single warning is shared by all retry causes: after a
// failed connect has warned, a later schema time-out is logged at debug.
class RetryLogger {
 public:
  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... a) {
    auto msg = fmt::format(f, std::forward<A>(a)...);
    if (!warned_) {
      warned_ = true;
      L::warn(L::kSession, "{} (further retries logged at debug)", msg);
    } else {
      L::debug(L::kSession, "{}", msg);
    }
  }

 private:
  bool warned_ = false;
};

// Either the global flag or the optional callback ends the boot; an empty callback is tested first
// because calling it would throw.
bool shutdown_during_boot(const SessionConfig& cfg) {
  if (!state::shutdown_requested() && !(cfg.cancelled && cfg.cancelled())) return false;
  L::info(L::kSession, "ZMQ session: shutdown flag observed during boot, exiting");
  return true;
}

}  // namespace

// Takes only what is queued at this moment and returns without blocking, so the boot and back-off
// loops can call it at every turn.
void refuse_waiting(const state::StateHandle& st, state::Receiver<state::UiCommand>& commands,
                    commands::TemplateEdits* edits) {
  while (auto c = commands.try_recv()) commands::not_sent(st, *c, edits);
}

// Works on a state the caller has already locked for writing, and takes the time as an argument to
// stamp when the backend went offline.
void reset_session_state(state::AppState& s, state::Instant now) {
  auto& c = s.connection;
  c = state::ConnectionState{};
  c.backend_offline_since = now;
  s.set_devices_info(Json::object());
  s.bt_scan.active = false;
  // Whether a recording the backend held goes on is not known until it answers again.
  s.recording_outcome.lost_link(s.is_recording, s.recording_file);
  // Must stay after lost_link above, which needs the flag as it was while the session was up.
  s.is_recording = false;
  s.recording_free_bytes.reset();
  s.recording_bytes_per_sec.reset();
  s.set_plugins({});
  s.set_lsl_streams({});
  s.live_db_path.reset();
  s.show_live(std::nullopt);
  s.convert_state.formats.clear();
  s.convert_state.status = state::ConvertStatus{};
  // A start that is still recorded is told about the lost link and not erased, so its outcome
  // stays with the record.
  if (s.convert_state.start) s.convert_state.start->lost_link();
  s.convert_state.command_error.reset();
  s.ui_command_error.reset();
  s.heartbeat_degraded.reset();
  s.firmware_state.tracks.clear();
  s.firmware_state.available.clear();
  s.firmware_state.progress.clear();
}

// Returns normally on shutdown or when the heartbeat loop ends; other exceptions than the socket
// errors handled below pass to the caller.
void run_session(const std::shared_ptr<zmq::context_t>& ctx, const state::StateHandle& st,
                 state::Receiver<state::UiCommand>& commands, const SessionConfig& cfg) {
  const auto env = discovery::env_port();
  if (env)
    L::info(L::kSession, "ZMQ session: connecting to backend ({})", *env);
  else
    L::info(L::kSession, "ZMQ session: connecting to backend ({})", "waiting for utils.json");
  if (shutdown_during_boot(cfg)) return;

  RetryLogger retry;
  std::uint64_t port = 0;
  std::string db_path, endpoint;
  Json schema;
  std::unique_ptr<ZmqLink> link;
  // Common tail of a failed attempt: fail waiting commands, sleep, then drop the socket. A REQ
  // socket that has sent a request may not send another before its reply, so the next attempt
  // starts on a new one. False means the boot must end.
  auto pause = [&] {
    refuse_waiting(st, commands, cfg.edits);
    std::this_thread::sleep_for(cfg.boot_retry);
    if (link) link->close();
    link.reset();
    return !shutdown_during_boot(cfg);
  };
  for (;;) {
    // A port from the environment bypasses utils.json, which leaves no database path; the poller
    // then has to wait for the heartbeat to learn one.
    if (env) {
      port = *env;
      db_path.clear();
    } else {
      std::optional<Json> u;
      while (!(u = discovery::get_utils_dict())) {
        L::debug(L::kSession, "ZMQ session: utils.json not found yet, retrying…");
        refuse_waiting(st, commands, cfg.edits);
        std::this_thread::sleep_for(cfg.boot_retry);
        if (shutdown_during_boot(cfg)) return;
      }
      // Parsed anew on each attempt, so a backend that restarts on another port is picked up by
      // the next retry.
      auto t = discovery::parse_utils(*u);
      if (!t) {
        if (!pause()) return;
        continue;
      }
      port = t->port;
      db_path = t->db_path;
    }
    L::debug(L::kSession, "ZMQ session: target port={} db={}", port, db_path);
    try {
      link = std::make_unique<ZmqLink>(ctx, cfg.timeouts);
    } catch (const zmq::error_t&) {
      retry("ZMQ session: failed to build REQ socket; retrying");
      if (!pause()) return;
      continue;
    }
    endpoint = fmt::format("tcp://127.0.0.1:{}", port);
    try {
      link->connect(endpoint);
    } catch (const zmq::error_t&) {
      retry("ZMQ session: socket.connect failed for {}", endpoint);
      if (!pause()) return;
      continue;
    }
    // A TCP connect in ZeroMQ succeeds even with no peer listening, so this first exchange is the
    // real test that a backend is there.
    auto reply = io::send_and_recv(*link, wire::schema_request());
    if (!reply) {
      retry("ZMQ session: schema ping timed out on {}", endpoint);
      if (!pause()) return;
      continue;
    }
    Json v = util::parse_json(*reply).value_or(Json(nullptr));
    // An answer without usable data is retried like a missing one, but without a log line.
    if (!v.is_object() || !v.contains("data") || v["data"].is_null()) {
      if (!pause()) return;
      continue;
    }
    schema = std::move(v["data"]);
    break;
  }

  L::info(L::kSession, "ZMQ session: connected to backend at {}, db={}", L::peer(endpoint), L::peer(db_path));
  // Presses made before now were made while no session was up; they are failed, not sent.
  const auto began = state::Clock::now();
  {
    // The schema, the connected flag and the path change under one lock, so no reader sees a
    // connected session without its schema. The scope releases the lock before the probe and the
    // poller are started with the same state.
    auto g = state::write_state(st);
    g->command_schema = schema;
    g->connection.is_connected = true;
    g->connection.backend_offline_since.reset();
    g->live_db_path = db_path;
    g->live.db_poller_error.reset();
  }
  telemetry::trigger_cvinfo_probe(st, "session_connected", std::nullopt);

  // Starts at 1, the number handed to the first poller below. Shared ownership keeps the counter
  // valid for a holder that outlasts this function.
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  // However the session ends, its pollers must not write into the state the reset clears.
  struct Retire {
    std::shared_ptr<std::atomic<std::uint64_t>> g;
    // Runs on a normal return and during unwinding alike; a session whose counter is still 1
    // leaves it at 2, so the first poller's number is no longer current.
    ~Retire() { g->fetch_add(1); }
  } retire{generation};
  if (!db_path.empty()) {
    L::info(L::kSession, "ZMQ session: spawning DB poller for {} (gen=1)", db_path);
    io::spawn_db_poller_thread(st, db_path, generation, 1);
  } else {
    L::info(L::kSession, "ZMQ session: DB path not announced yet — poller deferred to first heartbeat");
  }
  heartbeat::HeartbeatState hb;
  hb.session_began = began;
  hb.edits = cfg.edits;
  hb.db_path = db_path;
  hb.generation = generation;
  // Blocks for the life of the session. The link is lent by reference and stays owned here, so it
  // is closed only after the loop has returned.
  heartbeat::run_loop(st, *link, schema, hb, commands, cfg.tick);
  link->close();
}

}  // namespace plexa::backend::zmq_client::session
