// Functions that mirror NumPy and PyWavelets conventions exactly: numpy.trapz, band integration,
// polynomial fitting and the wavelet decomposition depth.
#include "lib/frame.hpp"

#include <tavrin/dsp/spectral.hpp>

namespace {

using namespace tavrin_py::lib::frame;
namespace spectral = tavrin::dsp::spectral;

TAVRIN_FN(bandpower_from_psd, "bandpower_from_psd(freqs, psd, fmin, fmax)\n--\n\n") {
  const ArrayArg& fa = a.array("freqs");
  const ArrayArg& pa = a.array("psd");
  double fmin = a.f64("fmin"), fmax = a.f64("fmax");
  Vec f = extract_vector_1d(fa);
  Vec p = extract_vector_1d(pa);
  return py_float(nogil([&] { return spectral::bandpower_from_psd(span_of(f), span_of(p), fmin, fmax); }));
}

TAVRIN_FN(trapz, "trapz(y, x)\n--\n\n") {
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

TAVRIN_FN(polyfit, "polyfit(x, y, order)\n--\n\n") {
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

TAVRIN_FN(polyval, "polyval(coeffs, x)\n--\n\n") {
  const ArrayArg& ca = a.array("coeffs");
  const ArrayArg& xa = a.array("x");
  Vec c = extract_vector_1d(ca);
  Vec x = extract_vector_1d(xa);
  return to_array_1d(nogil([&] { return tavrin::poly::polyval(span_of(c), span_of(x)); }));
}

TAVRIN_FN(dwt_max_level, "dwt_max_level(data_len, wavelet=\"db3\")\n--\n\n") {
  std::int64_t len = a.integer("data_len");
  std::string name = a.str("wavelet");
  std::uint64_t n = require_non_negative("data_len", len);
  auto w = unwrap(tavrin::wavelet::Wavelet::from_name(name));
  return py_int(tavrin::wavelet::dwt_max_level(n, w));
}

}  // namespace
