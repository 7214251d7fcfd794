// Firmware tracking: which devices have a newer published firmware, the backend's transfer progress
// and errors, and the user's update tracks.
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/text.hpp"
#include "backend/zmq_client/telemetry.hpp"
#include "util/text.hpp"
#include "util/json_field.hpp"

#include <algorithm>

namespace plexa::backend::zmq_client::heartbeat::firmware {
namespace {

using text::member;

}  // namespace

// Turns the variant a device reports into the key that run_step looks up in the target tables. The
// match is exact and case-sensitive, and none means the device is left out of the update check.
std::optional<std::string> model_key(const Json& device) {
  const std::string* v = util::json_string(device, "device_model_variant");
  if (!v) return std::nullopt;
  if (*v == "PELVO" || *v == "KORDA" || *v == "ZUNA8") return *v;
  if (*v == "TASKA_V2") return "TASKA";
  if (*v == "ORVEN_V2") return "ORVEN";
  if (*v == "ORVEN_V3") return "ORVENV3";
  // The bare name does not settle the model, so the hardware version decides: a first number of 2
  // gives a key, while another number, a missing string or one that does not parse gives none.
  if (*v == "ORVEN") {
    const std::string* hw = util::json_string(device, "device_hardware_str");
    auto p = hw ? telemetry::parse_semver(*hw) : std::nullopt;
    if (p && (*p)[0] == 2) return "ORVEN";
  }
  return std::nullopt;
}

// Moves each track on by at most one state per call: Transferring to Restarting, then Restarting
// to completed or version mismatch. The predicate edits the track in place, and returning true
// removes it.
void advance_tracks(std::vector<state::FirmwareUpdateTrack>& tracks, const std::map<std::string, std::string>& errors,
                    const std::map<std::string, std::uint8_t>& progress, const Json* devices_info, state::Instant now) {
  using K = state::FirmwareTrackState::Kind;
  std::erase_if(tracks, [&](state::FirmwareUpdateTrack& t) {
    // While an update is unanswered its state is left alone. The first error or progress entry for
    // its port clears the mark and lets the state step below run in the same call.
    if (t.unanswered_since) {
      if (errors.contains(t.port) || progress.contains(t.port))
        t.unanswered_since.reset();
      else
        return now - *t.unanswered_since >= kUnansweredUpdateLimit;
    }
    if (t.state.kind == K::Transferring) {
      // An error is looked at before progress. One that mentions a disconnect or no result is
      // taken as the device rebooting into its new firmware; with another error the track is
      // dropped.
      if (auto e = errors.find(t.port); e != errors.end()) {
        auto l = util::ascii_lower(e->second);
        if (l.find("disconnect") == std::string::npos && l.find("no result") == std::string::npos) return true;
        t.state = state::FirmwareTrackState::restarting();
      } else if (auto p = progress.find(t.port); p != progress.end() && p->second == 100) {
        t.state = state::FirmwareTrackState::restarting();
      }
    } else if (t.state.kind == K::Restarting && devices_info && devices_info->is_object()) {
      for (const auto& [k, v] : devices_info->items()) {
        // The entry under the old port is passed over, so only an entry under another key with the
        // same source port ends the restart. Until one shows up with a firmware string, the track
        // stays Restarting.
        if (k == t.port || !v.is_object()) continue;
        const std::string* sp = util::json_string(v, "source_port");
        const std::string* fw = util::json_string(v, "device_firmware_str");
        if (!sp || *sp != t.source_port || !fw) continue;
        auto have = telemetry::parse_semver(*fw);
        auto want = telemetry::parse_semver(t.target_version);
        // A version above the target also completes the track: 1.4.0 satisfies a target of 1.3.2.
        // If either version does not parse, the result is a mismatch.
        t.state = have && want && *have >= *want ? state::FirmwareTrackState::completed()
                                                 : state::FirmwareTrackState::version_mismatch(*fw);
        break;
      }
    }
    return false;
  });
}

void run_step(const state::StateHandle& st, const Json& ctx, HeartbeatState& hb) {
  std::uint64_t drev, trev;
  {
    auto g = state::read_state(st);
    drev = g->devices_info_rev();
    trev = g->firmware_state.targets_revision();
  }
  bool keys = ctx.is_object() && (ctx.contains("firmware_progress") || ctx.contains("firmware_errors"));
  // The revisions in hb start at the maximum value, so the first call gets past this test.
  // firmware_errors_seen forces one more pass after the error key goes away, which empties the old
  // errors.
  if (!keys && drev == hb.firmware_devices_rev && trev == hb.firmware_targets_rev && !hb.firmware_errors_seen) return;

  const Json* info = member(ctx, "devices_info");
  auto g = state::write_state(st);
  auto& fs = g->firmware_state;
  // The map is rebuilt from nothing, so a device that was unplugged or brought up to date drops
  // out of it.
  fs.available.clear();
  if (info && info->is_object()) {
    for (const auto& [k, v] : info->items()) {
      if (!v.is_object()) continue;
      auto key = model_key(v);
      if (!key) continue;
      auto target = fs.targets().find(*key);
      const std::string* fw = util::json_string(v, "device_firmware_str");
      if (target == fs.targets().end() || !fw) continue;
      auto have = telemetry::parse_semver(*fw);
      // Strictly older only: a device already on the target version is not offered an update, nor
      // is one whose version does not parse.
      if (!have || !(*have < target->second)) continue;
      auto tv = fs.target_versions().find(*key);
      const std::string* sp = util::json_string(v, "source_port");
      fs.available[k] = state::FirmwareInfo{*fw, tv != fs.target_versions().end() ? tv->second : std::string(), *key,
                                            sp ? *sp : std::string(), true};
    }
  }
  fs.progress.clear();
  // The value is capped before it is narrowed to eight bits; without that, 300 would wrap to 44.
  // The cap also lets the test for exactly 100 in advance_tracks catch larger values.
  if (const Json* p = member(ctx, "firmware_progress"); p && p->is_object())
    for (const auto& [k, v] : p->items())
      if (v.is_number_unsigned())
        fs.progress[k] = static_cast<std::uint8_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 100));
  fs.errors.clear();
  const Json* e = member(ctx, "firmware_errors");
  if (e && e->is_object())
    for (const auto& [k, v] : e->items())
      if (v.is_string()) fs.errors[k] = v.get<std::string>();
  // The tracks read the error and progress maps, so those must be filled first. One write lock
  // covers it all, so no reader sees new maps beside old tracks.
  advance_tracks(fs.tracks, fs.errors, fs.progress, info);
  // These are the revisions read before the write lock was taken. A change that slipped in between
  // the two locks therefore still differs next time and causes another pass.
  hb.firmware_devices_rev = drev;
  hb.firmware_targets_rev = trev;
  hb.firmware_errors_seen = e != nullptr;
}

}  // namespace plexa::backend::zmq_client::heartbeat::firmware
