// The runtime-context step: rotation, file-review exit, warnings, flags, devices, connects,
// disconnects, firmware and Bluetooth scan, in that order.
#include "backend/zmq_client/commands.hpp"
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/log.hpp"
#include "backend/text.hpp"
#include "backend/zmq_client/wire.hpp"
#include "backend/zmq_client/telemetry.hpp"
#include "util/json_field.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::backend::zmq_client::heartbeat {
namespace {

namespace L = log;
using namespace std::chrono_literals;

using text::member;

// A null pointer or a non-array gives an empty vector and non-string elements are dropped, so
// callers treat a missing key like an empty list.
std::vector<std::string> strings(const Json* arr) {
  std::vector<std::string> out;
  if (arr && arr->is_array())
    for (const auto& e : *arr)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii(s)); }

// Starts a new poller when the epoch differs from the last one or, failing that, when the reported
// file differs from hb.db_path. The first epoch seen only sets the baseline, because the
// comparison needs both values.
void rotation(const state::StateHandle& st, const Json& ctx, HeartbeatState& hb) {
  std::optional<std::uint64_t> epoch;
  if (const Json* e = member(ctx, "db_epoch"); e && e->is_number_unsigned()) epoch = e->get<std::uint64_t>();
  std::optional<std::string> file;
  if (const std::string* f = util::json_string(ctx, "current_save_file"); f && !f->empty()) file = *f;
  std::optional<std::string> reason;
  // An epoch change rotates even if the file is the same: 4 -> 5 restarts the poller on the same
  // path.
  if (epoch && hb.epoch && *epoch != *hb.epoch)
    reason = fmt::format("db_epoch changed: {} -> {}", *hb.epoch, *epoch);
  else if (file && *file != hb.db_path)
    reason = fmt::format("db path changed: {} -> {}", hb.db_path, *file);
  // Stored before the early returns, so one epoch change makes one request. A context without an
  // epoch keeps the last known value.
  if (epoch) hb.epoch = epoch;
  if (!reason) return;
  // An epoch change may come without a file name; the poller then reopens the current path.
  std::string path = file ? *file : hb.db_path;
  if (path.empty()) {
    L::warn(L::kRotation, "HEARTBEAT: DB rotation requested ({}) but no DB path available", L::peer(*reason));
    return;
  }
  std::uint64_t gen;
  {
    // Clearing the live data, setting the path and raising the generation share one write lock, so
    // no reader holding the lock sees new data settings with the old number. fetch_add returns the
    // previous value, hence the + 1: a counter at 3 gives gen 4.
    auto g = state::write_state(st);
    g->live.clear();
    g->live_db_path = path;
    gen = hb.generation->fetch_add(1) + 1;
  }
  std::string old = std::exchange(hb.db_path, path);
  hb.gen = gen;
  L::info(L::kRotation, "HEARTBEAT: rotating DB poller ({}) {} -> {} (gen={})", L::peer(*reason), L::peer(old),
          L::peer(path), gen);
  // The thread gets the shared counter as well as its own number; the two differ once a later
  // rotation raises the counter.
  io::spawn_db_poller_thread(st, path, hb.generation, gen);
}

// One reported device is enough to leave file mode. The read lock comes first so that the usual
// live case never takes the write lock.
void end_file_review(const state::StateHandle& st, const std::set<std::string>& devices) {
  if (devices.empty()) return;
  {
    auto g = state::read_state(st);
    if (g->viewer_source_mode.is_live()) return;
  }
  auto g = state::write_state(st);
  // Checked again because the mode can change between releasing the read lock and getting the
  // write lock.
  if (g->viewer_source_mode.is_live()) return;
  L::info(L::kHeartbeat, "HEARTBEAT: live devices detected while in file mode — switching to live stream");
  g->show_live("Live device connected — exited file review mode.");
}

// hb.warned holds the texts already seen that the backend still reports. A text that leaves the
// list is forgotten, so it counts as new if it comes back.
void warnings(const Json& ctx, HeartbeatState& hb) {
  auto now = strings(member(ctx, "warnings"));
  std::set<std::string> current(now.begin(), now.end());
  std::erase_if(hb.warned, [&](const std::string& w) { return !current.contains(w); });
  // Rebuilt on each pass, so it disappears together with the warning; if several texts match, the
  // last one stays.
  hb.write_warning.reset();
  for (const auto& w : now)
    if (says_cannot_write(w)) hb.write_warning = w;
  auto at = std::chrono::steady_clock::now();
  for (const auto& w : now)
    if (hb.warned.insert(w).second && hb.warning_log.allow(at))
      L::warn(L::kHeartbeat, "HEARTBEAT backend warning: {}", L::peer(w));
  if (std::size_t n = hb.warning_log.take_suppressed())
    L::warn(L::kHeartbeat, "HEARTBEAT: {} more backend warnings not logged", n);
}

// The optionals keep "not reported" apart from false: a missing or wrongly typed flag leaves the
// stored value alone. Comparison needs only the read lock, and the write lock is taken just for a
// change.
void flags(const state::StateHandle& st, const Json& ctx) {
  std::optional<bool> dev, dbg;
  std::optional<std::string> log_path;
  if (const Json* v = member(ctx, "development"); v && v->is_boolean()) dev = v->get<bool>();
  if (const Json* v = member(ctx, "debug_mode"); v && v->is_boolean()) dbg = v->get<bool>();
  log_path = util::json_text(ctx, "cvcore_log_path");
  bool dev_change, other_change;
  {
    auto g = state::read_state(st);
    dev_change = dev && *dev != g->development;
    other_change = (dbg && *dbg != g->debug_mode) || (log_path && g->cvcore_log_path != log_path);
  }
  if (dev_change) {
    auto g = state::write_state(st);
    g->development = *dev;
  }
  if (other_change) {
    auto g = state::write_state(st);
    if (dbg) g->debug_mode = *dbg;
    if (log_path) g->cvcore_log_path = log_path;
  }
}

// Compares the new devices_info with the stored one, settles a pending connect, then looks for a
// marker device left on its own. A missing key changes nothing, while a value that is not an
// object counts as an empty list, so every old device is logged as gone.
void device_list(const state::StateHandle& st, Link& link, const Json& schema, const Json& ctx) {
  const Json* np = member(ctx, "devices_info");
  if (!np) return;
  const Json& n = *np;
  std::vector<std::string> labels;
  std::optional<std::string> orphan;
  {
    auto g = state::write_state(st);
    // The comparison has to finish before set_devices_info below replaces the previous value.
    const Json& old = g->devices_info();
    bool old_nonempty = old.is_object() && !old.empty();
    if (n.is_object()) {
      for (const auto& [k, v] : n.items()) {
        // With no earlier devices, each entry counts as new, so the first list also triggers
        // probes.
        if (old_nonempty && old.contains(k)) continue;
        std::string battery;
        // Checked for finite and clamped before rounding, since llround has no useful result for
        // NaN or huge values: 87.6 prints as 88, 130 as 100.
        if (const Json* b = member(v, "battery_level"); b && b->is_number() && std::isfinite(b->get<double>()))
          battery = fmt::format(", battery={}%", std::llround(std::clamp(b->get<double>(), 0.0, 100.0)));
        L::info(L::kDevices, "HEARTBEAT: device appeared in devices_info: {}{}", L::peer(k), battery);
        std::string label = k;
        // The first non-blank field in this order becomes the probe label, otherwise the key
        // stays. A blank source_port with model "X1" gives "X1".
        for (const char* key : {"source_port", "model", "name"}) {
          const Json* s = member(v, key);
          if (s && s->is_string() && !trimmed(s->get_ref<const std::string&>()).empty()) {
            label = trimmed(s->get_ref<const std::string&>());
            break;
          }
        }
        labels.push_back(std::move(label));
      }
    }
    if (old_nonempty) {
      for (const auto& [k, v] : old.items())
        if (!n.is_object() || !n.contains(k))
          L::info(L::kDevices, "HEARTBEAT: device disappeared from devices_info: {}", L::peer(k));
    }
    auto& c = g->connection;
    // The wanted port may be the key of an entry or its source_port, so both are tried before the
    // connect counts as confirmed.
    if (c.pending_connection && n.is_object()) {
      bool found = n.contains(*c.pending_connection);
      for (const auto& [k, v] : n.items()) {
        const std::string* sp = util::json_string(v, "source_port");
        found = found || (sp && *sp == *c.pending_connection);
      }
      if (found) {
        L::info(L::kDevices, "HEARTBEAT: pending connection confirmed for {}", L::peer(*c.pending_connection));
        c.pending_connection.reset();
        c.pending_since.reset();
        c.server_acknowledged = false;
      }
    }
    g->marker_device_port = markers::resolve_marker_device_id(n, g->marker_device_port);
    g->set_devices_info(n);
    const auto& devices = g->device_records().devices;
    const auto& m = g->marker_device_port;
    auto listed = [&](const auto& d) { return d.port == *m && d.listed; };
    if (m && std::any_of(devices.begin(), devices.end(), listed)) {
      // The marker is an orphan only if each other record is an object that is not listed. One
      // other listed device, or one record that is not an object, prevents the disconnect.
      auto off = [&](const auto& d) { return d.port == *m || (d.is_object && !d.listed); };
      if (std::all_of(devices.begin(), devices.end(), off) && !c.disconnecting.contains(*m)) {
        // Marked under the lock before the request goes out, so the next pass does not send a
        // second one. disconnects() later clears the mark and its start time.
        c.disconnecting.insert(*m);
        c.disconnect_started[*m] = state::Clock::now();
        orphan = *m;
      }
    }
  }
  // Runs after the lock scope above has ended, because the request goes over the link and the
  // failure path takes the write lock again.
  if (orphan) {
    L::info(L::kDevices, "HEARTBEAT: marker '{}' has no connected data source — auto-disconnect", L::peer(*orphan));
    // The schema entry serves as the base of the request; without a usable one, the request
    // carries only the port.
    Json req = schema.is_object() && schema.contains("disconnect_device") && schema["disconnect_device"].is_object()
                   ? schema["disconnect_device"]
                   : Json::object();
    req["port"] = *orphan;
    // Removing both marks on failure lets a later pass try again while the marker is still alone.
    if (auto r = commands::dispatch(link, "disconnect_device(orphan_marker)", req); !r) {
      L::error(L::kDevices, "auto marker disconnect for {}: {} — clearing local pending state", L::peer(*orphan),
               L::peer(r.error()));
      auto g = state::write_state(st);
      g->connection.disconnecting.erase(*orphan);
      g->connection.disconnect_started.erase(*orphan);
    }
  }
  for (auto& label : labels) telemetry::trigger_cvinfo_probe(st, fmt::format("device_connected:{}", label), label);
}

// Sends the queued connect once its port is neither stopping nor being released. The decision and
// the move to pending happen under one write lock; the sending follows without it.
void connects(const state::StateHandle& st, Link& link, const Json& schema, const Json& ctx) {
  auto stopping = strings(member(ctx, "stopping_devices"));
  std::optional<state::QueuedConnect> send;
  {
    auto g = state::write_state(st);
    auto& c = g->connection;
    auto now = state::Clock::now();
    c.stopping_ports = std::set<std::string>(stopping.begin(), stopping.end());
    for (auto it = c.releasing.begin(); it != c.releasing.end();) {
      const auto& [port, mark] = *it;
      // A mark lasts while the port is still in devices_info, or the port or its alias is still
      // stopping, but for less than 30 s. A port gone from both after 3 s is released at once.
      // device_list has run by now, so devices_info is from this same context.
      bool keep = now - mark.since < 30s &&
                  ((g->devices_info().is_object() && g->devices_info().contains(port)) ||
                   c.stopping_ports.contains(port) || (mark.alias && c.stopping_ports.contains(*mark.alias)));
      it = keep ? std::next(it) : c.releasing.erase(it);
    }
    if (c.queued_connect) {
      const auto& q = *c.queued_connect;
      bool blocked = c.stopping_ports.contains(q.port);
      for (const auto& [p, m] : c.releasing) blocked = blocked || p == q.port || (m.alias && *m.alias == q.port);
      // Tested before the blocked check, so a connect that has waited 15 s fails even if its port
      // became free in this pass.
      if (now - q.queued_at >= 15s) {
        c.connection_error = std::make_pair(q.port, std::string("connect_queue_timeout"));
        c.connection_error_message.reset();
        c.queued_connect.reset();
      } else if (!blocked) {
        // `q` refers into queued_connect and must not be used from here on. The new pending_since
        // starts the 20 s limit that pending() applies.
        send = std::move(*c.queued_connect);
        c.queued_connect.reset();
        c.pending_connection = send->port;
        c.pending_since = now;
        c.server_acknowledged = false;
        c.connection_error.reset();
        c.connection_error_message.reset();
      }
    }
  }
  if (!send) return;
  L::info(L::kHeartbeat, "HEARTBEAT: dispatching queued connect for {} (previous disconnect finished)", send->port);
  auto t = wire::template_for(schema, "connect_device");
  // The connect is already pending here, so a missing template has to fail it explicitly, or it
  // would wait for the time-out.
  if (!t || !t->is_object()) {
    L::warn(L::kHeartbeat, "CMD connect_device unavailable in backend schema (queued)");
    auto g = state::write_state(st);
    g->connection.fail_pending_with("dispatch_failed", std::nullopt);
    return;
  }
  (*t)["template_name"] = send->template_name;
  (*t)["device_type"] = send->device_type;
  (*t)["port"] = send->port;
  commands::apply_connect_options(*t, send->mode, send->digital_input);
  if (auto r = commands::dispatch(link, "connect_device(queued)", *t); !r) {
    L::error(L::kHeartbeat, "CMD connect_device(queued) for {}: {}", L::peer(send->port), L::peer(r.error()));
    auto g = state::write_state(st);
    g->connection.fail_pending_with("dispatch_failed", r.error());
  }
}

// Settles ports marked as disconnecting: confirmed when they are no longer reported, given up when
// they stay too long.
void disconnects(const state::StateHandle& st, const std::set<std::string>& devices) {
  {
    auto g = state::read_state(st);
    if (g->connection.disconnecting.empty()) return;
  }
  size_t confirmed = 0, stale = 0;
  {
    auto g = state::write_state(st);
    auto& c = g->connection;
    auto now = state::Clock::now();
    for (auto it = c.disconnecting.begin(); it != c.disconnecting.end();) {
      // The port must be gone from both devices_info and the plain devices list; presence in
      // either one means it is still connected.
      bool listed = (g->devices_info().is_object() && g->devices_info().contains(*it)) || devices.contains(*it);
      if (!listed) {
        ++confirmed;
        it = c.disconnecting.erase(it);
        continue;
      }
      auto s = c.disconnect_started.find(*it);
      // A mark without a start time could never expire, so it is dropped as stale at once. With
      // one, a port still listed after 5 s waits and after 9 s is cleared.
      if (s == c.disconnect_started.end() || now - s->second > 8s) {
        ++stale;
        it = c.disconnecting.erase(it);
        continue;
      }
      ++it;
    }
    // Drops the start times of the marks just erased, so a later disconnect of the same port
    // cannot inherit an old time.
    std::erase_if(c.disconnect_started, [&](const auto& kv) { return !c.disconnecting.contains(kv.first); });
  }
  if (confirmed) L::info(L::kHeartbeat, "HEARTBEAT: {} disconnect(s) confirmed by devices list", confirmed);
  if (stale) L::warn(L::kHeartbeat, "HEARTBEAT: cleared {} stale disconnecting state(s) after timeout", stale);
}

// Decides the fate of the pending connect in a fixed order: local dispatch error, error reported
// by the backend, still listed as pending, and last lost or timed out.
void pending(const state::StateHandle& st, const Json& ctx) {
  {
    auto g = state::read_state(st);
    if (!g->connection.pending_connection && !g->connection.dispatch_error) return;
  }
  const Json* pc = member(ctx, "pending_connections");
  auto listed = strings(pc);
  if (pc && pc->is_array() && L::debug_enabled(L::kHeartbeat)) {
    std::string dbg = "[";
    for (size_t i = 0; i < listed.size(); ++i) dbg += (i ? ", " : "") + Json(listed[i]).dump();
    L::debug(L::kHeartbeat, "HEARTBEAT: server pending_connections={}", dbg + "]");
  }
  auto g = state::write_state(st);
  auto& c = g->connection;
  // The exchange removes the error even if it names another port, so an old error cannot hit a
  // later connect.
  if (auto de = std::exchange(c.dispatch_error, std::nullopt); de && c.pending_connection == de->port)
    c.fail_pending_with(de->code, de->message);
  if (!c.pending_connection) return;
  const std::string p = *c.pending_connection;
  const Json* errs = member(ctx, "connection_errors");
  // Comes before the pending list, so a reported error wins even if the port is still listed. A
  // value that is not a string becomes the code "connection_error".
  if (errs && errs->is_object() && errs->contains(p)) {
    const Json& e = (*errs)[p];
    std::string text = e.is_string() ? e.get<std::string>() : std::string("connection_error");
    L::warn(L::kHeartbeat, "HEARTBEAT: connection FAILED for {}: {}", L::peer(p), L::peer(text));
    c.fail_pending_with(text, std::nullopt);
    return;
  }
  // While the backend lists the port, no time-out applies; the flag is kept for the pass in which
  // the port drops off the list.
  if (std::find(listed.begin(), listed.end(), p) != listed.end()) {
    c.server_acknowledged = true;
    return;
  }
  std::optional<std::string> code;
  // Only an unlisted port gets here. device_list has already cleared a connect whose device
  // appeared, so an acknowledged one that vanished is lost. One never acknowledged waits: at 12 s
  // nothing happens, at 21 s it fails with "timeout".
  if (c.server_acknowledged)
    code = "connection_lost";
  else if (c.pending_since && state::Clock::now() - *c.pending_since > 20s)
    code = "timeout";
  if (code) {
    L::warn(L::kHeartbeat, "HEARTBEAT: pending connect for {} failed ({})", L::peer(p), L::peer(*code));
    c.fail_pending_with(*code, std::nullopt);
  }
}

bool flag(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Replaces the whole scan result with the reported one. Without bt_scan the state stays as it is;
// a value that is not an object empties the devices and clears the flags and error.
void bt(const state::StateHandle& st, const Json& ctx, HeartbeatState& hb) {
  const Json* b = member(ctx, "bt_scan");
  if (!b) return;
  auto now = state::Clock::now();
  std::vector<state::BtScanDevice> devs;
  bool active = false, scanning = false, paused = false;
  std::optional<std::string> error;
  if (b->is_object()) {
    if (const Json* d = member(*b, "devices"); d && d->is_array()) devs = bt_scan::parse_devices(*d, now);
    active = flag(*b, "active");
    scanning = flag(*b, "scanning");
    paused = flag(*b, "paused");
    if (const std::string* e = util::json_string(*b, "error"); e && !e->empty()) error = *e;
  }
  auto g = state::write_state(st);
  auto& s = g->bt_scan;
  if (s.devices.size() != devs.size())
    L::debug(L::kBtScan, "BT scan: {} -> {} devices (active={}, scanning={}, paused={})", s.devices.size(), devs.size(),
             active, scanning, paused);
  // Compared before the new error is stored, so a repeated text is logged once.
  if (error && s.error != error) L::warn(L::kBtScan, "BT scan error from backend: {}", L::peer(*error));
  s.devices = std::move(devs);
  s.active = active;
  s.scanning = scanning;
  s.paused = paused;
  s.error = std::move(error);
  // A requested scan stays open until the backend reports scanning. Idle after 4 s keeps waiting;
  // idle after 11 s warns and drops the request.
  if (hb.bt_scan_requested_at) {
    if (!scanning && now - *hb.bt_scan_requested_at <= 10s) return;
    if (!scanning) L::warn(L::kBtScan, "BT scan: backend did not start the requested cycle within {}", "10s");
    s.scan_requested = false;
    hb.bt_scan_requested_at.reset();
  }
}

}  // namespace

namespace bt_scan {
// Turns each reported age in seconds into a point in time relative to `now`. Entries without a
// non-empty string name are skipped.
std::vector<state::BtScanDevice> parse_devices(const Json& devices, state::Instant now) {
  std::vector<state::BtScanDevice> out;
  if (!devices.is_array()) return out;
  for (const auto& e : devices) {
    const Json* n = member(e, "name");
    if (!n || !n->is_string() || n->get_ref<const std::string&>().empty()) continue;
    double secs = 0;
    if (const Json* ls = member(e, "last_seen"); ls && ls->is_number()) secs = ls->get<double>();
    // Also keeps NaN away from the duration cast below, where it has no defined result. Such ages,
    // like a missing last_seen, read as 0, meaning seen now.
    if (std::isnan(secs) || secs < 0) secs = 0;
    // The age is kept as reported up to a cap the clock can always express, also before boot time
    // (the clock's epoch), so a device seen long ago never reads as just seen.
    const double age = std::min(secs, kMaxScanAgeSeconds);
    state::Instant seen = now - std::chrono::duration_cast<state::Clock::duration>(std::chrono::duration<double>(age));
    // The flag uses the uncapped seconds: 15.0 gives false, 15.5 gives true.
    out.push_back({n->get<std::string>(), seen, secs > 15.0});
  }
  return out;
}
}  // namespace bt_scan

// The order matters: device_list stores the devices_info that connects and disconnects read, and
// confirms a pending connect before pending() could call it lost. The separate "devices" list
// feeds only the file-review exit and disconnects.
void handle_runtime_context(const state::StateHandle& st, Link& link, const Json& schema, const Json& ctx,
                            HeartbeatState& hb) {
  rotation(st, ctx, hb);
  auto dev_list = strings(member(ctx, "devices"));
  std::set<std::string> devices(dev_list.begin(), dev_list.end());
  end_file_review(st, devices);
  warnings(ctx, hb);
  flags(st, ctx);
  device_list(st, link, schema, ctx);
  // A connect sent here has a fresh pending_since and no acknowledgement, so pending() does not
  // fail it merely because this context does not list it yet.
  connects(st, link, schema, ctx);
  disconnects(st, devices);
  pending(st, ctx);
  firmware::run_step(st, ctx, hb);
  bt(st, ctx, hb);
}

}  // namespace plexa::backend::zmq_client::heartbeat
