/*
 * Turns a snapshot of the backend's state into the banner specs to draw, in a fixed order from the
 * link state down to the files set aside. build_banners compares inputs with the keys kept in the
 * caller's BannerStrings and formats a text again only when its key differs, so the same cache has
 * to be passed in from frame to frame. A clicked banner comes back through apply_action, which
 * picks what to clear from the action stored in the spec. The update banner is decided apart from
 * these, by comparing versions.
 */
#include "banners/banners.hpp"

#include "paths/paths.hpp"
#include "state/lock.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"
#include "util/env.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace plexa::banners {

// The first ten seconds count as connecting, with a spinner; from 10 on the banner is an error.
// The elapsed time is left out at 0 and when no instant is known: 59 gives "(59s)" and 125 gives
// "(2m 5s)".
render::Spec backend_offline_banner(std::optional<std::uint64_t> secs_opt) {
  std::uint64_t s = secs_opt.value_or(0);
  render::Spec spec;
  spec.id = "backend_offline_banner";
  spec.text = s < 10 ? "Connecting to backend\u2026" : "Backend offline \u2014 reconnecting\u2026";
  if (secs_opt && s >= 1 && s <= 59) spec.text += fmt::format(" ({}s)", s);
  if (secs_opt && s >= 60) spec.text += fmt::format(" ({}m {}s)", s / 60, s % 60);
  spec.kind = s < 10 ? BannerKind::Info : BannerKind::Error;
  spec.spinner = s < 10;
  return spec;
}

namespace {

// A banner with no action and no button.
render::Spec notice(std::string id, std::string text, BannerKind kind) {
  render::Spec s;
  s.id = std::move(id);
  s.text = std::move(text);
  s.kind = kind;
  return s;
}

// Space and time each suffice to raise a banner: under 512 MiB or 120 s is an error, under 2 GiB
// or 600 s a warning. With 3 GiB free at 10 MiB/s about 307 s remain, so a warning appears
// although the space alone would not cause one. The error test comes first because its ranges lie
// inside the warning's.
std::optional<BannerKind> disk_kind(std::uint64_t f, std::optional<double> t) {
  if (f < (1ull << 29) || (t && *t < 120.0)) return BannerKind::Error;
  if (f < (1ull << 31) || (t && *t < 600.0)) return BannerKind::Warning;
  return std::nullopt;
}

std::optional<double> remaining_secs(std::uint64_t f, std::optional<double> rate) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative rates.
  if (!rate || !(*rate > 0.0)) return std::nullopt;
  return static_cast<double>(f) / *rate;
}

}  // namespace

std::optional<render::Spec> disk_space_banner(std::uint64_t f, std::optional<double> rate) {
  auto t = remaining_secs(f, rate);
  // The kind follows from the exact seconds; only the text uses the rounded figure.
  auto kind = disk_kind(f, t);
  if (!kind) return std::nullopt;
  bool critical = *kind == BannerKind::Error;
  // The figures of the Record view's disk line, so that the two never disagree.
  std::string text = critical ? "Disk critically low \u2014 " : "Low disk space \u2014 ";
  text += state::free_space_text(f) + " free";
  if (t) text += " \u00B7 " + state::humanize_eta(state::rounded_eta_secs(*t));
  text += critical ? ". Free space or stop the recording to avoid data loss." : ".";
  render::Spec spec;
  spec.id = "disk_space_banner";
  spec.text = std::move(text);
  spec.kind = *kind;
  return spec;
}

std::optional<render::Spec> firmware_update_banner(const state::FirmwareUpdateTrack& track) {
  using K = state::FirmwareTrackState::Kind;
  render::Spec spec;
  spec.id = "firmware_update_banner";
  // The port travels with the action, so that apply_action knows which tracks to erase.
  spec.action = {BannerAction::Kind::AcknowledgeFirmware, track.source_port};
  const std::string& dev = track.source_port;
  const std::string& target = track.target_version;
  switch (track.state.kind) {
    case K::Transferring: return std::nullopt;
    case K::Restarting:
      spec.text = fmt::format(
          "{}: firmware transfer finished and the device restarted switched off. Long-press it to switch it on, then "
          "connect it to confirm the update to {}.",
          dev, target);
      spec.kind = BannerKind::Info;
      spec.label = "Dismiss";
      break;
    case K::Completed:
      spec.text = fmt::format("{} updated to firmware {}.", dev, target);
      spec.kind = BannerKind::Info;
      spec.label = "OK";
      break;
    case K::VersionMismatch:
      spec.text = fmt::format(
          "{} still reports firmware {}: the update to {} did not install. Retry with FW \u2191 on its card.", dev,
          track.state.reported, target);
      spec.kind = BannerKind::Warning;
      spec.label = "Dismiss";
      break;
  }
  return spec;
}

// Only file names are shown, without their folders, joined as "a (kept as b), c (kept as d)".
std::optional<render::Spec> set_aside_banner(const std::vector<paths::SetAside>& files) {
  if (files.empty()) return std::nullopt;
  std::string list;
  for (const auto& f : files) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} (kept as {})", paths::to_lossy_string(f.original.filename()),
                        paths::to_lossy_string(f.kept.filename()));
  }
  render::Spec spec;
  spec.id = "set_aside_banner";
  spec.text = fmt::format("Could not read {}; {} from defaults.", list,
                          files.size() == 1 ? "its settings start" : "their settings start");
  spec.kind = BannerKind::Warning;
  spec.label = "Dismiss";
  spec.action.kind = BannerAction::Kind::AcknowledgeSetAside;
  return spec;
}

std::vector<render::Spec> build_banners(const BannerInputs& in, BannerStrings& c, state::Instant now) {
  std::vector<render::Spec> out;
  if (!in.is_connected) {
    std::optional<std::uint64_t> secs;
    if (in.backend_offline_since) {
      auto d = now - *in.backend_offline_since;
      // An instant at or after `now` gives 0; casting a negative count to unsigned would show an
      // enormous time.
      secs =
          d.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()) : 0;
    }
    // The flag follows from the seconds, so the text is formatted again only when the whole second
    // changes or the instant appears or goes.
    std::tuple<std::optional<std::uint64_t>, bool> key{secs, secs.value_or(0) >= 10};
    if (c.link_key != key) {
      c.link_key = key;
      c.link = backend_offline_banner(secs);
      ++c.rebuilds;
    }
    out.push_back(c.link);
  } else {
    c.link_key.reset();  // the next disconnect formats anew
  }
  if (in.ui_command_error) {
    render::Spec s;
    s.id = "ui_command_error_banner";
    s.text = *in.ui_command_error;
    s.kind = BannerKind::Error;
    s.label = "Dismiss";
    s.action.kind = BannerAction::Kind::DismissCommandError;
    out.push_back(std::move(s));
  }
  if (in.db_poller_error) {
    // The key outlives the error: when the same error returns after clearing, the stored text is
    // used again without a rebuild. The heartbeat text below works the same way.
    if (c.poller_key != in.db_poller_error) {
      c.poller_key = in.db_poller_error;
      c.poller = "Live data unavailable \u2014 " + *in.db_poller_error;
      ++c.rebuilds;
    }
    out.push_back(notice("db_poller_error_banner", c.poller, BannerKind::Warning));
  }
  if (in.heartbeat_degraded) {
    if (c.heartbeat_key != in.heartbeat_degraded) {
      c.heartbeat_key = in.heartbeat_degraded;
      c.heartbeat = fmt::format("Backend heartbeat degraded \u2014 last failure: {}. Live state may be stale.",
                                *in.heartbeat_degraded);
      ++c.rebuilds;
    }
    out.push_back(notice("heartbeat_degraded_banner", c.heartbeat, BannerKind::Warning));
  }
  if (in.recording_free_bytes) {
    std::uint64_t f = *in.recording_free_bytes;
    auto t = remaining_secs(f, in.recording_bytes_per_sec);
    auto kind = disk_kind(f, t);
    if (!kind) {
      // c.disk keeps its old spec, which is not shown while no kind applies; the cleared key
      // forces a rebuild before it is used again.
      c.disk_key.reset();
    } else {
      // Keyed by the figures shown: the text changes exactly when one of them does.
      std::optional<double> eta;
      if (t) eta = state::rounded_eta_secs(*t);
      BannerStrings::DiskKey key{state::free_space_text(f), *kind, eta};
      if (c.disk_key != key) {
        c.disk_key = key;
        // Works out the time and kind again from the same two inputs, so it reaches the same kind
        // as above and returns a spec.
        c.disk = disk_space_banner(f, in.recording_bytes_per_sec);
        ++c.rebuilds;
      }
      if (c.disk) out.push_back(*c.disk);
    }
  } else {
    c.disk_key.reset();
  }
  if (in.firmware_track) {
    if (c.firmware_key != in.firmware_track) {
      c.firmware_key = in.firmware_track;
      c.firmware = firmware_update_banner(*in.firmware_track);
      ++c.rebuilds;
    }
    // Empty for a track that is still transferring, which has no banner.
    if (c.firmware) out.push_back(*c.firmware);
  }
  if (in.prefs_save_error) {
    if (c.prefs_key != in.prefs_save_error) {
      c.prefs_key = in.prefs_save_error;
      c.prefs = "Preferences could not be saved \u2014 " + *in.prefs_save_error +
                ". Your changes are kept and saved as soon as that works again.";
      ++c.rebuilds;
    }
    out.push_back(notice("prefs_save_banner", c.prefs, BannerKind::Warning));
  } else {
    // The good news is shown only while no save error stands, and under the same id as the error
    // banner.
    c.prefs_key.reset();
    if (in.prefs_saved_again) out.push_back(notice("prefs_save_banner", "Preferences saved again.", BannerKind::Info));
  }
  // Key and generation both start at 0, so the list is not fetched until the generation first
  // moves. The spec is then kept and shown on later frames until the next change yields none.
  if (c.set_aside_key != in.set_aside_generation) {
    c.set_aside_key = in.set_aside_generation;
    c.set_aside = set_aside_banner(paths::files_set_aside());
    ++c.rebuilds;
  }
  if (c.set_aside) out.push_back(*c.set_aside);
  return out;
}

// The command error and the firmware tracks are changed through write_state; the set-aside case
// goes to paths and takes no state lock here. Acknowledging firmware removes every track with that
// port, whatever its state.
void apply_action(const state::StateHandle& shared, const BannerAction& action) {
  switch (action.kind) {
    case BannerAction::Kind::None: return;
    case BannerAction::Kind::DismissCommandError: state::write_state(shared)->ui_command_error.reset(); return;
    case BannerAction::Kind::AcknowledgeSetAside: paths::acknowledge_set_aside(); return;
    case BannerAction::Kind::AcknowledgeFirmware: {
      auto st = state::write_state(shared);
      auto& tracks = st->firmware_state.tracks;
      std::erase_if(tracks, [&](const state::FirmwareUpdateTrack& t) { return t.source_port == action.source_port; });
      return;
    }
  }
}

// A fake version takes the place of the real one but can be dismissed or skipped like it. With
// 1.4.0 skipped, 1.5.0 is offered and 1.3.9 is not. If either text does not parse as a version,
// any text that differs from the skipped one is offered.
std::optional<std::string> update_banner_version(const std::optional<std::string>& fake,
                                                 const std::optional<std::string>& latest_version, bool dismissed,
                                                 const std::optional<std::string>& skipped) {
  std::optional<std::string> latest = fake ? fake : latest_version;
  if (!latest || dismissed) return std::nullopt;
  if (!skipped) return latest;
  auto l = util::parse_semver(*latest);
  auto s = util::parse_semver(*skipped);
  if (l && s) return *l > *s ? latest : std::nullopt;
  return *latest != *skipped ? latest : std::nullopt;
}

const std::optional<std::string>& fake_latest() {
  static const std::optional<std::string> v = []() -> std::optional<std::string> {
    return util::env_var("PLEXA_UI_FAKE_LATEST", {.trim = true, .non_empty = true});
  }();
  return v;
}

}  // namespace plexa::banners
