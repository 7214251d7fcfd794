#pragma once
// Per-modality ATAR settings as the user set them, and what every computation derives from them.
#include "util/siphash.hpp"

#include "tavrin/atar.hpp"
#include "tavrin/wavelet/wavelet.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace plexa::viewer {

using tavrin::atar::AtarMode;
using util::SipHasher13;

// "Soft", "Elim", "LinAtten".
const char* atar_mode_name(AtarMode mode);

inline constexpr std::size_t kDefaultWaveletIndex = 34;  // db3

struct AtarParams {
  AtarMode mode = AtarMode::Soft;
  double beta = 0.6;
  double k1_scale = 1.0;
  double k2_ratio = 2.0;
  double window_sec = 3.0;
  double ipr_low = 25.0;
  double ipr_high = 75.0;
  tavrin::wavelet::Wavelet wavelet = tavrin::wavelet::Wavelet::at(kDefaultWaveletIndex);
  std::optional<std::uint64_t> max_level;
  double control_c = 100.0;
  double bf = 2.0;
  double gf = 0.8;

  // Every field in its range; non-finite values take their defaults.
  AtarParams clamped() const;
  // The validated library configuration at this rate and these thresholds, or none.
  std::optional<tavrin::atar::AtarConfig> config(double sampling_rate, double k1, double k2) const;
  // "Soft · β 0.60 · db3 · auto".
  std::string summary() const;
  // Stored (not clamped) values.
  void hash_into(SipHasher13& h) const;

  // Floats compared as floats, so a NaN never equals.
  bool operator==(const AtarParams&) const = default;
};

}  // namespace plexa::viewer
