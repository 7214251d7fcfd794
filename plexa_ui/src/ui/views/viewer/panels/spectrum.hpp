#pragma once
// The spectrum panel: per-channel Welch spectra in dB (median over overlapping chunks), blended over
// successive live windows, with a y range that follows the data slowly.
#include "ui/views/viewer/sections/layout.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace plexa::ui::views::viewer::panels::spectrum {

// What the active profile asks of the spectra at this rate.
struct PsdSettings {
  double f_lo = 0.0, f_hi = 1.0;
  std::optional<std::pair<double, double>> band;
  std::optional<double> notch;
  std::optional<plexa::viewer::AtarParams> atar;
};
PsdSettings psd_settings(const plexa::viewer::ModalityProfile& profile, std::string_view tab, bool development,
                         double rate);

std::uint64_t exg_psd_cache_key(std::size_t trace_count, double rate, std::optional<std::pair<double, double>> band,
                                std::optional<double> notch, const std::optional<plexa::viewer::AtarParams>& atar,
                                std::uint64_t total_samples, std::optional<double> window_end);

// Segment length and chunk starts for traces of at least m samples at this rate; nperseg 0 when
// there are too few samples.
struct PsdChunking {
  std::size_t nperseg = 0;
  std::size_t chunk = 0;
  std::vector<std::size_t> starts;
};
PsdChunking psd_chunking(double rate, std::size_t m);

// Frequencies and dB per trace; empty without traces, rate or 8 samples.
std::vector<plexa::viewer::PsdResult> compute_exg_psd(std::span<const plexa::viewer::ChannelTrace> traces, double rate);

// Blends into (weight 0.25 for the new power) the stored spectra of the previous live window with
// the same blend key, else replaces them; then stores the keys.
void store_psd(plexa::viewer::PsdCacheEntry& entry, std::vector<plexa::viewer::PsdResult> fresh, std::uint64_t key,
               std::uint64_t blend_key, bool live);

// The y range of the spectra of traces not gated, within [f_lo, f_hi].
std::array<double, 2> psd_target_range(const std::vector<plexa::viewer::PsdResult>& results,
                                       const std::vector<std::uint8_t>& gated, double f_lo, double f_hi);
// One frame of the shown range moving 15 % towards the target.
void advance_shown_range(plexa::viewer::PsdCacheEntry& entry);

// Computes or reuses the spectra of the shown stream and draws them into a width × height area.
void render_exg_psd(const sections::layout::SectionContext& ctx, ViewerState& vs, float width, float height);

}  // namespace plexa::ui::views::viewer::panels::spectrum

namespace plexa::ui::views::viewer::panels {

// The "viewer_psd" plot of the cached spectra.
void render_psd_panel(const sections::layout::SectionContext& ctx, const plexa::viewer::ViewerSettings& settings,
                      const plexa::viewer::PsdCacheEntry& entry, const panels::spectrum::PsdSettings& ps,
                      std::span<const plexa::viewer::ChannelTrace> source, const std::vector<std::uint8_t>& gated,
                      float height);

}  // namespace plexa::ui::views::viewer::panels
