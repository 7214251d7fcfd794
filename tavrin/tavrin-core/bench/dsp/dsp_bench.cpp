// Signal-library benchmarks on the same arrays that bench/dsp/compare.py hands to SciPy, MNE and
// PyWavelets: every input is RandomState(seed).random_sample() - 0.5, which our MT19937 reproduces.

#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tavrin/dsp/fir.hpp"
#include "tavrin/dsp/spectral.hpp"
#include "tavrin/filter/filter.hpp"
#include "tavrin/resample/resample.hpp"
#include "tavrin/rng/mt19937.hpp"
#include "tavrin/wavelet/wavelet.hpp"

using namespace tavrin;

namespace {

constexpr double kFs = 500.0;
constexpr std::size_t kSamples = 150000;  // 5 min at 500 Hz

// Channels lie one after another, so channel c starts at c * samples. The same seed and shape give
// the same values, which lets benchmarks share an input.
std::vector<double> block(std::size_t channels, std::size_t samples, std::uint32_t seed) {
  rng::Mt19937 g(seed);
  std::vector<double> x(channels * samples);
  for (double& v : x) v = g.next_f64() - 0.5;
  return x;
}

void BM_ZeroPhaseBandPass64(benchmark::State& st) {
  const auto x = block(64, kSamples, 1);
  const auto f = *filter::FilterBuilder(filter::FilterType::BandPass, 4, kFs, 1.0, 40.0).build();
  auto y = x;  // the caller's buffer, filtered in place; refilled from x every round
  for (auto _ : st) {
    std::copy(x.begin(), x.end(), y.begin());
    // Built anew each round, so no filter state carries over. Its construction and the refill
    // above are both timed.
    filter::MultiChannelFilter mc(f, 64);
    std::vector<std::span<double>> rows;
    for (std::size_t c = 0; c < 64; ++c) rows.emplace_back(y.data() + c * kSamples, kSamples);
    (void)mc.filtfilt_batch(std::span<const std::span<double>>(rows));
    benchmark::DoNotOptimize(y.data());
  }
}
// Measured by wall clock, because the processor time of the calling thread would miss the work
// done on pool threads.
BENCHMARK(BM_ZeroPhaseBandPass64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Welch64(benchmark::State& st) {
  const auto x = block(64, kSamples, 2);
  dsp::spectral::WelchConfig cfg;
  // At 500 Hz a segment of 1000 samples spans 2 s.
  cfg.nperseg = 1000;
  // One result per channel, sized before the parallel loop. Each task writes only the elements of
  // its own range, so no lock is needed, and the vectors keep their capacity from round to round.
  std::vector<std::vector<double>> psd(64);
  for (auto _ : st) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, 64), [&](const tbb::blocked_range<std::size_t>& r) {
      dsp::spectral::WelchScratch scratch;  // one per worker task
      std::vector<double> f;
      for (std::size_t c = r.begin(); c != r.end(); ++c) {
        dsp::spectral::welch_config_into(std::span<const double>(x).subspan(c * kSamples, kSamples), kFs, cfg, scratch,
                                         f, psd[c]);
      }
    });
    benchmark::DoNotOptimize(psd.data());
  }
}
BENCHMARK(BM_Welch64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirFilter32(benchmark::State& st) {
  const auto x = block(32, kSamples, 3);
  for (auto _ : st) {
    // The design is inside the loop, so the time covers making the taps as well as applying them.
    auto taps = dsp::fir::design_fir(dsp::fir::FirConfig{1.0, 40.0, {}, {}, {}}, kFs);
    auto y = dsp::fir::apply_fir(x, 32, *taps);
    benchmark::DoNotOptimize(y->data());
  }
}
BENCHMARK(BM_FirFilter32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResampleFft64(benchmark::State& st) {
  // Same seed, shape and pair of rates as BM_ResamplePoly64, so the two times compare the methods
  // alone.
  const auto x = block(64, kSamples, 4);
  for (auto _ : st) {
    auto y = resample::resample_fft(x, 64, 250.0, 500.0);
    benchmark::DoNotOptimize(y->data());
  }
}
BENCHMARK(BM_ResampleFft64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResamplePoly64(benchmark::State& st) {
  const auto x = block(64, kSamples, 4);
  for (auto _ : st) {
    auto y = resample::resample(x, 64, 250, 500);
    benchmark::DoNotOptimize(y->data());
  }
}
BENCHMARK(BM_ResamplePoly64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WaveletPacket7(benchmark::State& st) {
  const auto x = block(1, kSamples, 5);
  // Kept outside the loop, so the rounds share one object and its construction is not timed. Seven
  // levels split the signal into 2^7 = 128 bands.
  wavelet::WaveletPacket wp(*wavelet::Wavelet::from_name("db4"));
  for (auto _ : st) {
    (void)wp.decompose(x, 7);
    benchmark::DoNotOptimize(wp.storage.data());
  }
}
BENCHMARK(BM_WaveletPacket7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cost linear in the number of samples: the zero-phase filter over growing single channels.
void BM_ZeroPhaseScaling(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const auto x = block(1, n, 6);
  auto f = *filter::FilterBuilder(filter::FilterType::BandPass, 4, kFs, 1.0, 40.0).build();
  for (auto _ : st) {
    // The filter works in place, so each round needs a fresh copy. The copy is timed too, but its
    // cost is also linear in n and leaves the expected order unchanged.
    auto y = x;
    f.filtfilt(y);
    benchmark::DoNotOptimize(y.data());
  }
  // Gives the complexity fit its N for this run; the fit needs it to relate time to length.
  st.SetComplexityN(st.range(0));
}
// Runs five lengths, each four times the last: 4096, 16384, 65536, 262144 and 1048576.
BENCHMARK(BM_ZeroPhaseScaling)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Complexity(benchmark::oN);

}  // namespace

namespace {
// The same work on the calling thread only, to show what the worker pool adds.
void BM_ZeroPhaseBandPass64Seq(benchmark::State& st) {
  // Seed, shape and filter match BM_ZeroPhaseBandPass64, so the gap between the two times comes
  // from how the channels are run.
  const auto x = block(64, kSamples, 1);
  const auto f = *filter::FilterBuilder(filter::FilterType::BandPass, 4, kFs, 1.0, 40.0).build();
  auto y = x;
  for (auto _ : st) {
    std::copy(x.begin(), x.end(), y.begin());
    filter::MultiChannelFilter mc(f, 64);
    for (std::size_t c = 0; c < 64; ++c) {
      // Each channel has its own state, while the coefficients are shared by all 64.
      filter::MultiChannelFilter::filtfilt_channel(mc.states[c], *mc.coeffs,
                                                   std::span<double>(y.data() + c * kSamples, kSamples));
    }
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_ZeroPhaseBandPass64Seq)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
