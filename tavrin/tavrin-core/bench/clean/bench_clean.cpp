// Timings of the cleaning routines on the sizes compare.py also times MNE on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <tbb/global_control.h>

#include "tavrin/atar.hpp"
#include "tavrin/cleanline.hpp"
#include "tavrin/ica.hpp"
#include "tavrin/ica/block.hpp"
#include "tavrin/interpolate.hpp"
#include "tavrin/interpolate/montage.hpp"
#include "tavrin/mne_notch.hpp"
#include "tavrin/rng/mt19937.hpp"

namespace {

// Same construction as compare.py: uniform draws of RandomState(seed) in the same order.
std::vector<double> mixed(std::size_t n_ch, std::size_t n, double fs, std::uint32_t seed) {
  tavrin::rng::Mt19937 g(seed);
  std::vector<double> s(n_ch * n), a(n_ch * n_ch), x(n_ch * n, 0.0);
  // Every source takes its draws, even the even-numbered ones that a sine overwrites below.
  // Skipping them would shift the generator and change both the odd sources and the mixing matrix.
  for (double& v : s) v = g.next_f64();
  for (double& v : a) v = g.next_f64();
  // Even sources become sines of 1 + c Hz, so c = 0 gives 1 Hz and c = 2 gives 3 Hz. Odd sources
  // stay noise, moved from [0, 1) to [-0.5, 0.5).
  for (std::size_t c = 0; c < n_ch; ++c)
    for (std::size_t t = 0; t < n; ++t)
      s[c * n + t] = c % 2 == 0 ? std::sin(2 * M_PI * (1.0 + c) * t / fs) : s[c * n + t] - 0.5;
  // Each output row is the sum of all sources weighted by its row of a. With t innermost, both x
  // and s are walked through contiguous memory.
  for (std::size_t r = 0; r < n_ch; ++r)
    for (std::size_t c = 0; c < n_ch; ++c)
      for (std::size_t t = 0; t < n; ++t) x[r * n + t] += a[r * n_ch + c] * s[c * n + t] * 1e-5;
  return x;
}

void BM_IcaFit_32ch_60s(benchmark::State& st) {
  // 15000 samples at 250 Hz make the 60 s of the name.
  const auto x = mixed(32, 15000, 250, 1);
  std::size_t iters = 0;
  for (auto _ : st) {
    auto r = tavrin::ica::fit(x, 32, 97, 500);
    // A failed fit shows up as an n_iter of 0 in the report, not as an error.
    iters = r ? r->n_iter : 0;
    benchmark::DoNotOptimize(r);
  }
  st.counters["n_iter"] = static_cast<double>(iters);
}
BENCHMARK(BM_IcaFit_32ch_60s)->Unit(benchmark::kMillisecond)->Iterations(1);

// The bound of the fit: one pass of its block products alone (U = Z·W, Uᵀ·Y, W·M over the
// 70-row blocks of 15 000 samples, 32 components), without the tanh, gathers or bookkeeping.
void BM_IcaBlockProducts_32x15000(benchmark::State& st) {
  constexpr std::size_t n = 32, rows = 15000, block = 70;
  tavrin::rng::Mt19937 g(3);
  std::vector<double> z(rows * n), w(n * n), u(block * n), ut(block * n), m(n * n), wm(n * n), bias(n, 0.0);
  for (double& v : z) v = g.next_f64() - 0.5;
  for (double& v : w) v = (g.next_f64() - 0.5) * 0.1;
  namespace blk = tavrin::ica::block;
  for (auto _ : st) {
    // Only whole blocks are taken: 15000 / 70 gives 214 blocks, or 14980 rows, and the last 20
    // rows are left out.
    for (std::size_t t = 0; t + block <= rows; t += block) {
      blk::multiply(z.data() + t * n, block, n, w.data(), n, bias.data(), u.data());
      blk::transpose(u.data(), block, n, ut.data());
      // U is on both sides here, with the 70 × 32 shape of Y, and the product is 32 × 32.
      blk::multiply(ut.data(), n, block, u.data(), n, nullptr, m.data());
      blk::multiply(w.data(), n, n, m.data(), n, nullptr, wm.data());
    }
    benchmark::DoNotOptimize(wm.data());
    // Makes the compiler assume the buffers are read, so the products cannot be dropped as unused.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IcaBlockProducts_32x15000)->Unit(benchmark::kMillisecond);

void BM_NotchIir_64ch_5min(benchmark::State& st) {
  // 75000 samples at 250 Hz are 300 s. The spectrum fit below uses the same seed and shape, so the
  // two notch methods can be compared directly.
  const auto x = mixed(64, 75000, 250, 2);
  for (auto _ : st) benchmark::DoNotOptimize(tavrin::mne_notch::notch_filter_iir(x, 64, 250, 50, std::nullopt, 1.0));
}
BENCHMARK(BM_NotchIir_64ch_5min)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SpectrumFit_64ch_5min(benchmark::State& st) {
  const auto x = mixed(64, 75000, 250, 2);
  for (auto _ : st) benchmark::DoNotOptimize(tavrin::cleanline::notch_spectrum_fit(x, 64, 250, 50, 0.2));
}
BENCHMARK(BM_SpectrumFit_64ch_5min)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Interpolate_4of64(benchmark::State& st) {
  std::vector<tavrin::interpolate::Position> pos;
  // Row i of the data takes entry i of the montage table, so the order of pos must match the
  // channel order.
  for (std::size_t i = 0; i < 64; ++i) {
    const auto& e = tavrin::interpolate::montage::STANDARD_1020[i];
    pos.push_back({e.x, e.y, e.z});
  }
  const auto x = mixed(64, 15000, 250, 3);
  const std::vector<std::size_t> bad{3, 17, 40, 60};
  for (auto _ : st) {
    // Each round starts from an unrepaired copy, and the time of the copy is part of the result.
    auto y = x;
    benchmark::DoNotOptimize(tavrin::interpolate::interpolate_bad_channels(y, 64, pos, bad));
  }
}
BENCHMARK(BM_Interpolate_4of64)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Atar_10s_250Hz(benchmark::State& st) {
  const auto n_ch = static_cast<std::size_t>(st.range(0));
  const bool one_core = st.range(1) != 0;
  const auto x = mixed(n_ch, 2500, 250, 4);
  const tavrin::atar::AtarPlan plan{tavrin::atar::AtarConfig{}};
  // The cap on threads holds only while this object lives, so it is declared outside the loop to
  // cover every round. Left empty, it keeps the pool at its usual size.
  std::optional<tbb::global_control> limit;
  if (one_core) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : st) benchmark::DoNotOptimize(tavrin::atar::run_atar(plan, x, n_ch));
}
// The two runs differ in channels as well as in threads, so their ratio is not the speed-up from
// the pool.
BENCHMARK(BM_Atar_10s_250Hz)->Args({32, 0})->Args({64, 1})->ArgNames({"ch", "one_core"})->Unit(benchmark::kMillisecond);

}  // namespace
