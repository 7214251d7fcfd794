#pragma once
// Signal-quality index per channel (DC offset, EEG-band noise, mains noise) and the mains estimate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/dsp/spectral.hpp"
#include "tavrin/error.hpp"

namespace tavrin::quality {

struct QualityResult {
  std::vector<double> qi;
  std::vector<double> offset;
  std::vector<double> main_noise;
  std::vector<double> line_noise;
  double line_freq = 0.0;
  std::vector<std::string> labels;
  std::vector<std::uint8_t> classes;
};

// data: n_channels × samples row-major.
Result<QualityResult> get_quality(std::span<const double> data, std::size_t n_channels, double fs,
                                  std::optional<double> line_freq, double input_scale, double weight_offset,
                                  double weight_main_noise, double weight_line_noise);
// The viewer's form: volts, estimated line frequency, the standard weights.
Result<QualityResult> get_quality(std::span<const double> data, std::size_t n_channels, double fs);

// Class 0 good, 1 warn, 2 bad, 3 invalid, and its label.
std::uint8_t qi_class(double qi);
const char* qi_label(double qi);

Result<double> estimate_line_noise_freq(std::span<const double> data, std::size_t n_channels, double fs);

struct ChannelPsds {
  std::vector<double> freqs;
  std::vector<double> psd;  // n_channels × freqs.size(), row-major; NaN rows for non-finite channels
};
ChannelPsds channel_psds(std::span<const double> data, std::size_t n, std::size_t nperseg,
                         const std::vector<bool>& finite, double fs);
double line_freq_from_psds(std::span<const double> freqs, std::span<const double> psd, const std::vector<bool>& finite,
                           double fs);
std::vector<double> flat_band_rms(std::span<const double> data, std::size_t n, const std::vector<bool>& finite,
                                  const dsp::spectral::WelchConfig& config, double fs);

// NumPy's pairwise summation (blocks of 128, unrolled by 8) and the mean over it.
double pairwise_sum_by(std::span<const double> v);
double np_mean(std::span<const double> v);

}  // namespace tavrin::quality
