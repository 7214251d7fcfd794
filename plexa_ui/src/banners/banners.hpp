#pragma once
// The strips at the top of the main window: what they say, when, and the cached texts.
#include "paths/set_aside.hpp"
#include "state/lock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace plexa::banners {

enum class BannerKind : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

struct BannerAction {
  enum class Kind : std::uint8_t { None, DismissCommandError, AcknowledgeFirmware, AcknowledgeSetAside };
  Kind kind = Kind::None;
  std::string source_port;  // AcknowledgeFirmware
  bool operator==(const BannerAction&) const = default;
};

namespace render {
struct Spec {
  BannerAction action;
  std::optional<std::string> label;
  std::string id;
  std::string text;
  BannerKind kind = BannerKind::Info;
  bool spinner = false;
  bool operator==(const Spec&) const = default;
};
}  // namespace render

// What the frame copies out of the shared state in its one read scope.
struct BannerInputs {
  bool is_connected = false;
  std::optional<state::Instant> backend_offline_since;
  std::optional<std::string> ui_command_error;
  std::optional<std::string> db_poller_error;
  std::optional<std::string> heartbeat_degraded;
  std::optional<std::uint64_t> recording_free_bytes;
  std::optional<double> recording_bytes_per_sec;
  std::optional<state::FirmwareUpdateTrack> firmware_track;  // first one not transferring
  // Preferences that keep failing to save (why), or that were saved again after failing.
  std::optional<std::string> prefs_save_error;
  bool prefs_saved_again = false;
  std::uint64_t set_aside_generation = 0;  // paths::set_aside_generation()
};

// Text, kind and spinner of the link banner after `secs` whole seconds offline (none: no instant).
render::Spec backend_offline_banner(std::optional<std::uint64_t> secs);
std::optional<render::Spec> disk_space_banner(std::uint64_t free_bytes, std::optional<double> bytes_per_sec);
std::optional<render::Spec> firmware_update_banner(const state::FirmwareUpdateTrack& track);
// Names the files of ours that could not be read and were kept aside; none when the list is empty.
std::optional<render::Spec> set_aside_banner(const std::vector<paths::SetAside>& files);

// Texts rebuilt only when their inputs change.
struct BannerStrings {
  std::optional<std::tuple<std::optional<std::uint64_t>, bool>> link_key;
  render::Spec link;
  std::optional<std::string> poller_key;
  std::string poller;
  std::optional<std::string> heartbeat_key;
  std::string heartbeat;
  struct DiskKey {
    std::string free_text;
    BannerKind kind;
    std::optional<double> eta_secs;
    bool operator==(const DiskKey&) const = default;
  };
  std::optional<DiskKey> disk_key;
  std::optional<render::Spec> disk;
  std::optional<state::FirmwareUpdateTrack> firmware_key;
  std::optional<render::Spec> firmware;
  std::optional<std::string> prefs_key;
  std::string prefs;
  std::uint64_t set_aside_key = 0;
  std::optional<render::Spec> set_aside;
  std::uint64_t rebuilds = 0;  // how many texts were formatted (tests and the bench watch it)
};

std::vector<render::Spec> build_banners(const BannerInputs& in, BannerStrings& cache, state::Instant now);

// Applies a clicked banner's action under the write lock.
void apply_action(const state::StateHandle& shared, const BannerAction& action);

// The latest version the update banner offers, or none when no banner is due.
std::optional<std::string> update_banner_version(const std::optional<std::string>& fake_latest,
                                                 const std::optional<std::string>& latest_version, bool dismissed,
                                                 const std::optional<std::string>& skipped);
// PLEXA_UI_FAKE_LATEST, read once and trimmed; none when unset or blank.
const std::optional<std::string>& fake_latest();

}  // namespace plexa::banners
