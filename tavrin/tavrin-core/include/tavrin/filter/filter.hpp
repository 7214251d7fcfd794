#pragma once
// Butterworth IIR design as second-order sections, and the cascades that run them: one signal
// (`OnlineFilter`) or many channels sharing one design (`MultiChannelFilter`).

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin::filter {

enum class FilterType : std::uint8_t { LowPass = 0, HighPass = 1, BandPass = 2, BandStop = 3 };

// "LowPass", "HighPass", "BandPass", "BandStop".
std::string debug_string(FilterType t);

// One transposed-direct-form-II section, a0 normalised to 1; first-order when b2 = a2 = 0.
struct Biquad {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  double a1 = 0.0, a2 = 0.0;
  double z1 = 0.0, z2 = 0.0;

  // Normalises by a0 (multiplication by 1/a0); refuses non-finite values and a0 near zero.
  static Result<Biquad> make(double b0, double b1, double b2, double a0, double a1, double a2);

  double step(double x) {
    const double y = x * b0 + z1;
    z1 = z2 + (x * b1 - y * a1);
    z2 = x * b2 - y * a2;
    return y;
  }
};

class OnlineFilter {
 public:
  OnlineFilter() = default;
  OnlineFilter(std::vector<Biquad> sections, FilterType type) : sections(std::move(sections)), filter_type(type) {}

  double process_one(double x) {
    for (auto& s : sections) x = s.step(x);
    return x;
  }
  // Causal, state kept between calls: two blocks give what one long block gives.
  void process(std::span<double> samples);
  // Zero phase (forward and backward over an odd-reflection padded copy); leaves the state reset.
  void filtfilt(std::span<double> samples);
  void reset();

  std::vector<Biquad> sections;
  std::vector<double> scratch;  // reused by filtfilt
  FilterType filter_type = FilterType::LowPass;
};

// Design parameters; `cutoff` and `cutoff_low` both set the lower (or only) edge.
class FilterBuilder {
 public:
  FilterBuilder() = default;
  FilterBuilder(FilterType type, std::uint64_t order, double fs, std::optional<double> cutoff_low = {},
                std::optional<double> cutoff_high = {})
      : cutoff_low_(cutoff_low), cutoff_high_(cutoff_high), order_(order), fs_(fs), filter_type_(type) {}

  FilterBuilder& cutoff(double hz) {
    cutoff_low_ = hz;
    return *this;
  }
  FilterBuilder& cutoff_low(double hz) {
    cutoff_low_ = hz;
    return *this;
  }
  FilterBuilder& cutoff_high(double hz) {
    cutoff_high_ = hz;
    return *this;
  }
  FilterBuilder& order(std::uint64_t n) {
    order_ = n;
    return *this;
  }
  FilterBuilder& fs(double hz) {
    fs_ = hz;
    return *this;
  }
  FilterBuilder& filter_type(FilterType t) {
    filter_type_ = t;
    return *this;
  }

  std::optional<double> cutoff_low() const { return cutoff_low_; }
  std::optional<double> cutoff_high() const { return cutoff_high_; }
  std::uint64_t order() const { return order_; }
  double fs() const { return fs_; }
  FilterType filter_type() const { return filter_type_; }

  Result<OnlineFilter> build() const;

 private:
  std::optional<double> cutoff_low_;
  std::optional<double> cutoff_high_;
  std::uint64_t order_ = 0;
  double fs_ = 0.0;
  FilterType filter_type_ = FilterType::LowPass;
};

using Complex = std::complex<double>;

// Orders roots so that each complex root is followed by its nearest conjugate partner.
std::vector<Complex> pair_conjugates(std::vector<Complex> roots);

struct Poly2 {
  double c0, c1, c2;
};
// Monic quadratic with roots r1, r2 (imaginary residues dropped).
Poly2 poly2(Complex r1, Complex r2);

// The highest order `FilterBuilder::build` designs, which bounds its cost before anything is sized.
// Below it a design is still refused where its cascade, run in double precision, strays more than
// 1e-9 of its peak from the exact output (or is not strictly stable): narrow bands and cutoffs near
// 0 or Nyquist allow lower orders.
inline constexpr std::uint64_t kMaxOrder = 64;

namespace detail {
// The design with the kind check chosen explicitly: `strict_kind` refuses cutoff_high on
// LowPass/HighPass (what the desktop build does).
Result<OnlineFilter> build(const FilterBuilder& b, bool strict_kind);

// The largest relative error a design's cascade may make in double precision.
inline constexpr double kAccuracy = 1e-9;
// How far a white probe of `len` samples through `sections` in double precision strays from the
// same cascade in exact (double-double) arithmetic, relative to the exact output's peak.
double cascade_rounding_error(const std::vector<Biquad>& sections, std::size_t len);
// The build's last check: every section strictly stable and the rounding error within kAccuracy.
Status check_accuracy(const std::vector<Biquad>& sections);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Many channels, one design.

struct BiquadCoeffs {
  double b0, b1, b2, a1, a2;
};

struct ChannelState {
  std::vector<std::pair<double, double>> state;  // (z1, z2) per section
  std::vector<double> scratch;                   // reused by filtfilt_channel
};

class MultiChannelFilter {
 public:
  MultiChannelFilter(const OnlineFilter& filter, std::size_t n_channels);

  std::size_t n_channels() const { return states.size(); }

  // Causal, state carried; channels in parallel / on the calling thread (bit-identical).
  Status process_batch(std::span<const std::span<double>> rows);
  Status process_batch(std::vector<std::vector<double>>& rows);
  Status process_batch_seq(std::span<const std::span<double>> rows);
  Status process_batch_seq(std::vector<std::vector<double>>& rows);
  Status process_frame(std::span<const double> frame, std::span<double> out);
  // Zero phase, channels in parallel; leaves every state zero.
  Status filtfilt_batch(std::span<const std::span<double>> rows);
  Status filtfilt_batch(std::vector<std::vector<double>>& rows);
  static void filtfilt_channel(ChannelState& state, std::span<const BiquadCoeffs> coeffs, std::span<double> row);
  void reset();

  std::vector<ChannelState> states;
  std::shared_ptr<const std::vector<BiquadCoeffs>> coeffs;
  FilterType filter_type;
};

}  // namespace tavrin::filter
