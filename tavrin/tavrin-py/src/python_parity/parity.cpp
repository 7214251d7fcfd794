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
          "Parameters\n----------\nfreqs : ndarray\n    1D bin frequencies in Hz.\n"
          "psd : ndarray\n    1D power density (units**2/Hz), as long as freqs.\n"
          "fmin, fmax : float\n    Band edges in Hz.\n\n"
          "Returns\n-------\nfloat\n    The band amplitude (units of the signal); 0.0 when fewer than two bins lie in\n"
          "    the band.\n\n"
          "Raises\n------\nValueError\n    When freqs and psd differ in length, or fmin > fmax (or either is NaN).") {
  const ArrayArg& fa = a.array("freqs");
  const ArrayArg& pa = a.array("psd");
  double fmin = a.f64("fmin"), fmax = a.f64("fmax");
  Vec f = extract_vector_1d(fa);
  Vec p = extract_vector_1d(pa);
  // Checked here so that the message can name both arguments, before the band edges are looked at.
  require_same_length("freqs", f.n, "psd", p.n);
  require_band(fmin, fmax);
  // For freqs 0, 1, 2, 3 with a psd of 4 throughout and the band 1 to 3, three bins count: the
  // integral is 4 + 4 = 8 and the result sqrt(8), about 2.83. A band that catches one bin has no
  // interval to integrate and gives 0.
  return py_float(nogil([&] { return spectral::bandpower_from_psd(span_of(f), span_of(p), fmin, fmax); }));
}

TAVRIN_FN(trapz,
          "trapz(y, x)\n--\n\n"
          "Trapezoid integral of y over the sample points x, as numpy.trapz(y, x).\n\n"
          "Parameters\n----------\ny : ndarray\n    1D values.\nx : ndarray\n    1D sample points, as long as y "
          "(required: no dx).\n\n"
          "Returns\n-------\nfloat\n    The integral; 0.0 for fewer than two samples.\n\n"
          "Raises\n------\nValueError\n    When y and x differ in length (numpy.trapz cannot pair them either).") {
  // y comes before x, as in NumPy's trapz but the reverse of polyfit below. Swapped arrays of
  // equal length would pass the check and give a different integral.
  const ArrayArg& ya = a.array("y");
  const ArrayArg& xa = a.array("x");
  Vec y = extract_vector_1d(ya);
  Vec x = extract_vector_1d(xa);
  require_same_length("y", y.n, "x", x.n);
  // Spacing may be uneven: y = 1, 2, 4 at x = 0, 1, 3 gives 1 * 1.5 + 2 * 3 = 7.5.
  return py_float(nogil([&] { return spectral::trapz(span_of(y), span_of(x)); }));
}

}  // namespace

#include <tavrin/poly/poly.hpp>
#include <tavrin/wavelet/wavelet.hpp>

#include <algorithm>
#include <cmath>

namespace {

using namespace tavrin_py::lib::frame;

TAVRIN_FN(
    polyfit,
    "polyfit(x, y, order)\n--\n\n"
    "Least-squares polynomial fit of y(x) of degree order, with NumPy's default rcond\n"
    "(len(x) * machine epsilon).\n\n"
    "Unlike numpy.polyfit, the coefficients are in ascending order: c[0] + c[1]*x + ...\n"
    "(numpy.polynomial.polynomial.polyfit's order; reverse for numpy.polyval). Feed them to\n"
    "this module's polyval.\n\n"
    "Parameters\n----------\nx : ndarray\n    1D sample points.\ny : ndarray\n    1D values, as long as x.\n"
    "order : int\n    Polynomial degree, >= 0.\n\n"
    "Returns\n-------\nndarray\n    order + 1 coefficients, ascending (order len(x) - 1 interpolates the points).\n\n"
    "Raises\n------\nValueError\n    When x and y differ in length; \"polyfit failed\" when no fit is possible,\n"
    "    followed by the reason where it is the arguments': fewer points than coefficients\n"
    "    (order >= len(x); numpy.polyfit would return one of many fits with a warning), NaN or inf.") {
  const ArrayArg& xa = a.array("x");
  const ArrayArg& ya = a.array("y");
  // The full unsigned 64-bit range can arrive here. For the largest value order + 1 would wrap to
  // 0, which is why the message below spells out 2^64 for that case. An empty x is refused for
  // every order, since even order 0 needs one point.
  std::uint64_t order = a.count("order");
  Vec x = extract_vector_1d(xa);
  Vec y = extract_vector_1d(ya);
  require_same_length("x", x.n, "y", y.n);
  // order + 1 coefficients need as many points; NumPy would return one of many fits with a warning.
  if (order >= x.n)
    raise_value("polyfit failed: order " + std::to_string(order) + " needs at least " +
                (order == UINT64_MAX ? std::string("2^64") : std::to_string(order + 1)) + " points, x has " +
                std::to_string(x.n));
  // 2^-52 is the spacing of doubles at 1.0, so 1000 points give a cutoff of about 2.2e-13. It
  // grows with the number of points and does not depend on the order.
  const double rcond = static_cast<double>(x.n) * std::ldexp(1.0, -52);
  // The fit holds a len(x) x (order + 1) design matrix and its decomposition.
  const std::string what = "order = " + std::to_string(order) + " with " + std::to_string(x.n) + " points";
  // By now order + 1 is at most len(x), so the size estimate and the fit work with a matrix at
  // least as tall as it is wide.
  if (order < x.n) require_memory(what, tavrin::poly::polyfit_bytes(x.n, order));
  auto c = asking([&] { return "the fit of " + what; },
                  [&] { return nogil([&] { return tavrin::poly::polyfit(span_of(x), span_of(y), order, rcond); }); });
  // The reason is sought only after a failure, so a successful fit does not pay for a scan of both
  // arrays.
  if (!c) {
    const auto finite = [](const Vec& v) {
      return std::all_of(v.data, v.data + v.n, [](double e) { return std::isfinite(e); });
    };
    // Non-finite input is the one cause told apart here; a failure with finite data gets the bare
    // message.
    if (!finite(x) || !finite(y)) raise_value("polyfit failed: x and y must be finite (NaN or inf given)");
    raise_value("polyfit failed");
  }
  // Reached only with a value in c, because raise_value leaves the function in both failure cases
  // above. The coefficients are moved out, not copied.
  return to_array_1d(std::move(*c));
}

TAVRIN_FN(polyval,
          "polyval(coeffs, x)\n--\n\n"
          "Evaluates the polynomial at every element of x (Horner's scheme).\n\n"
          "Unlike numpy.polyval, coeffs are in ascending order, as polyfit returns them:\n"
          "polyval([1, 2, 3], [2]) is 1 + 2*2 + 3*2**2 = 17.\n\n"
          "Parameters\n----------\ncoeffs : ndarray\n    1D coefficients, ascending.\nx : ndarray\n    1D points.\n\n"
          "Returns\n-------\nndarray\n    A 1D array like x.") {
  const ArrayArg& ca = a.array("coeffs");
  const ArrayArg& xa = a.array("x");
  // coeffs and x are independent, so no length check ties them together as in the functions above.
  Vec c = extract_vector_1d(ca);
  Vec x = extract_vector_1d(xa);
  // Horner's scheme starts from the highest power, the last element here. For coefficients 1, 2, 3
  // at x = 2 it goes 3, then 3 * 2 + 2 = 8, then 8 * 2 + 1 = 17.
  return to_array_1d(nogil([&] { return tavrin::poly::polyval(span_of(c), span_of(x)); }));
}

TAVRIN_FN(dwt_max_level,
          "dwt_max_level(data_len, wavelet=\"db3\")\n--\n\n"
          "Deepest useful decomposition level, as pywt.dwt_max_level(data_len, wavelet): with L the\n"
          "wavelet's filter length, floor(log2(data_len / (L - 1))), and 0 when data_len < L - 1.\n\n"
          "Parameters\n----------\ndata_len : int\n    Sample count, >= 0.\n"
          "wavelet : str\n    Any PyWavelets discrete wavelet name (case-insensitive).\n\n"
          "Returns\n-------\nint\n    The level.") {
  std::int64_t len = a.integer("data_len");
  std::string name = a.str("wavelet");
  // The sign is tested before the wavelet is looked up, so a call with both arguments wrong
  // reports data_len.
  std::uint64_t n = require_non_negative("data_len", len);
  auto w = unwrap(tavrin::wavelet::Wavelet::from_name(name));
  // db3 has a filter length of 6, so 128 samples give 128 / 5 = 25.6 and level 4, as 2^4 = 16 fits
  // and 2^5 = 32 does not. With 4 samples, fewer than 5, the level is 0.
  return py_int(tavrin::wavelet::dwt_max_level(n, w));
}

}  // namespace
