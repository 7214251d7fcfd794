// The heartbeat loop: drain user commands, tick, wait for the next tick while serving commands.
#include "backend/zmq_client/commands.hpp"
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/log.hpp"
#include "backend/zmq_client/probes.hpp"
#include "backend/text.hpp"
#include "backend/zmq_client/wire.hpp"
#include "util/json_field.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <limits>

namespace plexa::backend::zmq_client::heartbeat {
namespace {

namespace L = log;
using namespace std::chrono_literals;

using text::reply_data;

// Serialises a request that stays the same for the whole session. None, when the schema has no
// such template, makes the poller skip that probe.
std::optional<std::string> fixed(const Json& schema, const char* name) {
  auto t = wire::template_for(schema, name);
  if (!t) return std::nullopt;
  return wire::dump(*t);
}

// Keeps a missing value apart from an empty one in the log: None against Some("").
std::string opt_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

// A single known path is enough to count the paths as loaded, and that stops tick from asking for
// them again.
bool any_path(const state::UserPaths& p) {
  return p.log_dir || p.config_dir || p.template_dir || p.app_dir || p.recordings_dir || p.cache_dir;
}

std::optional<std::uint64_t> free_bytes(const std::string& file) {
  std::filesystem::path p(file);
  // A bare file name has no parent folder, so the file itself is handed to statvfs, which reports
  // on the file system that holds it.
  std::filesystem::path dir = p.has_parent_path() && !p.parent_path().empty() ? p.parent_path() : p;
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged processes. The product is formed in 128 bits
  // because 64 could wrap on a huge file system, and the result is capped instead.
  unsigned __int128 v = static_cast<unsigned __int128>(s.f_frsize) * s.f_bavail;
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The error code goes back to the caller, which has to tell a file that is gone from one that
// merely cannot be read.
std::optional<std::uint64_t> file_size(const std::string& file, std::error_code& ec) {
  auto n = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  return n;
}

std::uint32_t be32(const unsigned char* p) {
  // Each byte is widened before the shift: left as a promoted int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

// Checks the 32-byte log header, then counts the frames that carry its salts by binary search, so
// even a large log costs only a few 24-byte reads.
std::optional<WalMark> wal_mark(const std::string& log) {
  const util::UniqueFd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat s {};
  unsigned char head[32];
  if (::fstat(fd, &s) != 0 || ::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return std::nullopt;
  const std::uint32_t magic = be32(head);
  // The two SQLite magic numbers differ only in the byte order used for checksums; the header
  // fields read here are big-endian under both.
  if (magic != 0x377f0682 && magic != 0x377f0683) return std::nullopt;
  std::uint64_t page = be32(head + 8);
  // 1 is taken as 65536, as in the SQLite database header, whose two-byte field cannot hold that
  // size. What remains must be a power of two from 512 to 65536, or the file is not treated as a
  // log.
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return std::nullopt;
  WalMark m{be32(head + 16), be32(head + 20), 0};
  const std::uint64_t frame = page + 24;
  const std::uint64_t size = static_cast<std::uint64_t>(s.st_size);
  // Counts whole frames only, each a 24-byte header and a page. With 4096-byte pages a log of
  // 12392 bytes has (12392 - 32) / 4120 = 3 slots. The size test keeps the unsigned subtraction
  // from wrapping.
  const std::uint64_t slots = size > 32 ? (size - 32) / frame : 0;
  // The frames written since the log last restarted carry its salts and come first; those after
  // them are left from before.
  auto current = [&](std::uint64_t k) {
    unsigned char fh[24];
    const auto at = static_cast<off_t>(32 + k * frame);
    // A short read counts as not current, which covers a log that was cut down after fstat took
    // its size.
    return ::pread(fd, fh, sizeof fh, at) == static_cast<ssize_t>(sizeof fh) && be32(fh + 8) == m.salt1 &&
           be32(fh + 12) == m.salt2;
  };
  std::uint64_t lo = 0, hi = slots;
  // The first lo frames are known to be current and no more than hi can be. Rounding mid up keeps
  // lo = mid moving. With 5 slots and 3 current: mid 3 passes, mid 4 fails, and the result is 3.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (current(mid - 1))
      lo = mid;
    else
      hi = mid - 1;
  }
  m.frames = lo;
  return m;
}

// None only when the recording file itself cannot be examined. A missing log leaves its size at 0
// and its mark empty, so a log that appears later counts as a change.
std::optional<FileMark> file_mark(const std::string& file) {
  struct stat db {};
  if (::stat(file.c_str(), &db) != 0) return std::nullopt;
  FileMark m;
  m.size = static_cast<std::uint64_t>(db.st_size);
  const std::string log = file + "-wal";
  struct stat wal {};
  if (::stat(log.c_str(), &wal) == 0) m.log_size = static_cast<std::uint64_t>(wal.st_size);
  m.log = wal_mark(log);
  return m;
}

namespace {

void run_commands(const state::StateHandle& st, Link& link, const Json& schema, const HeartbeatState& hb,
                  const state::UiCommand& cmd) {
  // Both receive loops in run_loop come through here, so commands already queued and those
  // arriving during the wait get the same session check.
  if (commands::pressed_in(cmd, hb.session_began))
    commands::handle_ui_command(st, link, schema, cmd, hb.edits);
  else
    commands::not_sent(st, cmd, hb.edits);
}

// Copies of what a tick needs to decide its polls, so that no state lock is held while requests
// wait for the backend.
struct TickView {
  bool apps = false, convert = false, running = false, paths_known = false, convert_settling = false;
};

TickView read_view(const state::StateHandle& st) {
  TickView v;
  auto g = state::read_state(st);
  v.apps = g->apps_view_active;
  v.convert = g->convert_view_active;
  v.running = g->convert_state.status.running;
  const auto& start = g->convert_state.start;
  // A start that is still open keeps the conversion status polled even when the view is closed and
  // no job is shown running, so the start can be settled.
  v.convert_settling = start && start->open();
  v.paths_known = any_path(g->user_paths);
  return v;
}

// Called on each tick until some path is known, so a lost or empty reply is simply retried. The
// write lock is taken only once the reply has been parsed.
void fetch_user_paths(const state::StateHandle& st, Link& link, const Json& schema) {
  auto t = wire::template_for(schema, "get_user_paths");
  if (!t) return;
  auto reply = io::send_and_recv(link, wire::dump(*t));
  if (!reply) return;
  Json v = io::parse_reply("get_user_paths", *reply);
  if (const Json* d = reply_data(v); d && d->is_object()) {
    auto p = io::fetch_user_paths(*d);
    if (any_path(p)) {
      L::info(L::kHeartbeat, "HEARTBEAT: loaded user paths from backend (log={}, config={})",
              L::peer(opt_debug(p.log_dir)), L::peer(opt_debug(p.config_dir)));
      auto g = state::write_state(st);
      g->user_paths = std::move(p);
    }
  }
}

// False when the backend did not answer: the session ends, and a connect pending too long fails.
bool poll_runtime_context(const state::StateHandle& st, Link& link, const Json& schema, const Probes& probes,
                          HeartbeatState& hb) {
  auto rc = io::send_and_recv_with_timeout(link, probes.runtime_context);
  hb.health.observe("get_runtime_context", rc.has_value(), st);
  if (!rc) {
    L::error(L::kHeartbeat, "HEARTBEAT: get_runtime_context {} — dropping session",
             describe(link.last_failure(), link.timeouts().raised_ms));
    auto g = state::write_state(st);
    auto& c = g->connection;
    // A connect pending for 20 s or less is left pending when the session drops; only an older one
    // is failed here.
    if (c.pending_connection && c.pending_since && state::Clock::now() - *c.pending_since > 20s) {
      L::warn(L::kHeartbeat, "HEARTBEAT: backend unresponsive — failing pending connect for {}", *c.pending_connection);
      c.fail_pending_with("connection_lost", std::nullopt);
    }
    return false;
  }
  Json v = io::parse_reply("get_runtime_context", *rc);
  // A reply without usable data changes nothing but still counts as an answer, so the session goes
  // on.
  if (const Json* d = reply_data(v)) handle_runtime_context(st, link, schema, *d, hb);
  return true;
}

void fetch_templates(const state::StateHandle& st, Link& link, const Json& schema, HeartbeatState& hb) {
  L::info(L::kHeartbeat, "HEARTBEAT: fetching templates (first time or after reconnect)");
  auto r = commands::refresh_templates(st, link, schema, hb.edits);
  if (!r) {
    L::warn(L::kHeartbeat, "HEARTBEAT: template fetch got no replies — retrying next tick");
  } else {
    L::info(L::kHeartbeat, "HEARTBEAT: loaded {} templates (complete={})", r->count, r->complete);
    // Only a complete fetch sets the flag. After a partial one or none at all, tick fetches again.
    if (r->complete)
      hb.templates_loaded = true;
    else
      L::warn(L::kHeartbeat, "HEARTBEAT: partial template fetch — refetching next tick");
  }
}

void poll_plugins(const state::StateHandle& st, Link& link, const Probes& probes, HeartbeatState& hb) {
  if (probes.plugins) {
    auto reply = io::send_and_recv(link, *probes.plugins);
    hb.health.observe("get_plugins", reply.has_value(), st);
    if (reply) {
      // Set on any reply, even one without a usable list, so such a backend is not asked on every
      // tick unless the apps view is open.
      hb.plugins_loaded = true;
      Json v = io::parse_reply("get_plugins", *reply);
      const Json* d = reply_data(v);
      if (d && d->is_object() && d->contains("plugins") && (*d)["plugins"].is_array()) {
        const Json& list = (*d)["plugins"];
        std::vector<Json> plugins(list.begin(), list.end());
        auto g = state::write_state(st);
        g->plugins_received = true;
        g->set_plugins(std::move(plugins));
      }
    }
  }
}

}  // namespace

// Takes the file samples first, without a state lock, then compares under the read lock and takes
// the write lock only if there is something to store or settle. The samples live in hb, so calls
// must follow one another with the same hb.
void apply_recording_info(const state::StateHandle& st, const Json& d, HeartbeatState& hb, state::Instant now) {
  // A missing or non-boolean is_recording reads as not recording.
  bool recording =
      d.is_object() && d.contains("is_recording") && d["is_recording"].is_boolean() && d["is_recording"].get<bool>();
  std::string file = util::json_text(d, "file").value_or("");
  std::optional<std::uint64_t> free;
  std::optional<double> rate;
  std::optional<std::pair<std::string, std::string>> lost;
  if (recording && !file.empty()) {
    free = free_bytes(file);
    std::error_code ec;
    auto size = file_size(file, ec);
    // A file this recording was seen writing that is gone now: removed behind the backend's back.
    const bool seen = hb.recording_growth.path == file && hb.recording_growth.baseline;
    // Only these two errors mean the file is gone. A permission error, for one, leaves the size
    // unknown without reporting a loss.
    if (!size && seen && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory))
      lost = std::make_pair(file, ec.message());
    // Must come after the check for a lost file, because a new path makes measure_growth discard
    // the baseline that check relies on. An unknown size leaves the baseline in place, so the loss
    // is found again on later ticks.
    rate = measure_growth(hb.recording_growth, file, size, now);
  } else {
    // Starting afresh keeps the next recording, even one to the same path, from being measured
    // against this one's baseline.
    hb.recording_growth = {};
  }
  std::optional<std::string> not_written;
  if (recording && !file.empty() && !lost) {
    auto still = unchanged_for(hb.recording_progress, file, file_mark(file), now);
    // The backend's own warning is shown at once, while an unchanged file has to reach kWriteStall
    // first. The sample above is taken either way, so the stall time stays current if the warning
    // goes.
    if (hb.write_warning)
      not_written = *hb.write_warning;
    else if (still && *still >= kWriteStall)
      not_written = fmt::format("the file has not changed for {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(*still).count());
  } else {
    hb.recording_progress = {};
  }
  bool same;
  {
    auto g = state::read_state(st);
    const auto& o = g->recording_outcome;
    // An unsettled start or stop forces the write path even when all values match, because only
    // o.read below can settle it. A loss already stored is not cleared by a tick that finds none.
    same = g->is_recording == recording && g->recording_file == file && g->recording_free_bytes == free &&
           g->recording_bytes_per_sec == rate && !o.settling(recording) && (!lost || o.file_lost == lost) &&
           o.not_written == not_written;
  }
  if (same) return;
  auto g = state::write_state(st);
  auto& o = g->recording_outcome;
  if (g->is_recording != recording) L::info(L::kHeartbeat, "HEARTBEAT: is_recording → {}", recording);
  if (lost && o.file_lost != lost)
    L::error(L::kHeartbeat, "HEARTBEAT: recording file vanished while recording: {}", lost->second);
  // Logged only when the condition begins: the text holds a count of seconds, so logging each
  // difference would repeat the error as it rises.
  if (not_written && !o.not_written)
    L::error(L::kHeartbeat, "HEARTBEAT: recording no longer written: {}", L::peer(*not_written));
  const auto before = o;
  // Needs the old recording flag and file beside the new ones, so it must run before they are
  // overwritten below. The copy in before lets the log lines tell what this call changed.
  o.read(g->is_recording, g->recording_file, recording, file, now);
  if (o.interrupted && o.interrupted != before.interrupted)
    L::warn(L::kHeartbeat, "HEARTBEAT: recording ended without a stop");
  if (before.link_lost && !o.interrupted)
    L::info(L::kHeartbeat, "HEARTBEAT: the recording went on while the link was down");
  if (o.last && before.last && o.last->outcome.phase != before.last->outcome.phase)
    L::info(L::kHeartbeat, "HEARTBEAT: {} settled: phase {} → {}, is_recording={}", o.last->start ? "start" : "stop",
            static_cast<int>(before.last->outcome.phase), static_cast<int>(o.last->outcome.phase), recording);
  o.not_written = std::move(not_written);
  g->is_recording = recording;
  g->recording_file = std::move(file);
  g->recording_free_bytes = free;
  g->recording_bytes_per_sec = rate;
  if (lost) o.file_lost = std::move(lost);
}

namespace {

void poll_recording(const state::StateHandle& st, Link& link, const Probes& probes, HeartbeatState& hb) {
  auto reply = io::send_and_recv(link, probes.recording_info);
  hb.health.observe("get_recording_info", reply.has_value(), st);
  // Without an answer the last known recording state and the growth samples stay as they are.
  if (!reply) return;
  Json v = io::parse_reply("get_recording_info", *reply);
  if (const Json* d = reply_data(v)) apply_recording_info(st, *d, hb);
}

void poll_convert_status(const state::StateHandle& st, Link& link, const Probes& probes, HeartbeatState& hb) {
  if (!probes.convert_status) return;
  auto reply = io::send_and_recv_with_timeout(link, *probes.convert_status);
  hb.health.observe("convert_status", reply.has_value(), st);
  if (!reply) return;
  Json v = io::parse_reply("convert_status:heartbeat", *reply);
  if (const Json* d = reply_data(v))
    apply_convert_status_read(st, parse::parse_convert_status(*d), state::Clock::now());
}

// The backend's scanner starts once; a user's request for a scan goes out once per request.
void request_bt_scan(const state::StateHandle& st, Link& link, const Probes& probes, HeartbeatState& hb) {
  if (!probes.scan_bt) return;
  bool requested;
  {
    auto g = state::read_state(st);
    requested = g->bt_scan.scan_requested;
  }
  // Without a user request this is due until one scan_bt is answered. With a request it is due
  // until one is answered while requested: a plain start sets only bt_scan_sent, so a request made
  // later still goes out.
  bool due = requested ? !(hb.bt_scan_sent && hb.bt_scan_requested_at) : !hb.bt_scan_sent;
  if (!due) return;
  auto reply = io::send_and_recv_with_timeout(link, *probes.scan_bt);
  hb.health.observe("scan_bt", reply.has_value(), st);
  // Neither flag is set without a reply, so the request is tried again on the next tick.
  if (!reply) return;
  if (hb.bt_scan_sent)
    L::info(L::kBtScan, "HEARTBEAT: one-shot BT scan requested");
  else
    L::info(L::kBtScan, "HEARTBEAT: backend BT scanner started");
  hb.bt_scan_sent = true;
  if (requested) hb.bt_scan_requested_at = state::Clock::now();
}

// Returns false when the session must end (runtime context unanswered).
bool tick(const state::StateHandle& st, Link& link, const Json& schema, const Probes& probes, HeartbeatState& hb) {
  // The view is read once, so a page opened during this tick affects the polls of the next one.
  const TickView view = read_view(st);
  if (!view.paths_known) fetch_user_paths(st, link, schema);
  // Comes before the other regular polls, so a backend that has stopped answering ends the session
  // without waiting on each of them too.
  if (!poll_runtime_context(st, link, schema, probes, hb)) return false;
  if (!hb.templates_loaded) fetch_templates(st, link, schema, hb);
  if (view.apps || !hb.plugins_loaded)
    poll_plugins(st, link, probes, hb);
  else
    hb.health.skip("get_plugins", st);
  poll_recording(st, link, probes, hb);
  if (view.convert || view.running || view.convert_settling)
    poll_convert_status(st, link, probes, hb);
  else
    hb.health.skip("convert_status", st);
  request_bt_scan(st, link, probes, hb);
  return true;
}

}  // namespace

Probes Probes::from_schema(const Json& schema) {
  Probes p;
  auto rc = wire::template_for(schema, "get_runtime_context");
  // Unlike the optional probes, these two fall back to the text null, so they are still sent when
  // the schema lacks them.
  p.runtime_context = rc ? wire::dump(*rc) : "null";
  auto ri = wire::template_for(schema, "get_recording_info");
  p.recording_info = ri ? wire::dump(*ri) : "null";
  p.plugins = fixed(schema, "get_plugins");
  p.convert_status = fixed(schema, "convert_status");
  p.scan_bt = fixed(schema, "scan_bt");
  return p;
}

void apply_convert_status_read(const state::StateHandle& st, state::ConvertStatus status, state::Instant now) {
  auto g = state::write_state(st);
  auto& c = g->convert_state;
  // Stored before the comparison below, which sets the new status against the one kept from when
  // the start was pressed.
  c.status = std::move(status);
  // A job running, or another status than the one the start was pressed over, shows it took; a blank
  // status (a backend that started afresh) shows nothing.
  const bool ran = c.status.running || (c.status != c.status_at_start && c.status != state::ConvertStatus{});
  if (c.start) c.start->read(ran, now);
}

// Gives the average rate from the baseline to the last growth, not between the last two samples:
// 1000 bytes at 0 s and 6000 at 5 s give 1000 bytes per second. While the size stands still,
// latest is not moved, so the rate holds instead of sinking.
std::optional<double> measure_growth(RecordingGrowth& g, const std::string& file, std::optional<std::uint64_t> size,
                                     state::Instant now) {
  if (file != g.path) {
    g = RecordingGrowth{file, std::nullopt, std::nullopt};
    if (size) g.baseline = g.latest = GrowthSample{now, *size};
  } else if (size) {
    // A file smaller than its baseline was started again, so measuring restarts. This also sets
    // the baseline for a file that could not be read when its path was first seen.
    if (!g.baseline || *size < g.baseline->size)
      g.baseline = g.latest = GrowthSample{now, *size};
    else if (!g.latest || *size > g.latest->size)
      g.latest = GrowthSample{now, *size};
  }
  const auto& cur = g.latest;
  if (!cur || !g.baseline || cur->size <= g.baseline->size) return std::nullopt;
  double dt = std::chrono::duration<double>(cur->at - g.baseline->at).count();
  // Less than a second between the samples is too short for a steady rate, so none is given.
  if (dt < 1.0) return std::nullopt;
  return static_cast<double>(cur->size - g.baseline->size) / dt;
}

std::optional<state::Instant::duration> unchanged_for(RecordingProgress& p, const std::string& file,
                                                      std::optional<FileMark> mark, state::Instant now) {
  // A new path or mark restarts the clock, so the call that sees a change returns zero. A mark
  // first seen at 0 s and still equal at 10 s returns 10 s, which is enough for kWriteStall.
  if (p.path != file || mark != p.mark) p = RecordingProgress{file, mark, now};
  if (!p.mark) return std::nullopt;
  return now - p.since;
}

bool says_cannot_write(std::string_view warning) {
  const std::string w = util::ascii_lower(warning);
  // Matched anywhere in the lower-cased text, so "Database or disk is full" counts.
  for (std::string_view k : {"disk is full", "disk full", "no space left", "cannot write", "write failed"})
    if (w.find(k) != std::string::npos) return true;
  return false;
}

// Serves queued commands, runs a tick, then serves commands as they arrive until the period is
// over. All of it happens on the calling thread, so a command waits for a running tick to finish.
LoopEnd run_loop(const state::StateHandle& st, Link& link, const Json& schema, HeartbeatState& hb,
                 state::Receiver<state::UiCommand>& commands, std::chrono::milliseconds period) {
  const Probes probes = Probes::from_schema(schema);
  for (;;) {
    for (;;) {
      auto c = commands.try_recv();
      // Stops on an empty queue and on a closed channel alike; the wait below is what recognises
      // the closed one.
      if (!c) break;
      run_commands(st, link, schema, hb, *c);
    }
    auto start = state::Clock::now();
    if (!tick(st, link, schema, probes, hb)) return LoopEnd::RuntimeContextTimeout;
    // Measured from the start of the tick: one that took 200 ms leaves 300 ms of a 500 ms period.
    // A tick longer than the period skips the wait, and the drain at the top then serves the
    // commands.
    auto deadline = start + period;
    while (state::Clock::now() < deadline) {
      auto c = commands.recv_timeout(deadline - state::Clock::now());
      if (c) {
        run_commands(st, link, schema, hb, *c);
        continue;
      }
      // A plain timeout falls through to the loop condition, which ends the wait.
      if (c.error() == state::RecvError::Disconnected) {
        L::info(L::kSession, "ZMQ session: command channel disconnected — ending session");
        return LoopEnd::ChannelDisconnected;
      }
    }
    // Looked at once per pass, after the wait, so a shutdown request may take the rest of the
    // period to be noticed.
    if (state::shutdown_requested()) {
      L::info(L::kSession, "ZMQ session: shutdown flag observed, exiting");
      return LoopEnd::Shutdown;
    }
  }
}

}  // namespace plexa::backend::zmq_client::heartbeat
