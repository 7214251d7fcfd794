// Reader benchmarks. Inputs come from make_bench_data.py into $TAVRIN_BENCH_DIR (default
// /tmp/tavrin-bench-io), generated on first use; compare.py times NumPy/MNE on the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tavrin/io/bdf.hpp"
#include "tavrin/io/db.hpp"
#include "tavrin/io/db/load.hpp"
#include "tavrin/io/db/poller.hpp"
#include "tavrin/io/fif.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& data_dir() {
  // The initializer of a static local runs once, on the first call, so the script is started once
  // per process. If it throws, the variable stays uninitialized and the next call tries again.
  static const fs::path dir = [] {
    const char* env = std::getenv("TAVRIN_BENCH_DIR");
    fs::path d = env ? env : "/tmp/tavrin-bench-io";
    std::string cmd =
        "/usr/bin/python3 " PLEXA_SOURCE_DIR "/tavrin/tavrin-core/bench/io/make_bench_data.py " + d.string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench data generation failed");
    return d;
  }();
  return dir;
}

// kB from /proc/self/status.
long status_kb(const char* key) {
  // Words are split at white space, so the key must include its colon: "VmRSS:" matches the line
  // "VmRSS: 1234 kB" and yields 1234.
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == key) {
      f >> v;
      return v;
    }
    // Skips the rest of the line, so the next word read is a key again and not a value or unit.
    f.ignore(1 << 12, '\n');
  }
  return 0;
}

void BM_LoadDb(benchmark::State& state) {
  const std::string path = (data_dir() / "load.db").string();
  double peak_ratio = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    // The temporary stream is closed at the end of this statement, so the reset has reached the
    // kernel before the base is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak to the current RSS
    long base = status_kb("VmRSS:");
    state.ResumeTiming();
    auto r = tavrin::io::db::load::load_db(path);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    long peak = status_kb("VmHWM:");
    double matrix = static_cast<double>(r->at("dev").data.size()) * 8.0;
    // The status values are in kB and the matrix in bytes. A rise of 200000 kB over a matrix of
    // 102400000 bytes gives 2.0.
    peak_ratio = (peak - base) * 1024.0 / matrix;
    benchmark::DoNotOptimize(r);
    r->clear();  // the recording is given back before the next round
    state.ResumeTiming();
  }
  // Holds the ratio of the last round, not a mean over the five.
  state.counters["peak_over_matrix"] = peak_ratio;
}
BENCHMARK(BM_LoadDb)->Unit(benchmark::kMillisecond)->Iterations(5);

// One poll of the last ten rows (1 s of 8 channels); its cost must not depend on the file's length.
void BM_PollNearEnd(benchmark::State& state, const char* file) {
  const std::string path = (data_dir() / file).string();
  auto p = tavrin::io::db::poller::DatabasePoller::open(path);
  if (!p) {
    state.SkipWithError(p.error().to_string().c_str());
    return;
  }
  // Skipping the ten newest rows lands on the eleventh, whose clock becomes the lower bound of the
  // poll.
  auto st = p->conn().prepare("SELECT local_clock FROM data_dev ORDER BY local_clock DESC LIMIT 1 OFFSET 10");
  (void)st->step();
  const double since = *st->column_f64(0);
  // Lets go of the query before the timed loop; since already holds its value as a plain number.
  st = {};
  for (auto _ : state) {
    auto r = p->poll_samples("dev", 8, since);
    // An error and an empty answer both end the run, since a poll that finds nothing would look
    // falsely fast.
    if (!r || !*r) {
      state.SkipWithError("poll returned nothing");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_PollNearEnd, db_1min, "poll_1.db")->Unit(benchmark::kMicrosecond);
// Only the file differs from the run above, so close times show that the length does not matter.
BENCHMARK_CAPTURE(BM_PollNearEnd, db_60min, "poll_60.db")->Unit(benchmark::kMicrosecond);

void BM_LoadFif(benchmark::State& state) {
  const std::string path = (data_dir() / "bench.fif").string();
  for (auto _ : state) {
    // The result is destroyed at the end of each round, so freeing it is timed here, unlike in
    // BM_LoadDb, which clears it while paused.
    auto r = tavrin::io::fif::load_fif(path);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadFif)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadBdf(benchmark::State& state) {
  // Resolved before the loop, so generating the data never counts as load time.
  const std::string path = (data_dir() / "bench.bdf").string();
  for (auto _ : state) {
    auto r = tavrin::io::bdf::load_bdf(path);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadBdf)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
