#pragma once
// Small numerics that follow NumPy/SciPy conventions exactly and need no library state.
#include <cstddef>

namespace tavrin_py::parity {

// numpy.trapz(y, x); 0 for fewer than two samples or lengths that differ.
double trapz(const double* y, std::size_t ny, const double* x, std::size_t nx);

// sqrt of the trapezoid integral of psd over the bins with fmin <= f <= fmax; 0 without two bins.
double band_power(const double* freqs, std::size_t nf, const double* psd, std::size_t np, double fmin, double fmax);

}  // namespace tavrin_py::parity
