#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <new>

#include "tavrin/resample/resample.hpp"

using namespace tavrin;
using namespace tavrin::resample;

namespace {
std::vector<double> wave(std::size_t n, double f = 0.05) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = std::sin(f * static_cast<double>(i)) + 0.3 * std::cos(0.011 * static_cast<double>(i));
  return x;
}
}  // namespace

TEST(Resampler, FactorsTapsAndLengths) {
  auto r = Resampler::make(4, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->up(), 2u);
  EXPECT_EQ(r->down(), 1u);
  EXPECT_EQ(r->taps().size(), 41u);
  auto same = Resampler::make(3, 3);
  EXPECT_EQ(same->taps().size(), 21u);
  const auto x = wave(10);
  EXPECT_EQ(*same->resample_channels(x, 2), x);
  EXPECT_EQ(Resampler::make(0, 3).error().to_string(), "Invalid parameter: Resampling factors must be > 0");
  EXPECT_EQ(Resampler::make(3, 0).error().to_string(), "Invalid parameter: Resampling factors must be > 0");

  EXPECT_EQ(Resampler::make(2, 1)->resample_channels(wave(50), 1)->size(), 100u);
  EXPECT_EQ(Resampler::make(1, 3)->resample_channels(wave(10), 1)->size(), 4u);
  EXPECT_EQ(tavrin::resample::resample(wave(10), 1, 2, 3)->size(), 7u);
  EXPECT_EQ(Resampler::make(1, 3)->resample_channels(wave(9), 0).error().kind(),
            TavrinError::Kind::InvalidChannelCount);
  EXPECT_EQ(Resampler::make(1, 3)->resample_channels(wave(9), 2).error().kind(), TavrinError::Kind::DimensionMismatch);
  EXPECT_TRUE(Resampler::make(1, 3)->resample_channels({}, 2)->empty());
  // Several rows: the shape is checked before the factors.
  EXPECT_EQ(tavrin::resample::resample(wave(9), 2, 0, 1).error().kind(), TavrinError::Kind::DimensionMismatch);
  EXPECT_EQ(tavrin::resample::resample(wave(9), 1, 0, 1).error().to_string(),
            "Invalid parameter: Resampling factors must be > 0");
}

TEST(Resampler, AbsurdFactorsAreRefused) {
  // Tap count past the limit, and an n_in * up that overflows, are errors, never wrong-sized buffers.
  EXPECT_EQ(Resampler::make(1, std::size_t{1} << 62).error().kind(), TavrinError::Kind::InvalidParameter);
  EXPECT_EQ(Resampler::make(4000000, 1).error().kind(), TavrinError::Kind::InvalidParameter);
  EXPECT_EQ(tavrin::resample::resample(wave(4), 1, 1, std::size_t{1} << 40).error().kind(),
            TavrinError::Kind::InvalidParameter);
  EXPECT_EQ(resample_fft(wave(10), 1, 1e300, 1).error().kind(), TavrinError::Kind::InvalidParameter);
}

TEST(Resampler, ParallelRowsMatchSequential) {
  auto r = *Resampler::make(2, 5);
  std::vector<double> block;
  for (int c = 0; c < 5; ++c) {
    auto w = wave(203, 0.01 * (c + 1));
    block.insert(block.end(), w.begin(), w.end());
  }
  auto all = *r.resample_channels(block, 5);
  const std::size_t n_out = all.size() / 5;
  for (std::size_t c = 0; c < 5; ++c) {
    auto one = *r.resample_channels(std::span<const double>(block).subspan(c * 203, 203), 1);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + c * n_out));
  }
  auto fa = *resample_fft(block, 5, 100, 250);
  auto fb = *resample_fft(std::span<const double>(block).first(3 * 203), 3, 100, 250);
  EXPECT_TRUE(std::equal(fb.begin(), fb.end(), fa.begin()));
}

TEST(ResampleFft, LengthsChecksAndIdentity) {
  EXPECT_EQ(resample_fft(wave(1000), 1, 100, 250)->size(), 400u);
  EXPECT_EQ(resample_fft(wave(10), 1, 1, 4)->size(), 2u);  // rint(2.5) = 2
  EXPECT_EQ(resample_fft(wave(1), 1, 3, 1)->size(), 3u);
  EXPECT_EQ(resample_fft(wave(1), 1, 1, 10)->size(), 1u);
  const auto x = wave(777);
  auto same = *resample_fft(x, 1, 250, 250);
  // Close, not exact: the Nyquist bin of the padded row is halved, as MNE does.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(same[i], x[i], 1e-3);
  EXPECT_EQ(resample_fft(x, 1, NAN, 250).error().to_string(),
            "Invalid parameter: resample factors up=NaN, down=250 must be finite and > 0");
  EXPECT_EQ(resample_fft(x, 1, -1, 250).error().to_string(),
            "Invalid parameter: resample factors up=-1, down=250 must be finite and > 0");
  EXPECT_EQ(resample_fft(x, 1, INFINITY, 1).error().to_string(),
            "Invalid parameter: resample factors up=inf, down=1 must be finite and > 0");
  EXPECT_EQ(resample_fft(x, 0, 1, 1).error().kind(), TavrinError::Kind::InvalidChannelCount);
  EXPECT_EQ(resample_fft(x, 2, 1, 1).error().kind(), TavrinError::Kind::DimensionMismatch);
  EXPECT_TRUE(resample_fft({}, 2, 1, 1)->empty());
}

TEST(ResampleFft, TransformsPastMemoryAreRefusedNotFatal) {
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator ends the process on such sizes by design
  // A length whose buffers cannot exist: no plan (and the complex plan throws) instead of abort().
  const std::size_t huge = std::size_t{1} << 58;
  EXPECT_EQ(dsp::fft::shared_real_plan(huge), nullptr);
  EXPECT_THROW(dsp::fft::FftPlan(huge, dsp::fft::Direction::Forward), std::bad_alloc);
  // An output past memory fails its allocation before any plan is made.
  EXPECT_THROW((void)resample_fft(wave(10), 1, 1e12, 1), std::bad_alloc);
#endif
  // Real transforms round-trip (unnormalised), for odd and even lengths; plans are shared.
  for (std::size_t n : {1u, 2u, 7u, 64u, 1000u}) {
    auto p = dsp::fft::shared_real_plan(n);
    ASSERT_TRUE(p && p->valid()) << n;
    EXPECT_EQ(dsp::fft::shared_real_plan(n), p);
    std::vector<double> x = wave(n), back(n);
    std::vector<std::complex<double>> bins(p->bins());
    p->forward(x.data(), bins.data());
    p->inverse(bins.data(), back.data());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i] / static_cast<double>(n), x[i], 1e-14) << n;
  }
}

TEST(Resampler, MatchesThePlainPolyphaseSum) {
  // Every output is the sum over j of x[j] * taps[v + c - j * up] in increasing j, from +0.0,
  // with x zero outside the row: checked bit for bit against that sum written out.
  for (auto [up, down] : {std::pair<std::size_t, std::size_t>{1, 2}, {1, 3}, {2, 3}, {3, 1}, {1, 7}}) {
    auto r = *Resampler::make(up, down);
    const auto x = wave(157, 0.2);
    auto y = *r.resample_channels(x, 1);
    const auto& taps = r.taps();
    const auto v = static_cast<std::ptrdiff_t>((taps.size() - 1) / 2);
    for (std::size_t w = 0; w < y.size(); ++w) {
      const auto c = static_cast<std::ptrdiff_t>(w * r.down());
      const auto u = static_cast<std::ptrdiff_t>(r.up());
      double sum = 0.0;
      for (std::ptrdiff_t j = -1000; j < 1000; ++j) {
        if (std::abs(c - j * u) > v || j < 0 || j >= static_cast<std::ptrdiff_t>(x.size())) continue;
        sum += x[static_cast<std::size_t>(j)] * taps[static_cast<std::size_t>(v + c - j * u)];
      }
      ASSERT_EQ(y[w], sum) << up << "/" << down << " at " << w;
    }
  }
}

namespace {
// The FFT method's steps written out with direct sums in long double: padding, the forward DFT of
// the padded row, the kept bins, the inverse DFT of the new length and the trimmed window.
std::vector<double> direct_fft_resample(const std::vector<double>& x, double up, double down) {
  using ld = long double;
  const std::size_t n = x.size(), target = n + 2 * std::min<std::size_t>(n / 8, 100);
  std::size_t P = 1;
  while (P < target) P <<= 1;
  const std::size_t left = (P - n) / 2, right = left + (P - n) % 2;
  const double r = up / down;
  const auto nl = static_cast<std::size_t>(std::max(std::nearbyint(r * static_cast<double>(P)), 1.0));
  const auto final_len = static_cast<std::size_t>(std::max(std::nearbyint(r * static_cast<double>(n)), 1.0));
  const auto remove_left = static_cast<std::size_t>(std::nearbyint(r * static_cast<double>(left)));
  std::vector<ld> xp;
  for (std::size_t k = left; k >= 1; --k) xp.push_back(2.0L * x[0] - x[k]);
  for (double v : x) xp.push_back(v);
  for (std::size_t k = 0; k < right; ++k) xp.push_back(2.0L * x[n - 1] - x[n - 2 - k]);
  auto twiddles = [](std::size_t len) {
    std::vector<std::complex<ld>> t(len);
    for (std::size_t m = 0; m < len; ++m) {
      const ld a = 2.0L * 3.141592653589793238462643383279502884L * static_cast<ld>(m) / static_cast<ld>(len);
      t[m] = {std::cos(a), std::sin(a)};
    }
    return t;
  };
  const auto tp = twiddles(P);
  const std::size_t D = P / 2 + 1;
  std::vector<std::complex<ld>> X(D);
  for (std::size_t k = 0; k < D; ++k)
    for (std::size_t j = 0; j < P; ++j) X[k] += xp[j] * std::conj(tp[j * k % P]);
  const std::size_t use_len = std::min(nl, P);
  if (use_len % 2 == 0 && use_len / 2 < D) X[use_len / 2] *= nl < P ? 2.0L : 0.5L;
  for (auto& v : X) v *= static_cast<ld>(nl) / static_cast<ld>(P);
  const std::size_t keep = std::min(nl / 2 + 1, D);
  const auto tn = twiddles(nl);
  std::vector<double> out(final_len, 0.0);
  for (std::size_t j = 0; j < final_len && remove_left + j < nl; ++j) {
    const std::size_t m = remove_left + j;
    ld sum = X[0].real();
    for (std::size_t k = 1; k < keep; ++k) {
      const ld term = (X[k] * tn[k * m % nl]).real();
      sum += 2 * k == nl ? term : 2.0L * term;
    }
    out[j] = static_cast<double>(sum / static_cast<ld>(nl));
  }
  return out;
}
}  // namespace

TEST(ResampleFft, MatchesTheDirectSumsForEveryInverseLength) {
  // up = the new length, down = the padded length (1800 samples pad to 2048, 10 to 16, 1 to 1). Odd
  // new lengths with a large prime factor run as a chirp convolution, the others through the plain
  // real inverse.
  struct Case {
    std::size_t n;
    double new_len, padded;
    const char* what;
  };
  for (auto [n, nl, padded, what] :
       {Case{1800, 1031, 2048, "prime, down"}, Case{1800, 1549, 2048, "prime, down"},
        Case{1800, 2053, 2048, "prime, up"}, Case{1800, 3093, 2048, "3 x 1031, up"},
        Case{1800, 1225, 2048, "5^2 x 7^2"}, Case{1800, 1536, 2048, "even"}, Case{1800, 2062, 2048, "2 x 1031"},
        Case{10, 1031, 16, "prime, 64 x up"}, Case{1, 1031, 1, "prime from one sample"}}) {
    const auto x = wave(n, 0.3);
    const auto want = direct_fft_resample(x, nl, padded);
    const auto got = *resample_fft(x, 1, nl, padded);
    ASSERT_EQ(got.size(), want.size()) << what;
    double err = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) err = std::max(err, std::abs(got[i] - want[i]));
    EXPECT_LT(err, 1e-14) << what;  // measured below 2e-15
  }
}

TEST(ResampleFft, ChirpRowsDependOnNothingButTheirInput) {
  // Odd prime new length (the chirp path): a row alone, in the sequential 3-row call, in the parallel
  // call and after its set-up left the kept ones gives the same bits.
  std::vector<double> block;
  for (int c = 0; c < 6; ++c) {
    auto w = wave(1800, 0.02 * (c + 1));
    block.insert(block.end(), w.begin(), w.end());
  }
  const auto all = *resample_fft(block, 6, 1031, 2048);
  const std::size_t n_out = all.size() / 6;
  const auto three = *resample_fft(std::span<const double>(block).first(3 * 1800), 3, 1031, 2048);
  EXPECT_TRUE(std::equal(three.begin(), three.end(), all.begin()));
  for (std::size_t c = 0; c < 6; ++c) {
    const auto one = *resample_fft(std::span<const double>(block).subspan(c * 1800, 1800), 1, 1031, 2048);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + static_cast<std::ptrdiff_t>(c * n_out))) << c;
  }
  for (double nl : {1549.0, 2053.0, 3093.0}) (void)resample_fft(block, 6, nl, 2048);
  const auto again = *resample_fft(block, 6, 1031, 2048);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), all.begin()));
}
