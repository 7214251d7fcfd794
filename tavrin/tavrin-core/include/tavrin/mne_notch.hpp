#pragma once
// Zero-phase 4th-order Butterworth band-stop around a line frequency, matching MNE's IIR notch.

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/util/buffer.hpp"

namespace tavrin::mne_notch {

using Section = std::array<double, 5>;  // b0, b1, b2, a1, a2 (a0 = 1)
using SectionState = std::array<double, 2>;
using Complex = std::complex<double>;

enum class RootKind { Real, Complex, Any };

// data: n_ch × n_times, row-major. An absent notch_width is freq / 200.
Result<std::vector<double>> notch_filter_iir(std::span<const double> data, std::size_t n_ch, double srate, double freq,
                                             std::optional<double> notch_width, double trans_bandwidth);
// The same values in a pooled block that the channels fill directly, with no zero pass before.
Result<util::buffer::Samples> notch_filter_iir_block(std::span<const double> data, std::size_t n_ch, double srate,
                                                     double freq, std::optional<double> notch_width,
                                                     double trans_bandwidth);

// Band edges divided by the Nyquist frequency; always four sections.
Result<std::vector<Section>> design_bandstop(double low, double high);

std::pair<std::vector<Complex>, std::vector<double>> split_complex_real(std::span<const Complex> roots);
std::size_t nearest_root_index(std::span<const Complex> roots, RootKind kind, Complex target);
std::vector<SectionState> steady_state_zi(std::span<const Section> sections);
std::size_t ringing_pad_length(std::span<const Section> sections);
std::vector<double> sosfilt(std::span<const Section> sections, std::span<const SectionState> state, double x0,
                            std::span<const double> input);
void filtfilt_channel(std::span<const Section> sections, std::span<const SectionState> states, std::size_t padlen,
                      std::span<const double> input, std::span<double> output);

}  // namespace tavrin::mne_notch
