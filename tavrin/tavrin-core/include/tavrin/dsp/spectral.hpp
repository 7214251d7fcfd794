#pragma once
// Welch power spectra over process-wide FFT plans and Hann windows, band power, DPSS tapers.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/dsp/fft.hpp"

namespace tavrin::dsp::spectral {

enum class WelchDetrend : std::uint8_t { Constant = 0, Linear = 1, None = 2 };
enum class WelchScaling : std::uint8_t { Density = 0, Spectrum = 1 };

// "constant", "linear", "none" / "density", "spectrum".
std::string to_string(WelchDetrend d);
std::string to_string(WelchScaling s);

struct WelchConfig {
  std::size_t nperseg = 256;
  std::optional<std::size_t> noverlap;  // unset: half the effective segment length
  WelchDetrend detrend = WelchDetrend::Constant;
  WelchScaling scaling = WelchScaling::Density;
};

// Reusable buffers of one caller (one per worker when channels run in parallel).
struct WelchScratch {
  std::vector<double> power;
  std::vector<std::complex<double>> fft;
};

struct CachedHann {
  std::shared_ptr<const std::vector<double>> window;
  std::size_t len = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
};

// Fills freqs and power with n/2 + 1 bins (n = min(nperseg, len)), or leaves them empty when
// nperseg is 0 or x is empty. Never fails; fs is not validated.
void welch_config_into(std::span<const double> x, double fs, const WelchConfig& config, WelchScratch& scratch,
                       std::vector<double>& freqs, std::vector<double>& power);
std::pair<std::vector<double>, std::vector<double>> welch_config(std::span<const double> x, double fs,
                                                                 const WelchConfig& config);

// Periodic Hann window of length n >= 1, built once per process per length.
std::shared_ptr<const CachedHann> shared_hann_window(std::size_t n);
// Forward plan of length n from the process-wide planner.
std::shared_ptr<const fft::FftPlan> shared_fft_plan(std::size_t n);

// Square root of the trapezoid integral of the Welch density over [fmin, fmax]; 0.0 when degenerate.
double bandpower(std::span<const double> x, double fs, double fmin, double fmax);
double bandpower_from_psd(std::span<const double> freqs, std::span<const double> psd, double fmin, double fmax);
double trapz(std::span<const double> y, std::span<const double> x);

// Periodic DPSS (Slepian) tapers, most concentrated first: min(n + 1, max(kmax, 1)) tapers of n
// samples (for n < 2, max(kmax, 1) tapers [1.0]).
std::vector<std::vector<double>> dpss(std::size_t n, double half_nbw, std::size_t kmax);

}  // namespace tavrin::dsp::spectral
