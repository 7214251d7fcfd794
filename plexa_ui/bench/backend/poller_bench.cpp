// Poller ingest benchmark: 64 channels at 2 kHz.
//
// 1. Buffer writes alone: the write scope of every 30 ms cycle (66 samples x 64 channels) appended to
//    a buffer that runs through several trims; prints the longest hold and the hold of the trims.
// 2. End to end: the backend stand-in writes a live database at 64 x 2 kHz, the poller thread tails
//    it; a reader thread takes the read lock in a tight loop and records how long it waited (the
//    longest wait bounds the longest write hold a GUI frame can see). Prints the poller thread's CPU
//    use and the waits.
//
// usage: plexa_ui_bench_backend [seconds=20]   (run from the repository root or set PLEXA_SOURCE_DIR)
#include "backend/db_poller/live_buffers.hpp"
#include "state/sample_column.hpp"
#include "backend/db_poller/worker.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace h = plexa::backend::db_poller::live_buffers;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kCh = 64;
constexpr double kRate = 2000.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

h::ActiveDeviceInfo device() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kCh; ++i) names.push_back("CH" + std::to_string(i + 1));
  return {std::make_shared<const std::string>("BENCH-64"),
          std::make_shared<const std::vector<std::string>>(names),
          std::make_shared<const std::vector<std::string>>(kCh, "EEG"),
          std::make_shared<const std::vector<std::string>>(kCh, "microvolts"),
          kCh,
          kRate};
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The column operations of the write scope alone, for one storage type: 65 columns (64 channels and
// the time stamps), 66 values appended per cycle, trimmed to the capacity past a quarter over.
template <class Column>
void storage(const char* name) {
  std::vector<Column> cols(kCh + 1);
  std::vector<double> src(66, 1.0);
  const std::size_t cap = h::buffer_capacity(kRate);
  double worst = 0, worst_trim = 0;
  std::size_t over5 = 0;
  for (std::size_t c = 0; c < (cap + cap / 4) / 66 * 3; ++c) {
    double c0 = cpu_ms();
    for (auto& col : cols) col.insert(col.end(), src.begin(), src.end());
    bool trim = cols[0].size() > cap + cap / 4;
    if (trim) {
      auto drop = static_cast<std::ptrdiff_t>(cols[0].size() - cap);
      for (auto& col : cols) col.erase(col.begin(), col.begin() + drop);
    }
    double d = cpu_ms() - c0;
    double& w = trim ? worst_trim : worst;
    w = std::max(w, d);
    over5 += d > 5.0;
  }
  std::printf("  %-22s longest append %.3f ms, longest trim %.3f ms, %zu cycles > 5 ms\n", name, worst, worst_trim,
              over5);
}

void buffer_only() {
  std::printf("column storage, thread CPU per write scope:\n");
  storage<std::deque<double>>("std::deque<double>:");
  storage<plexa::state::SampleColumn>("SampleColumn:");
  plexa::state::AppState s;
  auto dev = device();
  const std::size_t k = 66;  // one 30 ms cycle plus the read time
  const std::size_t cap = h::buffer_capacity(kRate);
  const std::size_t cycles = (cap + cap / 4) / k * 3;  // three trims
  double worst = 0, worst_trim = 0, total = 0, worst_cpu = 0, worst_trim_cpu = 0;
  std::size_t trims = 0, over5 = 0;
  std::vector<double> holds;
  double t = 0;
  for (std::size_t c = 0; c < cycles; ++c) {
    std::vector<h::BatchEntry> batch;
    batch.push_back({dev, std::vector<double>(kCh * k, 1.0), std::vector<double>(k)});
    for (auto& v : batch[0].time) v = (t += 1 / kRate);
    auto before = s.live.signal_buffers.empty() ? 0 : s.live.signal_buffers.begin()->second.timestamps.size();
    double c0 = cpu_ms();
    auto a = Clock::now();
    h::apply_sample_batch(s, batch);
    double d = ms(Clock::now() - a);
    double cpu = cpu_ms() - c0;
    holds.push_back(d);
    over5 += d > 5.0;
    worst_cpu = std::max(worst_cpu, cpu);
    auto after = s.live.signal_buffers.begin()->second.timestamps.size();
    total += d;
    worst = std::max(worst, d);
    if (after < before) {
      ++trims;
      worst_trim = std::max(worst_trim, d);
      worst_trim_cpu = std::max(worst_trim_cpu, cpu);
    }
  }
  std::printf("apply_sample_batch on AppState::signal_buffers: %zu cycles of %zu x %zu samples, %zu trims (cap %zu)\n",
              cycles, kCh, k, trims, cap);
  std::sort(holds.begin(), holds.end());
  std::printf("  wall: mean %.4f ms, p99.9 %.3f ms, longest %.3f ms, longest trim %.3f ms, %zu holds > 5 ms\n",
              total / cycles, holds[holds.size() * 999 / 1000], worst, worst_trim, over5);
  std::printf("  thread CPU: longest hold %.3f ms, longest trim %.3f ms\n", worst_cpu, worst_trim_cpu);
}

double thread_cpu_seconds(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void end_to_end(int seconds) {
  const char* src = std::getenv("PLEXA_SOURCE_DIR");
  std::string root = src ? src : ".";
  char tmpl[] = "/tmp/plexa-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto utils = dir / "utils.json";
  std::vector<std::string> argv{"/usr/bin/python3", root + "/tests/peers/backend/backend_standin.py",
                                "--data-dir",       (dir / "data").string(),
                                "--utils-json",     utils.string(),
                                "--channels",       "64",
                                "--srate",          "2000",
                                "--chunk",          "40",
                                "--device-port",    "BENCH-64"};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) {
    std::printf("end to end: cannot start the stand-in\n");
    return;
  }
  for (int i = 0; i < 100 && !std::filesystem::exists(utils); ++i) std::this_thread::sleep_for(100ms);
  std::string db;
  {
    std::ifstream f(utils);
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (!j.is_discarded()) db = j.value("current_save_file", "");
  }
  if (db.empty()) {
    std::printf("end to end: stand-in did not announce its database\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return;
  }
  auto st = plexa::state::make_state();
  {
    auto g = plexa::state::write_state(st);
    g->connection.is_connected = true;
    nlohmann::json info = nlohmann::json::object();
    auto& d = info["BENCH-64"];
    d["channels_count"] = kCh;
    d["srate"] = kRate;
    d["channels_type"] = std::vector<std::string>(kCh, "EEG");
    g->set_devices_info(info);
  }
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  std::thread reader([&] {
    while (!stop) {
      auto t0 = Clock::now();
      { auto g = plexa::state::read_state(st); }
      waits.push_back(ms(Clock::now() - t0));
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread poller([&] { plexa::backend::db_poller::worker::run_db_poller(st, db, gen, 1); });
  std::this_thread::sleep_for(2s);  // open and first catch-up
  double cpu0 = thread_cpu_seconds(poller.native_handle());
  std::size_t skip = waits.size();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu1 = thread_cpu_seconds(poller.native_handle());
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  gen->fetch_add(1);
  poller.join();
  stop = true;
  reader.join();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::size_t samples = 0;
  {
    auto g = plexa::state::read_state(st);
    if (auto it = g->live.signal_buffers.find("BENCH-64"); it != g->live.signal_buffers.end())
      samples = it->second.total_samples;
  }
  std::vector<double> w(waits.begin() + static_cast<std::ptrdiff_t>(std::min(skip, waits.size())), waits.end());
  std::sort(w.begin(), w.end());
  auto pct = [&](double p) { return w.empty() ? 0.0 : w[static_cast<std::size_t>(p * (w.size() - 1))]; };
  std::printf("end to end: %.1f s at 64 x 2 kHz, %zu samples ingested\n", wall, samples);
  std::printf("  poller thread CPU %.1f %% of one core\n", 100.0 * (cpu1 - cpu0) / wall);
  std::printf("  read-lock wait over %zu reads: median %.4f ms, p99.9 %.3f ms, max %.3f ms\n", w.size(), pct(0.5),
              pct(0.999), w.empty() ? 0.0 : w.back());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  buffer_only();
  end_to_end(seconds);
  return 0;
}
