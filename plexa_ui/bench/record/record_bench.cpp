// Record/Convert workers on generated trees; prints times and peak memory, asserts nothing.
//   PLEXA_SOURCE_DIR=<repo> plexa_ui_bench_record [workdir]
#include "ui/views/convert/scan.hpp"
#include "ui/views/record/parts/logic/integrity.hpp"
#include "platform/worker_pool.hpp"
#include "ui/views/record/parts/logic/recent.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
namespace rc = plexa::ui::views::record::parts::logic::recent;
namespace ig = plexa::ui::views::record::parts::logic::integrity;
namespace sc = plexa::ui::views::convert::scan;
using Clock = std::chrono::steady_clock;

namespace {

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void make(const std::string& args) {
  const char* src = std::getenv("PLEXA_SOURCE_DIR");
  std::string cmd = fmt::format("/usr/bin/python3 {}/plexa_ui/bench/record/make_tree.py {}", src ? src : ".", args);
  if (std::system(cmd.c_str()) != 0) {
    fmt::print("generator failed: {}\n", cmd);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "plexa-record-bench";
  fs::create_directories(work);

  fs::path recent = work / "recent2000";
  if (!fs::exists(recent)) make("recent " + recent.string() + " 2000");
  long before = peak_kib();
  auto t = Clock::now();
  auto walked = rc::walk_recent(recent);
  double first = secs_since(t);
  rc::add_summaries(walked);
  double full = secs_since(t);
  fmt::print(
      "recent scan, 2000 recordings: first list {:.3f} s ({} kept), with summaries {:.3f} s, peak RSS {} MiB "
      "(+{} MiB)\n",
      first, walked.size(), full, peak_kib() / 1024, (peak_kib() - before) / 1024);

  fs::path flat = work / "flat10000";
  if (!fs::exists(flat)) make("flat " + flat.string() + " 10000");
  before = peak_kib();
  t = Clock::now();
  auto out = sc::scan_with_caps(flat.string(), "*", true, true);
  fmt::print("convert scan, 10000 small databases: {:.3f} s, {} listed, truncated {}, peak RSS {} MiB (+{} MiB)\n",
             secs_since(t), out.files.size(), out.truncated, peak_kib() / 1024, (peak_kib() - before) / 1024);

  fs::path big = work / "big_64ch_1h_500hz.db";
  if (!fs::exists(big)) make(fmt::format("big {} 64 3600 500", big.string()));
  double mb = static_cast<double>(fs::file_size(big)) / 1e6;
  before = peak_kib();
  t = Clock::now();
  auto st = ig::check_file(big);
  double s = secs_since(t);
  fmt::print(
      "integrity check, 64 ch x 1 h x 500 Hz ({:.0f} MB): {:.2f} s, {:.0f} MB/s, badge \"{}\", peak RSS {} MiB "
      "(+{} MiB)\n",
      mb, s, mb / s, ig::badge_text(st), peak_kib() / 1024, (peak_kib() - before) / 1024);

  // 50 checks at once, the process held to two cores; the pool runs them two at a time.
  fs::path mid = work / "mid_64ch_60s_500hz.db";
  if (!fs::exists(mid)) make(fmt::format("big {} 64 60 500", mid.string()));
  std::vector<fs::path> links;
  for (int i = 0; i < 50; ++i) {
    fs::path l = work / fmt::format("link{:02}.db", i);
    if (!fs::exists(l)) fs::create_hard_link(mid, l);
    links.push_back(l);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  sched_setaffinity(0, sizeof set, &set);
  ig::clear_cache();
  before = peak_kib();
  t = Clock::now();
  std::atomic<int> done{0};
  for (const auto& l : links) ig::integrity_for(l, ig::stamp_of(l), [&] { ++done; });
  while (done.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s = secs_since(t);
  double total_mb = 50.0 * static_cast<double>(fs::file_size(mid)) / 1e6;
  fmt::print(
      "50 integrity checks at once on 2 cores ({:.0f} MB each): {:.2f} s, {:.0f} MB/s overall, peak RSS {} MiB "
      "(+{} MiB)\n",
      total_mb / 50, s, total_mb / s, peak_kib() / 1024, (peak_kib() - before) / 1024);
  return 0;
}
