/*
 * Generates the same rhythms with and without a mains tone, so a test can compare a filter's
 * output with known data, and provides the measures for it: power at one frequency and correlation
 * of two rows. Rows lie end to end, so channel c starts at c * n_times.
 */
#pragma once
// Synthetic multichannel EEG with mains interference for the line-noise tests.

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "tavrin/rng/mt19937.hpp"

namespace clean_test {

struct LineSignal {
  std::vector<double> clean, noisy;  // n_ch × n_times row-major
  std::size_t n_ch, n_times;
};

// Independent slow "brain" rhythms per channel plus one spatial mains source (fundamental and harmonic).
inline LineSignal make_line_signal(std::size_t n_ch, std::size_t n_times, double srate, double fline,
                                   double line_amp = 10.0, std::uint32_t seed = 7) {
  // One generator serves the channels in turn and is also drawn once per sample. A fixed seed
  // repeats the signal, but changing n_times changes the rhythms from channel 1 onwards.
  tavrin::rng::Mt19937 g(seed);
  LineSignal s{std::vector<double>(n_ch * n_times), std::vector<double>(n_ch * n_times), n_ch, n_times};
  for (std::size_t c = 0; c < n_ch; ++c) {
    const double f1 = 4.0 + 8.0 * g.next_f64(), f2 = 15.0 + 10.0 * g.next_f64(), ph = 6.0 * g.next_f64();
    const double gain = 0.5 + g.next_f64();
    for (std::size_t t = 0; t < n_times; ++t) {
      const double tt = static_cast<double>(t) / srate;
      const double brain =
          std::sin(2 * M_PI * f1 * tt + ph) + 0.5 * std::sin(2 * M_PI * f2 * tt) + 0.3 * (g.next_f64() - 0.5);
      // The waveform has the same phase in every channel and only gain differs, so the
      // interference has rank one across channels.
      const double line =
          line_amp * gain * (std::sin(2 * M_PI * fline * tt + 0.3) + 0.2 * std::sin(4 * M_PI * fline * tt));
      s.clean[c * n_times + t] = brain;
      s.noisy[c * n_times + t] = brain + line;
    }
  }
  return s;
}

// Power of one row at frequency f (DFT of the whole row).
inline double tone_power(const double* x, std::size_t n, double srate, double f) {
  std::complex<double> acc = 0.0;
  for (std::size_t t = 0; t < n; ++t) acc += x[t] * std::polar(1.0, -2 * M_PI * f * static_cast<double>(t) / srate);
  // Dividing by n squared makes the result independent of length: a sine of amplitude A over whole
  // cycles gives A * A / 4, so amplitude 10 gives 25.
  return std::norm(acc) / static_cast<double>(n * n);
}

inline double mean_line_power(const std::vector<double>& x, std::size_t n_ch, double srate, double f) {
  const std::size_t n = x.size() / n_ch;
  double p = 0.0;
  for (std::size_t c = 0; c < n_ch; ++c) p += tone_power(x.data() + c * n, n, srate, f);
  return p / static_cast<double>(n_ch);
}

inline double correlation(const double* a, const double* b, std::size_t n) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i)
    sab += (a[i] - ma) * (b[i] - mb), saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb);
  // A row with zero variance makes this 0 / 0, which is NaN.
  return sab / std::sqrt(saa * sbb);
}

}  // namespace clean_test
