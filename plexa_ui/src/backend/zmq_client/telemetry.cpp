/*
 * Asks a web address for the newest application and firmware versions and writes the answer to the
 * shared state. Callers queue a probe and return at once; at most two worker threads take probes
 * from the queue, and each worker ends when it finds the queue empty. A probe fetches and checks
 * the reply without holding the state lock, then takes it for the final write. Failures leave the
 * state untouched and go to a rate-limited log. One mutex guards the queue and worker count,
 * another the failure log.
 */
#include "backend/zmq_client/telemetry.hpp"

#include "backend/log.hpp"
#include "backend/text.hpp"
#include "logging/rate_limit.hpp"
#include "platform/http_get.hpp"
#include "platform/thread.hpp"
#include "util/site_links.hpp"
#include "util/json_limits.hpp"
#include "util/json_field.hpp"
#include "util/text.hpp"
#include "util/env.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <expected>
#include <map>
#include <mutex>

namespace plexa::backend::zmq_client::telemetry {
namespace {

constexpr std::string_view kBuiltinBase = util::site_links::kDownloadsFolder;
using text::trim_ascii;

// Keys and values go through the JSON writer, so quotes and control characters in a reply are
// escaped and cannot break the log line.
std::string debug_map(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += nlohmann::json(k).dump() + ": " + nlohmann::json(v).dump();
  }
  return out + "}";
}

// Covers queued and running probes alike: raised when one is queued, lowered when it has run or
// been discarded.
std::atomic<int> g_in_flight{0};

// The limiter is shared by the worker threads, so each use of it must hold this mutex.
struct FailureLog {
  std::mutex m;
  logging::RateLimit limit{kFailureLinesPerMinute, std::chrono::minutes(1)};
};

FailureLog& failure_log() {
  static FailureLog* f = new FailureLog;  // detached workers may log during static destruction
  return *f;
}

void say_suppressed(std::size_t n) {
  if (n) log::warn(log::kTelemetry, "CVINFO check: {} more failed checks not logged", n);
}

// The reply body, or the failure text of the probe.
std::expected<std::string, std::string> http_get(const std::string& url, const ProbeConfig& cfg) {
  platform::HttpGetOptions o;
  o.timeout_ms = cfg.timeout_ms;
  o.follow_redirects = true;
  o.protocols = "https,http";
  o.ca_bundle = cfg.ca_bundle;
  // Bounds the memory a single reply can take; passing it is reported below with its own text.
  o.max_bytes = util::kMaxReplyBytes;
  auto body = platform::http_get(url, o);
  if (!body && body.error().too_large)
    return std::unexpected("request failed: " + util::reply_too_large(util::kMaxReplyBytes));
  if (!body) return std::unexpected("request failed: " + body.error().text);
  return std::move(*body);
}

}  // namespace

// The comparison is exact after trimming: " yes " counts as set, while "TRUE", "0" and an empty
// value do not.
bool env_flag_set(std::optional<std::string_view> value) {
  if (!value) return false;
  auto t = trim_ascii(*value);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// Either variable switches it off. The environment is read on the first call only, so a later
// change has no effect until restart.
bool telemetry_enabled() {
  static const bool on =
      !env_flag_set(util::env_var("PLEXA_UI_NO_TELEMETRY")) && !env_flag_set(util::env_var("DO_NOT_TRACK"));
  return on;
}

// A blank override counts as none. Trailing slashes are cut because the caller appends
// "/cvinfo.json". The views only borrow the input, so the result is copied into a string.
std::string downloads_base(std::optional<std::string_view> env_value) {
  std::string_view base = kBuiltinBase;
  if (env_value && !trim_ascii(*env_value).empty()) base = trim_ascii(*env_value);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string downloads_base_from_env() {
  // An address that is not UTF-8 cannot be a URL: the built-in base stands.
  return downloads_base(util::env_var("PLEXA_DOWNLOADS_URL", {.utf8 = true}));
}

const std::string& cvinfo_url() {
  static const std::string url = downloads_base_from_env() + "/cvinfo.json";
  return url;
}

// Parsed once. The process stops if the build version is malformed, since no update comparison
// could be made without it.
const Version& local_plexa_version_tuple() {
  static const Version v = [] {
    auto p = parse_semver(PLEXA_VERSION);
    if (!p) {
      std::fputs("plexa_ui: build version " PLEXA_VERSION " does not parse\n", stderr);
      std::abort();
    }
    return *p;
  }();
  return v;
}

const char* os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

// Keeps the unreserved URL characters and writes each other byte as two hex digits: a space
// becomes %20 and "é", two bytes in UTF-8, becomes %C3%A9. The unsigned loop variable matters,
// because a negative char would index before the digit table.
std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Linux allows 15 bytes in a thread name and "cv.cvinfo." uses 10, which leaves 5. Reasons without
// a fixed short form are cut at the first colon and then to 5 bytes, so "manual:retry" gives
// "manua".
std::string thread_suffix(std::string_view reason) {
  if (reason == "session_connected") return "sess";
  if (reason.starts_with("device_connected")) return "conn";
  if (reason == "startup") return "start";
  std::string_view head = reason.substr(0, reason.find(':'));
  size_t n = std::min<size_t>(head.size(), 5);
  // Back off to the last complete UTF-8 character.
  while (n > 0 && n < head.size() && (static_cast<unsigned char>(head[n]) & 0xC0) == 0x80) --n;
  return std::string(head.substr(0, n));
}

// "CV 1234" gives "1234", and "CV1234" is kept whole because the prefix needs its blank. Nothing
// is returned when only blanks or the bare prefix remain.
std::optional<std::string> usable_serial(std::optional<std::string_view> serial) {
  if (!serial) return std::nullopt;
  std::string_view s = trim_ascii(*serial);
  if (s.size() >= 3 && s.starts_with("CV "))
    s = trim_ascii(s.substr(3));
  else if (s == "CV")
    s = {};  // the family prefix alone, its blank trimmed away
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Built on first use and then shared, so the address, the telemetry choice and the CA bundle stay
// fixed for the process.
const ProbeConfig& default_probe_config() {
  static const ProbeConfig cfg = [] {
    ProbeConfig c;
    c.url = cvinfo_url();
    c.telemetry = telemetry_enabled();
    c.ca_bundle = util::curl_ca_bundle();
    return c;
  }();
  return cfg;
}

// With telemetry off, the bare address is requested and the serial is not used. Otherwise the
// query begins with "?", so the configured address must not already carry one.
std::string request_url(const ProbeConfig& cfg, std::optional<std::string_view> serial) {
  std::string url = cfg.url;
  if (!cfg.telemetry) return url;
  url += fmt::format("?source=plexa_ui&os={}&version={}", percent_encode(os_name()), percent_encode(PLEXA_VERSION));
  if (auto s = usable_serial(serial)) url += "&device_sn=" + percent_encode(*s);
  return url;
}

// The caller supplies the time, which the limiter uses to judge its one-minute window. When a line
// is allowed again, the number of lines held back is written ahead of it.
void log_probe_failure(std::string_view reason, std::string_view why, std::chrono::steady_clock::time_point now) {
  FailureLog& f = failure_log();
  std::lock_guard lock(f.m);
  if (!f.limit.allow(now)) return;
  say_suppressed(f.limit.take_suppressed());
  log::warn(log::kTelemetry, "CVINFO check ({}) failed: {}", reason, why);
}

// Writes the count still pending when no later failure may come to report it; the last worker
// calls this as it ends.
void log_suppressed_failures() {
  FailureLog& f = failure_log();
  std::lock_guard lock(f.m);
  say_suppressed(f.limit.take_suppressed());
}

// Runs on a worker and blocks for the whole request. Each failure path returns before the state is
// touched, so earlier firmware targets and an earlier update notice survive a failed check.
void run_probe(const state::StateHandle& st, const std::string& reason, const std::optional<std::string>& serial,
               const ProbeConfig& cfg) {
  std::optional<std::string_view> sv;
  if (serial) sv = *serial;
  auto body = http_get(request_url(cfg, sv), cfg);
  auto failed = [&](std::string_view why) { log_probe_failure(reason, why, std::chrono::steady_clock::now()); };
  if (!body) {
    failed(body.error());
    return;
  }
  if (auto bad = util::first_invalid_utf8(*body)) {
    failed(fmt::format("response decode failed: invalid UTF-8 at byte {}", *bad));
    return;
  }
  auto parsed = util::parse_json(*body);
  if (!parsed) {
    failed("invalid json: " + parsed.error());
    return;
  }
  nlohmann::json reply = std::move(*parsed);
  std::optional<std::string> remote;
  std::optional<Version> remote_v;
  std::map<std::string, std::string> fw;
  if (reply.is_object()) {
    if (const std::string* s = util::json_string(reply, "Plexa3Version")) {
      // Text and parsed version are set together or not at all, so an unparseable version is
      // treated like a missing one.
      if (auto v = parse_semver(*s)) {
        remote = *s;
        remote_v = v;
      }
    }
    if (auto it = reply.find("FirmwareVersion"); it != reply.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {  // object keys come in ascending byte order
        // Entries whose version does not parse are skipped one by one. Keys that differ only in
        // case merge, and the later one wins: "AB" sorts before "ab", so the value of "ab" is
        // kept.
        if (v.is_string() && parse_semver(v.get_ref<const std::string&>()))
          fw[util::ascii_upper(k)] = v.get<std::string>();
      }
    }
  }
  // Held to the end of the function, so the firmware targets and the latest version change
  // together for readers.
  auto g = state::write_state(st);
  // A reply without usable firmware entries keeps the targets from before.
  if (!fw.empty()) {
    log::debug(log::kTelemetry, "CVINFO ({}): firmware targets updated: {}", reason, debug_map(fw));
    g->firmware_state.set_targets(fw);
  }
  // A valid reply with no version, or one equal to or older than the local version, clears an
  // earlier update notice.
  bool newer = remote_v && *remote_v > local_plexa_version_tuple();
  g->latest_version = newer ? remote : std::nullopt;
  if (remote) {
    log::info(log::kTelemetry, "CVINFO check ({}) local={} remote={} update_available={}", reason, PLEXA_VERSION,
              *remote, newer);
  } else {
    log::debug(log::kTelemetry, "CVINFO check ({}) returned no parseable plexa version", reason);
  }
}

int probes_in_flight() { return g_in_flight.load(); }

namespace {

// Probes wait their turn on a few threads: a burst of new devices (or a server that never answers)
// must not start a thread each. Beyond the queue's cap a probe is dropped; the next one brings the
// same answer.
constexpr int kProbeThreads = 2;
constexpr std::size_t kMaxQueuedProbes = 32;

// Owns its strings and settings, because the caller has usually returned by the time a worker
// takes the job.
struct QueuedProbe {
  state::StateHandle st;
  std::string reason;
  std::optional<std::string> serial;
  ProbeConfig cfg;
};

// The mutex guards the other three fields; the worker count includes threads that are reserved but
// not yet running.
struct ProbePool {
  std::mutex m;
  std::deque<QueuedProbe> queue;
  int workers = 0;
  std::size_t dropped = 0;
};

ProbePool& probe_pool() {
  static ProbePool* pool = new ProbePool;  // detached workers may outlive static destruction
  return *pool;
}

void probe_worker() {
  ProbePool& pool = probe_pool();
  for (;;) {
    std::optional<QueuedProbe> job;
    {
      std::lock_guard lock(pool.m);
      if (pool.queue.empty()) {
        // The empty test and the decrement share one lock. A new job is thus either seen here or
        // finds the worker already gone and starts another. The failure-log mutex is taken inside
        // the pool's, so nothing may take them in the reverse order.
        if (--pool.workers == 0) log_suppressed_failures();
        return;
      }
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    // A worker serves probes of different reasons, so it renames itself for each job.
    platform::set_current_thread_name("cv.cvinfo." + thread_suffix(job->reason));
    // Lowers the count at the end of each turn, after the probe has finished its state write.
    struct Done {
      ~Done() { g_in_flight.fetch_sub(1); }
    } done;
    run_probe(job->st, job->reason, job->serial, job->cfg);
  }
}

}  // namespace

void trigger_cvinfo_probe(state::StateHandle st, std::string reason, std::optional<std::string> serial) {
  trigger_cvinfo_probe(std::move(st), std::move(reason), std::move(serial), default_probe_config());
}

// Queues the probe and starts a thread only while fewer than two are counted. It does not wait for
// the result, and a full queue drops the new probe, not a waiting one.
void trigger_cvinfo_probe(state::StateHandle st, std::string reason, std::optional<std::string> serial,
                          ProbeConfig cfg) {
  ProbePool& pool = probe_pool();
  // Built before the reason is moved into the queue below.
  std::string name = "cv.cvinfo." + thread_suffix(reason);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(pool.m);
    if (pool.queue.size() >= kMaxQueuedProbes) {
      dropped = ++pool.dropped;
    } else {
      // Raised before the lock is released, so a worker cannot finish the job and lower the count
      // first.
      g_in_flight.fetch_add(1);
      pool.queue.push_back(QueuedProbe{std::move(st), std::move(reason), std::move(serial), std::move(cfg)});
      if (pool.workers >= kProbeThreads) return;
      // The slot is reserved under the lock, before the thread exists, so simultaneous callers
      // cannot start more than two.
      ++pool.workers;
    }
  }
  if (dropped) {
    // Powers of two: a flood leaves a handful of lines, each with the count so far.
    if ((dropped & (dropped - 1)) == 0)
      log::warn(log::kTelemetry, "cvinfo probe queue full: {} probes dropped so far", dropped);
    return;
  }
  auto started = platform::spawn_named(std::move(name), probe_worker);
  if (!started) {
    log::warn(log::kTelemetry, "cvinfo probe thread spawn failed: {}", started.error());
    std::lock_guard lock(pool.m);
    // Gives back the reserved slot. If another worker is still counted, it will find the queued
    // job before it ends.
    --pool.workers;
    if (pool.workers == 0) {
      // Nobody is left to take them: the queued probes end here.
      g_in_flight.fetch_sub(static_cast<int>(pool.queue.size()));
      pool.queue.clear();
    }
  }
}

}  // namespace plexa::backend::zmq_client::telemetry
