#pragma once
// ATAR: automatic transient artifact removal by wavelet-packet thresholding in a Hamming-windowed
// overlap-add.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/wavelet/wavelet.hpp"

namespace tavrin::atar {

enum class AtarMode : std::uint8_t { Soft = 0, Elim = 1, LinAtten = 2 };

// "soft", "elim", "linatten", "lin_atten" in any case; anything else is "Invalid opt_mode: <text>".
Result<AtarMode> parse_mode(std::string_view text);

struct AtarConfig {
  std::optional<std::size_t> max_level;  // absent: the deepest useful level for winsize
  std::size_t winsize = 128;
  std::size_t step_size = 64;
  double beta = 0.1;
  double k1 = 10.0;
  double k2 = 100.0;
  std::pair<double, double> ipr{25.0, 75.0};
  double control_c = 100.0;
  double bf = 2.0;
  double gf = 0.8;
  wavelet::Wavelet wavelet = wavelet::Wavelet::at(34);  // db3
  AtarMode mode = AtarMode::Soft;

  Status validate() const;
};

// Process-wide periodic Hamming window of length n, built once per length.
std::shared_ptr<const std::vector<double>> hamming_window_cached(std::size_t n);

struct AtarPlan {
  explicit AtarPlan(AtarConfig cfg);

  AtarConfig config;
  std::shared_ptr<const std::vector<double>> window;
  double window_sum;
};

// One worker's reusable buffers; only capacity carries over between rows.
struct AtarScratch {
  explicit AtarScratch(const wavelet::Wavelet& w) : packet(w) {}

  std::vector<double> padded;
  std::vector<double> accum;
  wavelet::WaveletPacket packet;
  std::vector<double> recon;
  std::vector<double> gather;
};

// Cleans one row into `output` (same length).
Status atar_channel(const AtarPlan& plan, std::span<const double> input, std::span<double> output,
                    AtarScratch& scratch);

// Cleans every row of a channels × samples block; rows run on the worker pool.
Result<std::vector<double>> run_atar(const AtarPlan& plan, std::span<const double> data, std::size_t n_channels);

// The fixed-parameter front end: optional zero-phase high-pass, mode and wavelet by name, validation.
struct AtarArgs {
  std::size_t winsize = 128;
  double beta = 0.1;
  std::string_view opt_mode = "soft";
  double k1 = 10.0;
  double k2 = 100.0;
  std::pair<double, double> ipr{25.0, 75.0};
  std::optional<std::size_t> max_level;
  double control_c = 100.0;
  double bf = 2.0;
  double gf = 0.8;
  double fs = 250.0;
  std::optional<double> hp_cutoff = 0.5;
  std::string_view wavelet = "db3";
};
Result<std::vector<double>> atar_fixed(std::span<const double> data, std::size_t n_channels, const AtarArgs& args);

// The adaptive front end: thresholds from the data's spread, window of 3 s unless winsize is given.
Result<std::vector<double>> atar_adaptive(std::span<const double> data, std::size_t n_channels, double fs,
                                          std::string_view mode, std::optional<std::size_t> winsize,
                                          std::optional<double> hp_cutoff);

}  // namespace tavrin::atar
