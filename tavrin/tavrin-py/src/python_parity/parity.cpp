// Functions that mirror NumPy and PyWavelets conventions exactly: numpy.trapz, band integration,
// polynomial fitting and the wavelet decomposition depth.
#include "lib/frame.hpp"

#include <tavrin/dsp/spectral.hpp>

namespace {

using namespace tavrin_py::lib::frame;
namespace spectral = tavrin::dsp::spectral;

TAVRIN_FN(bandpower_from_psd,
          "bandpower_from_psd(freqs, psd, fmin, fmax)\n--\n\n"
          "Band amplitude of a given spectrum: the square root of the trapezoid integral of psd over\n"
          "the bins with fmin <= freqs <= fmax (both edges included), as bandpower does it.\n\n"
          "freqs and psd are 1D arrays of the same length (freqs in Hz, psd in units**2/Hz).\n"
          "Returns a float: 0.0 when the lengths differ or fewer than two bins lie in the band.") {
  const ArrayArg& fa = a.array("freqs");
  const ArrayArg& pa = a.array("psd");
  double fmin = a.f64("fmin"), fmax = a.f64("fmax");
  Vec f = extract_vector_1d(fa);
  Vec p = extract_vector_1d(pa);
  return py_float(nogil([&] { return spectral::bandpower_from_psd(span_of(f), span_of(p), fmin, fmax); }));
}

TAVRIN_FN(trapz,
          "trapz(y, x)\n--\n\n"
          "Trapezoid integral of y over the sample points x, as numpy.trapz(y, x).\n\n"
          "y and x are 1D arrays; x is required (no dx). Returns a float: 0.0 (no error) when the\n"
          "lengths differ or fewer than two samples are given.") {
  const ArrayArg& ya = a.array("y");
  const ArrayArg& xa = a.array("x");
  Vec y = extract_vector_1d(ya);
  Vec x = extract_vector_1d(xa);
  return py_float(nogil([&] { return spectral::trapz(span_of(y), span_of(x)); }));
}

}  // namespace

#include <tavrin/poly/poly.hpp>
#include <tavrin/wavelet/wavelet.hpp>

#include <cmath>

namespace {

using namespace tavrin_py::lib::frame;

TAVRIN_FN(polyfit,
          "polyfit(x, y, order)\n--\n\n"
          "Least-squares polynomial fit of y(x) of degree order, with NumPy's default rcond\n"
          "(len(x) * machine epsilon).\n\n"
          "Unlike numpy.polyfit, the coefficients are in ascending order: c[0] + c[1]*x + ...\n"
          "(numpy.polynomial.polynomial.polyfit's order; reverse for numpy.polyval). Feed them to\n"
          "this module's polyval.\n\n"
          "x and y are 1D arrays. Returns order + 1 coefficients; ValueError \"polyfit failed\" when no\n"
          "fit is possible (for example fewer points than coefficients).") {
  const ArrayArg& xa = a.array("x");
  const ArrayArg& ya = a.array("y");
  std::uint64_t order = a.count("order");
  Vec x = extract_vector_1d(xa);
  Vec y = extract_vector_1d(ya);
  const double rcond = static_cast<double>(x.n) * std::ldexp(1.0, -52);
  auto c = nogil([&] { return tavrin::poly::polyfit(span_of(x), span_of(y), order, rcond); });
  if (!c) raise_value("polyfit failed");
  return to_array_1d(std::move(*c));
}

TAVRIN_FN(polyval,
          "polyval(coeffs, x)\n--\n\n"
          "Evaluates the polynomial at every element of x (Horner's scheme).\n\n"
          "Unlike numpy.polyval, coeffs are in ascending order, as polyfit returns them:\n"
          "polyval([1, 2, 3], [2]) is 1 + 2*2 + 3*2**2 = 17. Returns a 1D array like x.") {
  const ArrayArg& ca = a.array("coeffs");
  const ArrayArg& xa = a.array("x");
  Vec c = extract_vector_1d(ca);
  Vec x = extract_vector_1d(xa);
  return to_array_1d(nogil([&] { return tavrin::poly::polyval(span_of(c), span_of(x)); }));
}

TAVRIN_FN(dwt_max_level,
          "dwt_max_level(data_len, wavelet=\"db3\")\n--\n\n"
          "Deepest useful decomposition level, as pywt.dwt_max_level(data_len, wavelet): with L the\n"
          "wavelet's filter length, floor(log2(data_len / (L - 1))), and 0 when data_len < L - 1.\n\n"
          "data_len is a sample count >= 0; wavelet any PyWavelets discrete wavelet name\n"
          "(case-insensitive). Returns an int.") {
  std::int64_t len = a.integer("data_len");
  std::string name = a.str("wavelet");
  std::uint64_t n = require_non_negative("data_len", len);
  auto w = unwrap(tavrin::wavelet::Wavelet::from_name(name));
  return py_int(tavrin::wavelet::dwt_max_level(n, w));
}

}  // namespace
