/*
 * Turns stored settings into bounded values, a library configuration, a short label and a hash.
 * clamped() returns a corrected copy and leaves the object as it was; config() and summary() work
 * from such a copy, while hash_into() feeds the raw fields, so settings that clamp alike can still
 * hash differently.
 */
#include "viewer/atar.hpp"

#include "tavrin/util/num.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace plexa::viewer {

const char* atar_mode_name(AtarMode mode) {
  switch (mode) {
    case AtarMode::Soft: return "Soft";
    case AtarMode::Elim: return "Elim";
    case AtarMode::LinAtten: return "LinAtten";
  }
  return "Soft";
}

namespace {
double bound(double v, double lo, double hi, double fallback) {
  // An infinity also takes the fallback, not the nearer bound.
  if (!std::isfinite(v)) return fallback;
  return std::min(std::max(v, lo), hi);
}

using tavrin::util::saturating_u64;
}  // namespace

AtarParams AtarParams::clamped() const {
  AtarParams p = *this;
  p.ipr_low = bound(ipr_low, 0.0, 99.0, 25.0);
  const double l = p.ipr_low;
  // Keeps the upper value at least 1 above the bounded lower one: low 80 with high 60 gives 81,
  // and low 99 leaves only 100.
  p.ipr_high = std::isfinite(ipr_high) ? std::min(std::max(ipr_high, l + 1.0), 100.0) : std::max(l + 1.0, 75.0);
  p.beta = bound(beta, 0.01, 1.0, 0.6);
  p.k1_scale = bound(k1_scale, 0.25, 4.0, 1.0);
  p.k2_ratio = bound(k2_ratio, 1.1, 5.0, 2.0);
  p.window_sec = bound(window_sec, 1.0, 6.0, 3.0);
  p.control_c = bound(control_c, 1.0, 1000.0, 100.0);
  p.bf = bound(bf, 1.1, 10.0, 2.0);
  p.gf = bound(gf, 0.05, 0.95, 0.8);
  if (max_level) p.max_level = std::max<std::uint64_t>(*max_level, 1);
  return p;
}

std::optional<tavrin::atar::AtarConfig> AtarParams::config(double sampling_rate, double k1, double k2) const {
  const AtarParams p = clamped();
  // At least 2 samples, so the half-window step below is never 0; 250 Hz over 3 s gives 750 and a
  // step of 375.
  std::uint64_t w = std::max<std::uint64_t>(saturating_u64(sampling_rate * p.window_sec), 2);
  tavrin::atar::AtarConfig cfg;
  if (p.max_level) {
    std::uint64_t f = p.wavelet.filter_len();
    std::uint64_t depth = 1;
    // Keeps f - 1 from wrapping at 0; a window shorter than that leaves the depth at 1.
    if (f >= 1 && w >= f - 1) {
      std::uint64_t ratio = f > 1 ? w / (f - 1) : w;
      // bit_width - 1 is the floor of log2: a window of 750 and a filter length of 6 give 750 / 5
      // = 150, so depth 7.
      depth = ratio == 0 ? 1 : static_cast<std::uint64_t>(std::bit_width(ratio) - 1);
      depth = std::max<std::uint64_t>(depth, 1);
    }
    // The setting is a cap: 10 still gives 7 in that case, 4 gives 4.
    depth = std::min(depth, *p.max_level);
    cfg.max_level = static_cast<std::size_t>(depth);
  }
  cfg.winsize = static_cast<std::size_t>(w);
  cfg.step_size = static_cast<std::size_t>(w / 2);
  cfg.beta = p.beta;
  cfg.k1 = k1;
  cfg.k2 = k2;
  cfg.ipr = {p.ipr_low, p.ipr_high};
  cfg.control_c = p.control_c;
  cfg.bf = p.bf;
  cfg.gf = p.gf;
  cfg.wavelet = p.wavelet;
  cfg.mode = p.mode;
  if (!cfg.validate()) return std::nullopt;
  return cfg;
}

std::string AtarParams::summary() const {
  const AtarParams p = clamped();
  std::string depth = p.max_level ? fmt::format("d{}", *p.max_level) : std::string("auto");
  return fmt::format("{} \u00b7 \u03b2 {:.2f} \u00b7 {} \u00b7 {}", atar_mode_name(p.mode), p.beta, p.wavelet.name(),
                     depth);
}

void AtarParams::hash_into(SipHasher13& h) const {
  h.write_str(atar_mode_name(mode));
  for (double v : {beta, k1_scale, k2_ratio, window_sec, ipr_low, ipr_high, control_c, bf, gf}) h.write_f64(v);
  h.write_u64(wavelet.index());
  if (max_level) {
    // The leading 1 or 0 tells a set level from an unset one, even if the level is 0.
    h.write_u64(1);
    h.write_u64(*max_level);
  } else {
    h.write_u64(0);
  }
}

}  // namespace plexa::viewer
