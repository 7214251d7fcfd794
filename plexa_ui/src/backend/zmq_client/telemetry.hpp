#pragma once
// The update probe: fetches cvinfo.json over HTTPS and publishes the newest desktop version and the
// firmware targets per device model.
#include "state/lock.hpp"
#include "util/semver.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::backend::zmq_client::telemetry {

using util::parse_semver;
using util::Version;

bool env_flag_set(std::optional<std::string_view> value);  // "1", "on", "yes", "true" after trimming
bool telemetry_enabled();
const std::string& cvinfo_url();
const Version& local_plexa_version_tuple();
const char* os_name();

std::string percent_encode(std::string_view s);
std::string downloads_base(std::optional<std::string_view> env_value);
// downloads_base of `PLEXA_DOWNLOADS_URL`, which must be UTF-8 to count.
std::string downloads_base_from_env();
// Thread-name suffix for a probe reason: "start", "sess", "conn" or the first five bytes before ':'.
std::string thread_suffix(std::string_view reason);
// Serial as sent: trimmed, a leading "CV " removed; none when nothing is left.
std::optional<std::string> usable_serial(std::optional<std::string_view> serial);

struct ProbeConfig {
  std::string url;        // CVINFO_URL
  bool telemetry = true;  // add the query
  std::string ca_bundle;  // CA file for verification; empty: the system store
  long timeout_ms = 8000;
};
const ProbeConfig& default_probe_config();
std::string request_url(const ProbeConfig& cfg, std::optional<std::string_view> serial);

// A probe's failure line, "CVINFO check (<reason>) failed: <why>": at most kFailureLinesPerMinute a
// minute reach the log (one per new device otherwise floods it when the site is unreachable); the
// others are counted, and the count is logged once, before the next line let through or when the
// queued probes have run out.
inline constexpr std::size_t kFailureLinesPerMinute = 20;
void log_probe_failure(std::string_view reason, std::string_view why, std::chrono::steady_clock::time_point now);
void log_suppressed_failures();

// Probes started and not yet finished (lets tests wait for them before the process exits).
int probes_in_flight();

// Queues the probe for one of a few threads "cv.cvinfo.<suffix>" and returns at once; with a full queue
// the probe is dropped (logged).
void trigger_cvinfo_probe(state::StateHandle state, std::string reason, std::optional<std::string> serial);
void trigger_cvinfo_probe(state::StateHandle state, std::string reason, std::optional<std::string> serial,
                          ProbeConfig cfg);
// The thread body; exposed so tests can run a probe against their own server.
void run_probe(const state::StateHandle& state, const std::string& reason, const std::optional<std::string>& serial,
               const ProbeConfig& cfg);

}  // namespace plexa::backend::zmq_client::telemetry

namespace plexa::telemetry {
using backend::zmq_client::telemetry::parse_semver;
using backend::zmq_client::telemetry::Version;
}  // namespace plexa::telemetry
