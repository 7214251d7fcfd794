/*
 * Gives the backend session its request exchange, a JSON parse that turns a bad reply into an
 * empty object, and the start of the poller thread. Probe results pass through HeartbeatHealth,
 * which logs only changes. It keeps the name of one failing probe in the shared heartbeat_degraded
 * field until that probe replies or is skipped.
 */
#include "backend/zmq_client/io.hpp"

#include "backend/db_poller/worker.hpp"
#include "backend/log.hpp"
#include "platform/thread.hpp"
#include "util/json_limits.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace plexa::backend::zmq_client::io {
namespace {
// Clears heartbeat_degraded when it names this probe; the write lock only for a change.
void clear_degraded(const std::string& probe, const state::StateHandle& st) {
  {
    auto g = state::read_state(st);
    if (g->heartbeat_degraded != probe) return;
  }
  auto g = state::write_state(st);
  if (g->heartbeat_degraded == probe) g->heartbeat_degraded.reset();
}
}  // namespace

std::optional<std::string> send_and_recv(Link& link, const std::string& request) { return link.exchange(request); }

std::optional<std::string> send_and_recv_with_timeout(Link& link, const std::string& request) {
  link.set_timeouts(link.timeouts().raised_ms);
  auto r = link.exchange(request);
  // Reached after a failed exchange too, since ZmqLink reports failure as an empty optional. It
  // sets normal_ms, not the value in force before.
  link.set_timeouts(link.timeouts().normal_ms);
  return r;
}

Json parse_reply(std::string_view label, std::string_view text) {
  // Not only syntax: a number out of range (1e400) or nesting past the limit fails too, and no reply
  // may end a session.
  auto parsed = util::parse_json(text);
  if (parsed) return std::move(*parsed);
  // Shared by all callers in the process, hence the mutex, which covers the insert but not the
  // logging.
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  bool first;
  {
    std::lock_guard lk(mu);
    first = seen.insert(std::string(label)).second;
  }
  if (first)
    log::warn(log::kIo, "backend reply for `{}` was not valid JSON ({}); subsequent failures silenced", label,
              parsed.error());
  return Json::object();
}

// Replies of yes, no, no, yes log one time-out and one recovery. A first reply is silent; a first
// time-out is logged.
void HeartbeatHealth::observe(const std::string& probe, bool replied, const state::StateHandle& st) {
  auto it = last_.find(probe);
  std::optional<bool> prev;
  if (it != last_.end()) prev = it->second;
  last_[probe] = replied;
  if (replied) {
    if (prev && !*prev) log::info(log::kIo, "HEARTBEAT: {} recovered", probe);
    clear_degraded(probe, st);
  } else {
    if (!prev || *prev)
      log::warn(log::kIo, "HEARTBEAT: {} timed out (further timeouts silenced until recovery)", probe);
    bool set;
    {
      auto g = state::read_state(st);
      // The first failing probe keeps the field; a second one does not overwrite it.
      set = !g->heartbeat_degraded.has_value();
    }
    if (set) {
      auto g = state::write_state(st);
      if (!g->heartbeat_degraded) g->heartbeat_degraded = probe;
    }
  }
}

void HeartbeatHealth::skip(const std::string& probe, const state::StateHandle& st) {
  // With no last result, the next time-out is logged as new and the next reply is not called a
  // recovery.
  last_.erase(probe);
  clear_degraded(probe, st);
}

void spawn_db_poller_thread(state::StateHandle st, std::string db_path, Generation counter, std::uint64_t gen) {
  auto started = platform::spawn_named(
      fmt::format("cv.db-poller-{}", gen),
      [st = std::move(st), db_path = std::move(db_path), counter = std::move(counter), gen]() mutable {
        db_poller::worker::run_db_poller(std::move(st), std::move(db_path), std::move(counter), gen);
      });
  if (!started) log::warn(log::kIo, "db poller thread spawn failed: {}", started.error());
}

}  // namespace plexa::backend::zmq_client::io
