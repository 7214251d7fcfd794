#pragma once
// Small per-channel filters: exponential recursions, the biquad notch and zero-phase filtering of
// every channel of a block. Blocks are flat and channel-major; results are new blocks.

#include <cstddef>
#include <span>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/filter/filter.hpp"

namespace tavrin::dsp::filters {

using Block = std::vector<double>;

Result<std::vector<double>> ema(std::span<const double> signal, double alpha);
Result<std::vector<double>> ewmd(std::span<const double> signal, double alpha);
Result<std::vector<double>> ewms(std::span<const double> signal, double alpha);

Result<Block> ema_channels(std::span<const double> block, std::size_t n_channels, double alpha);
// With fewer than two channels the whole block is one signal.
Result<Block> ewmd_channels(std::span<const double> block, std::size_t n_channels, double alpha);
Result<Block> ewms_channels(std::span<const double> block, std::size_t n_channels, double alpha);

// Single second-order notch (audio-EQ cookbook), normalised by a0.
struct NotchFilter {
  double f0;
  double fs;
  double q = 30.0;

  Result<filter::Biquad> design() const;
};

// Zero-phase filtering of every channel with one cascade; parallel above 3 channels.
Result<Block> filtfilt_channels(std::span<const double> block, std::size_t n_channels,
                                const filter::OnlineFilter& filter);
// Second-order Butterworth high-pass, zero phase.
Result<Block> highpass_zero_phase(std::span<const double> block, std::size_t n_channels, double cutoff, double fs);
// One channel of highpass_filtfilt: 3 samples or fewer come back unchanged, unchecked.
Result<std::vector<double>> highpass_channel_job(std::span<const double> channel, double cutoff, double fs);
// Every channel as one job on the worker pool; the first design failure wins.
Result<Block> highpass_filtfilt(std::span<const double> block, std::size_t n_channels, double cutoff, double fs);
// notch_filtfilt: one notch section run zero-phase over every channel.
Result<Block> notch_filtfilt(std::span<const double> block, std::size_t n_channels, double f0, double fs,
                             double q = 30.0);

}  // namespace tavrin::dsp::filters
