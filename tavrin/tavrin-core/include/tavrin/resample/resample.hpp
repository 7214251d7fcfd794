#pragma once
// Sampling-rate changes of channel-major blocks: polyphase by an integer ratio, and FFT resampling
// by any positive ratio with MNE's automatic padding and boxcar window.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "tavrin/dsp/fft.hpp"
#include "tavrin/error.hpp"
#include "tavrin/util/buffer.hpp"

namespace tavrin::resample {

// Polyphase filters longer than this are refused rather than allocated.
inline constexpr std::size_t kMaxTaps = 67108864;

class Resampler {
 public:
  // Reduces up/down by their gcd and designs 20 * max(up, down) + 1 Hamming-windowed sinc taps.
  static Result<Resampler> make(std::size_t up, std::size_t down);

  // Every row to ceil(n_in * up / down) samples; rows in parallel above 3.
  Result<std::vector<double>> resample_channels(std::span<const double> data, std::size_t n_channels) const;

  const std::vector<double>& taps() const { return taps_; }
  std::size_t up() const { return up_; }
  std::size_t down() const { return down_; }

 private:
  Resampler() = default;
  std::vector<double> taps_;
  std::size_t up_ = 1;
  std::size_t down_ = 1;
};

// One call of polyphase resampling without keeping a Resampler: for several rows the shape is
// checked before the factors.
Result<std::vector<double>> resample(std::span<const double> data, std::size_t n_channels, std::size_t up,
                                     std::size_t down);

// The inverse transform of a length with a large prime factor, done as a chirp convolution over
// fast lengths (see resample.cpp).
struct FftChirp;

struct FftResampleSetup {
  std::size_t n = 0;       // input samples per row
  std::size_t padded = 0;  // P
  std::size_t left = 0, right = 0;
  std::size_t new_len = 0, final_len = 0, remove_left = 0;
  bool shorter = false;
  std::size_t use_len = 0;
  double scale = 1.0;
  std::shared_ptr<const dsp::fft::RealFftPlan> forward, inverse;  // lengths padded and new_len
  std::shared_ptr<const FftChirp> chirp;  // set in place of inverse when new_len is slow to transform
};

// The result is in a kept block: resampling the next block of the same size touches no fresh page.
Result<util::buffer::Samples> resample_fft(std::span<const double> data, std::size_t n_channels, double up,
                                           double down);

}  // namespace tavrin::resample
