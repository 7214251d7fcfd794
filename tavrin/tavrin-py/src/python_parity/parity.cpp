// Functions that mirror NumPy and PyWavelets conventions exactly: numpy.trapz, band integration,
// polynomial fitting and the wavelet decomposition depth.
#include "lib/frame.hpp"

#include <tavrin/dsp/spectral.hpp>

namespace {

using namespace tavrin_py;
namespace spectral = tavrin::dsp::spectral;

std::span<const double> span_of(const Vec& v) { return {v.data, v.n}; }

TAVRIN_FN(bandpower_from_psd, "bandpower_from_psd(freqs, psd, fmin, fmax)\n--\n\n") {
    const ArrayArg& fa = a.array(0);
    const ArrayArg& pa = a.array(1);
    double fmin = a.f64(2), fmax = a.f64(3);
    Vec f = extract_vector_1d(fa);
    Vec p = extract_vector_1d(pa);
    return py_float(nogil([&] { return spectral::bandpower_from_psd(span_of(f), span_of(p), fmin, fmax); }));
}

TAVRIN_FN(trapz, "trapz(y, x)\n--\n\n") {
    const ArrayArg& ya = a.array(0);
    const ArrayArg& xa = a.array(1);
    Vec y = extract_vector_1d(ya);
    Vec x = extract_vector_1d(xa);
    return py_float(nogil([&] { return spectral::trapz(span_of(y), span_of(x)); }));
}

}  // namespace
