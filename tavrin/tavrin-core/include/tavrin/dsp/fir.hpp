#pragma once
// Linear-phase FIR band filters with the defaults of MNE's filter_data (windowed-sinc design,
// Hamming window, automatic transitions and length), applied zero-phase by overlap-add FFT
// convolution with limited-reflection edge padding.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/dsp/fft.hpp"
#include "tavrin/error.hpp"

namespace tavrin::dsp::fir {

struct FirConfig {
  std::optional<double> l_freq;  // high-pass edge, Hz; exactly 0 counts as absent
  std::optional<double> h_freq;  // low-pass edge, Hz
  std::optional<double> l_trans_bandwidth;
  std::optional<double> h_trans_bandwidth;
  std::optional<std::size_t> filter_length;
};

inline constexpr std::size_t kMaxTaps = 67108864;  // 2^26

Result<std::vector<double>> design_fir(const FirConfig& config, double srate);
Result<std::size_t> filter_length(std::optional<std::size_t> given, bool has_lower, bool has_upper, double srate,
                                  double lower_trans, double upper_trans);

// Shared, read-only state of one apply_fir call.
struct ConvolveSetup {
  std::size_t n_taps = 0;
  std::size_t n_edge = 0;
  std::size_t fft_len = 0;
  std::shared_ptr<const fft::FftPlan> forward;
  std::shared_ptr<const fft::FftPlan> inverse;
  std::vector<std::complex<double>> spectrum;  // FFT of the zero-padded taps
};

Result<std::vector<double>> apply_fir(std::span<const double> block, std::size_t n_channels,
                                      std::span<const double> taps);

}  // namespace tavrin::dsp::fir
