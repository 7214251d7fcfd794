/*
 * Pins the exact wording, severity, order and timing of the app's status banners with GoogleTest.
 * The first tests feed plain values to the text builders and compare whole strings, so a changed
 * word or rounding step fails here. Later ones assemble the full list through build_banners with a
 * shared string cache, and push dismiss actions through apply_action into shared state. The last
 * two cover the update banner: when a version is offered, and how its line is formatted.
 */
#include "banners/banners.hpp"
#include "state/state.hpp"
#include "ui/components/update_banner.hpp"

#include <gtest/gtest.h>

namespace plexa::banners {
namespace {

using namespace std::chrono_literals;
// Binary units, although the banner texts print them as MB and GB: 600 * MiB reads as "600 MB".
// Write rates in the disk cases are decimal, such as 10e6.
constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

TEST(BannerTexts, BackendLink) {
  struct Case {
    std::optional<std::uint64_t> secs;
    const char* text;
    BannerKind kind;
    bool spinner;
  };
  // The rows sit on the boundaries. No value and 0 both leave out the counter, 9 is the last
  // second with a spinner, and 10 switches to the offline error. 75 checks the split into minutes
  // and seconds, 1m 15s.
  const Case cases[] = {
      {std::nullopt, "Connecting to backend\u2026", BannerKind::Info, true},
      {0, "Connecting to backend\u2026", BannerKind::Info, true},
      {9, "Connecting to backend\u2026 (9s)", BannerKind::Info, true},
      {10, "Backend offline \u2014 reconnecting\u2026 (10s)", BannerKind::Error, false},
      {75, "Backend offline \u2014 reconnecting\u2026 (1m 15s)", BannerKind::Error, false},
  };
  for (const auto& c : cases) {
    auto s = backend_offline_banner(c.secs);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.spinner, c.spinner);
    EXPECT_FALSE(s.label);
  }
}

TEST(BannerTexts, DiskSpace) {
  struct Case {
    std::uint64_t free;
    // Bytes per second. An absent rate and 0.0 both give no time estimate, so 3 GiB then raises no
    // banner. At 30e6 the same space lasts about 107 s, which is shown as ~2 min and turns the
    // banner into an error.
    std::optional<double> rate;
    const char* text;  // nullptr: no banner
    BannerKind kind;
  };
  const Case cases[] = {
      {600 * MiB, std::nullopt, "Low disk space \u2014 600 MB free.", BannerKind::Warning},
      {500 * MiB, std::nullopt,
       "Disk critically low \u2014 500 MB free. Free space or stop the recording to avoid data loss.",
       BannerKind::Error},
      // 322 s left, shown as the Record card rounds it: 330 s, ~6 min.
      {3 * GiB, 10e6, "Low disk space \u2014 3.0 GB free \u00B7 ~6 min left.", BannerKind::Warning},
      {3 * GiB, 30e6,
       "Disk critically low \u2014 3.0 GB free \u00B7 ~2 min left. Free space or stop the recording to avoid data "
       "loss.",
       BannerKind::Error},
      {3 * GiB / 2, 4e6, "Low disk space \u2014 1.5 GB free \u00B7 ~7 min left.", BannerKind::Warning},
      {512 * 1024, std::nullopt,
       "Disk critically low \u2014 512 KB free. Free space or stop the recording to avoid data loss.",
       BannerKind::Error},
      {3 * GiB, std::nullopt, nullptr, BannerKind::Info},
      {3 * GiB, 0.0, nullptr, BannerKind::Info},
  };
  for (const auto& c : cases) {
    auto s = disk_space_banner(c.free, c.rate);
    // Rows without a text expect an empty optional, so their kind is only filler and is not
    // compared.
    if (!c.text) {
      EXPECT_FALSE(s) << c.free;
      continue;
    }
    // Must be an ASSERT: it leaves the test before the dereferences below could touch an empty
    // optional.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, c.text);
    EXPECT_EQ(s->kind, c.kind);
  }
}

TEST(BannerTexts, Firmware) {
  using S = state::FirmwareTrackState;
  // One track is reused and only its state changes, so differences between the texts come from the
  // state alone.
  state::FirmwareUpdateTrack t{"p", "ORVEN 7", "1.0.0", "1.2.0", S::restarting()};
  auto r = firmware_update_banner(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text,
            "ORVEN 7: firmware transfer finished and the device restarted switched off. Long-press it to switch it on, "
            "then connect it to confirm the update to 1.2.0.");
  EXPECT_EQ(r->label, "Dismiss");
  t.state = S::completed();
  EXPECT_EQ(firmware_update_banner(t)->text, "ORVEN 7 updated to firmware 1.2.0.");
  EXPECT_EQ(firmware_update_banner(t)->label, "OK");
  // The argument is the version the device reports, while the 1.2.0 in the text comes from the
  // track's target.
  t.state = S::version_mismatch("1.0.0");
  EXPECT_EQ(
      firmware_update_banner(t)->text,
      "ORVEN 7 still reports firmware 1.0.0: the update to 1.2.0 did not install. Retry with FW \u2191 on its card.");
  EXPECT_EQ(firmware_update_banner(t)->kind, BannerKind::Warning);
  // A transfer in progress gets no banner here.
  t.state = S::transferring();
  EXPECT_FALSE(firmware_update_banner(t));
}

TEST(BannerList, OrderAndCachedTexts) {
  BannerInputs in;
  // Time is passed in as an argument, so the test moves the clock by adding to t0 instead of
  // sleeping.
  auto t0 = state::Clock::now();
  in.backend_offline_since = t0;
  in.ui_command_error = "Failed to dispatch add marker (AddMarker).";
  in.db_poller_error = "disk gone";
  in.heartbeat_degraded = "get_runtime_context";
  in.recording_free_bytes = 100 * MiB;
  BannerStrings cache;
  // Elapsed time is cut to whole seconds: 3500 ms shows as 3s.
  auto list = build_banners(in, cache, t0 + 3500ms);
  // The indexes below rely on this size, and their order is the display order, with the backend
  // link first and disk space last.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].text, "Connecting to backend\u2026 (3s)");
  EXPECT_EQ(list[1].action.kind, BannerAction::Kind::DismissCommandError);
  EXPECT_EQ(list[2].text, "Live data unavailable \u2014 disk gone");
  EXPECT_EQ(list[3].text,
            "Backend heartbeat degraded \u2014 last failure: get_runtime_context. Live state may be stale.");
  EXPECT_EQ(list[4].id, "disk_space_banner");
  auto built = cache.rebuilds;
  build_banners(in, cache, t0 + 3900ms);  // same second, same figures
  EXPECT_EQ(cache.rebuilds, built);
  // Half a MiB more changes the input but not the printed figure, so the cache has to compare what
  // is shown, not raw bytes.
  in.recording_free_bytes = 100 * MiB + MiB / 2;  // still shown as 100 MB
  build_banners(in, cache, t0 + 3900ms);
  EXPECT_EQ(cache.rebuilds, built);
  // Crossing from 3 s to 4 s changes one text, and the counter goes up by exactly one.
  auto later = build_banners(in, cache, t0 + 4100ms);
  EXPECT_EQ(cache.rebuilds, built + 1);
  EXPECT_EQ(later[0].text, "Connecting to backend\u2026 (4s)");

  BannerInputs connected;
  // The cache still holds the earlier texts, yet none of them may appear once the inputs are
  // clear.
  connected.is_connected = true;
  EXPECT_TRUE(build_banners(connected, cache, t0).empty());
}

TEST(BannerActions, DismissAndAcknowledge) {
  auto shared = state::make_state();
  {
    // The inner scope ends this write handle before apply_action works on the same shared state.
    auto st = state::write_state(shared);
    st->ui_command_error = "x";
    using S = state::FirmwareTrackState;
    st->firmware_state.tracks = {{"a", "dev1", "1", "2", S::completed()},
                                 {"b", "dev2", "1", "2", S::restarting()},
                                 {"c", "dev1", "1", "2", S::transferring()}};
  }
  apply_action(shared, {BannerAction::Kind::DismissCommandError, {}});
  // Matching is by device name, not port or state: both dev1 tracks go, even the one still
  // transferring, and only port b stays.
  apply_action(shared, {BannerAction::Kind::AcknowledgeFirmware, "dev1"});
  auto st = state::read_state(shared);
  EXPECT_FALSE(st->ui_command_error);
  ASSERT_EQ(st->firmware_state.tracks.size(), 1u);
  EXPECT_EQ(st->firmware_state.tracks[0].port, "b");
}

TEST(UpdateBanner, WhenDue) {
  using o = std::optional<std::string>;
  // A latest version equal to the fourth argument yields nothing. A different one is offered, even
  // if it is not numeric.
  EXPECT_EQ(update_banner_version(std::nullopt, "3.2.0", false, "3.2.0"), std::nullopt);
  EXPECT_EQ(update_banner_version(std::nullopt, "3.2.1", false, "3.2.0"), o("3.2.1"));
  EXPECT_EQ(update_banner_version(std::nullopt, "nightly-7", false, "3.2.0"), o("nightly-7"));
  EXPECT_EQ(update_banner_version(std::nullopt, "3.2.0", false, std::nullopt), o("3.2.0"));
  // The flag suppresses a version that the row above would offer.
  EXPECT_EQ(update_banner_version(std::nullopt, "3.2.0", true, std::nullopt), std::nullopt);
  // The first argument is returned even when no latest version is known.
  EXPECT_EQ(update_banner_version(o("9.9.9"), std::nullopt, false, std::nullopt), o("9.9.9"));
  EXPECT_EQ(update_banner_version(std::nullopt, std::nullopt, false, std::nullopt), std::nullopt);
}

TEST(UpdateBanner, ShowsEachVersionOnceWithOneV) {
  const std::pair<const char*, const char*> cases[] = {
      {"v3.2.0", "Corvana Plexa v3.1.0 \u2192 v3.2.0"},
      {"3.2.0", "Corvana Plexa v3.1.0 \u2192 v3.2.0"},
      {" v3.2.0.7 ", "Corvana Plexa v3.1.0 \u2192 v3.2.0"},
      {"nightly-7", "Corvana Plexa v3.1.0 \u2192 vnightly-7"},
      {"v4.0.0-beta", "Corvana Plexa v3.1.0 \u2192 v4.0.0-beta"},
  };
  for (const auto& [latest, line] : cases)
    EXPECT_EQ(ui::components::update_banner::version_line("3.1.0", latest), line);
}

}  // namespace
}  // namespace plexa::banners
