// A backend and a live database writer that claim anything: rates, channel counts, row lengths,
// names and texts drawn from a table of extremes and from a seeded generator. The real poller reads
// the database into the app's state and every page draws headless frames of it; nothing may crash,
// the buffers stay within their budget, a frame touches no more memory than the samples present
// justify, and no text forges a log record.
#include "app/plexa_app.hpp"
#include "backend/db_poller/live_buffers.hpp"
#include "backend/db_poller/worker.hpp"
#include "platform/window_shell.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "support/peak_rss.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

namespace plexa::app {
namespace {

using nlohmann::json;
namespace helpers = backend::db_poller::live_buffers;
using namespace std::chrono_literals;

// Writes `rows` rows of `channels` x `k` samples to data_<key>, stamped `dt` apart.
bool write_rows(const std::filesystem::path& db, const std::string& key, int channels, int k, double dt, int rows) {
  static const char* script = R"(
import io, sqlite3, sys, numpy as np
db, table, nch, k, dt, rows = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
def npy(a):
    b = io.BytesIO(); np.save(b, a); return b.getvalue()
c = sqlite3.connect(db)
c.execute('CREATE TABLE IF NOT EXISTS "data_%s" (data BLOB, time BLOB, local_clock REAL)' % table.replace('"', '""'))
for r in range(rows):
    lc = 100.0 + r * k * dt
    d = np.sin(np.arange(nch * k, dtype=np.float64).reshape(nch, k) * 0.1) * 50
    t = lc + np.arange(k, dtype=np.float64) * dt
    c.execute('INSERT INTO "data_%s" VALUES (?, ?, ?)' % table.replace('"', '""'), (npy(d), npy(t), lc))
c.commit()
)";
  std::string cmd = "/usr/bin/python3 -c '";
  for (const char* p = script; *p; ++p) cmd += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
  cmd += "'";
  for (const std::string& a : {db.string(), key, std::to_string(channels), std::to_string(k),
                               fmt::format("{:.17g}", dt), std::to_string(rows)}) {
    cmd += " '";
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "'";
  }
  return std::system(cmd.c_str()) == 0;
}

// One peer's claims.
struct Claims {
  std::string key, name, type;
  json channels_count, srate;
  json channel_names;
  int row_channels = 1, k = 1, rows = 1;
  double dt = 0.01;
};

Claims draw(std::mt19937_64& rng) {
  auto pick = [&](const auto& table) { return table[rng() % std::size(table)]; };
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const std::string forged = "ok\n2026-12-17 00:00:00,000 ERROR [cv.zmq] forged: line \x1b[31mred\r";
  // Text a JSON peer can send (its parser refuses bytes that are not UTF-8).
  const std::string texts[] = {"", "EEG", forged, std::string(70'000, 'n'), "K\u00F6ln \U0001F9E0 \u2028x\u009b"};
  const std::string keys[] = {"a_dev", "a \"quoted\"", "a_" + std::string(300, 'k'), "a\nforged", "a_\u00E9"};
  const json rates[] = {0, 1, 250, 99'999, 100'000, 100'000.5, 1e300, -1, 1e-300};
  const json counts[] = {1,
                         2,
                         64,
                         1024,
                         helpers::kMaxChannels,
                         helpers::kMaxChannels + 1,
                         9223372036854775807ull,
                         18446744073709551615ull};
  Claims c;
  c.key = rng() % 4 ? pick(keys) : "a_" + std::to_string(rng() % 1000);
  c.name = pick(texts);
  c.type = pick(texts);
  c.srate = rng() % 3 ? pick(rates) : json(uniform(0, 1e5));
  c.channels_count = rng() % 3 ? pick(counts) : json(1 + rng() % 64);
  const auto claimed = c.channels_count.get<std::uint64_t>();
  // Rows as wide as claimed where that is affordable, else a few channels that do not match.
  c.row_channels = claimed <= 1024 ? static_cast<int>(claimed) : 1 + static_cast<int>(rng() % 4);
  if (rng() % 4 == 0) {
    json names = json::array();
    for (std::uint64_t i = 0, n = std::min<std::uint64_t>(claimed, 8); i < n; ++i) names.push_back(pick(texts));
    c.channel_names = names;
  }
  const int ks[] = {1, 10, 64};
  c.k = rng() % 2 ? pick(ks) : 1 + static_cast<int>(rng() % 200);
  c.rows = 1 + static_cast<int>(rng() % 6);
  const double real_rates[] = {100, 6000, 1e6};
  c.dt = 1.0 / pick(real_rates);
  return c;
}

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = PlexaApp::make_with(&test::backend_without_threads);
    app_->sync_theme();
  }
  void TearDown() override { app_.reset(); }
  void frame() { imgui_.frame(*app_, shell_); }

  test::HeadlessImGui imgui_{ImVec2(1400, 900)};
  platform::Shell shell_;
  std::unique_ptr<PlexaApp> app_;
};

TEST_F(HostilePeer, ClaimsBoundWhatTheAppDoesNeverSizeIt) {
  std::mt19937_64 rng(49);
  constexpr int kRounds = 10;
  // A frame may touch the window's own samples, its bounded padding and the page's fixed costs.
  constexpr std::size_t kFrameBytes = std::size_t{512} << 20;
  const std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (ERROR|WARN |INFO |DEBUG|TRACE) \[)");
  const ui::sidebar::Route routes[] = {
      ui::sidebar::Route::Connect, ui::sidebar::Route::Record,  ui::sidebar::Route::View,     ui::sidebar::Route::Apps,
      ui::sidebar::Route::Folders, ui::sidebar::Route::Convert, ui::sidebar::Route::Resources};
  for (int round = 0; round < kRounds; ++round) {
    Claims c = draw(rng);
    if (round == 0) {  // the many channels at a high rate that once crashed the View page
      c.key = "a_crash";
      c.channels_count = 1024;
      c.srate = 99'999;
      c.row_channels = 1024;
      c.k = 10;
      c.rows = 1;
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": key " << json(c.key).dump(-1, ' ', true).substr(0, 40)
                                    << ", " << c.channels_count.dump() << " ch, " << c.srate.dump() << " Hz, " << c.rows
                                    << " x " << c.k << " samples of " << c.row_channels << " ch");
    const auto dir = test::make_temp_dir("plexa-hostile-");
    const auto db = dir / "live.db";
    ASSERT_TRUE(write_rows(db, "zz_ok", 2, 10, 0.004, 2));
    ASSERT_TRUE(write_rows(db, c.key, c.row_channels, c.k, c.dt, c.rows));
    json dev = {{"device_type", "LSL"},
                {"name", c.name},
                {"type", c.type},
                {"lsl_name", c.name},
                {"channels_count", c.channels_count},
                {"srate", c.srate},
                {"template_name", c.name}};
    if (!c.channel_names.is_null()) dev["channels"] = c.channel_names;
    test::clear_log();
    const state::StateHandle st = app_->backend.state;
    {
      auto g = state::write_state(st);
      g->connection.is_connected = true;
      // Through text, as the wire delivers it: a count then reads as unsigned.
      g->set_devices_info(json::parse(json{{c.key, dev}, {"zz_ok", {{"channels_count", 2}, {"srate", 250}}}}.dump()));
    }
    auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    backend::db_poller::worker::PollerConfig cfg;
    cfg.cycle = 5ms;
    std::thread poller([&] { backend::db_poller::worker::run_db_poller(st, db.string(), gen, 1, cfg); });
    // The honest stream is read in the same cycle as the hostile one.
    bool read = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !read && std::chrono::steady_clock::now() < end;) {
      read = state::read_state(st)->live.signal_buffers.contains("zz_ok");
      if (!read) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(read);
    for (int i = 0; i < 3; ++i) std::this_thread::sleep_for(cfg.cycle);
    {
      auto g = state::read_state(st);
      EXPECT_LE(helpers::held_bytes(*g), helpers::kBufferBudget);
      for (const auto& [key, b] : g->live.signal_buffers) {
        if (b.timestamps.size() > 1) {
          EXPECT_LE(b.timestamps.back() - b.timestamps.front(), helpers::kHeldSeconds * 1.25) << key;
        }
      }
    }
    for (auto route : routes) {
      app_->route = route;
      for (int f = 0; f < 3; ++f) {
        const std::size_t before = test::reset_peak_rss();
        ASSERT_NO_THROW(frame()) << "route " << static_cast<int>(route);
        EXPECT_LE(test::peak_rss_growth(before), kFrameBytes) << "route " << static_cast<int>(route);
      }
    }
    gen->fetch_add(1);
    poller.join();
    {
      auto g = state::write_state(st);
      g->live.signal_buffers.clear();
      g->live.live_history_spans.clear();
    }
    // Every line the round logged starts a record: no text from the peer began one of its own.
    const std::string log = test::log_text();
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      const std::string line = log.substr(at, end - at);
      if (!line.empty() && !line.starts_with("  ")) {
        EXPECT_TRUE(std::regex_search(line, record)) << line.substr(0, 200);
      }
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
      at = end + 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace plexa::app
