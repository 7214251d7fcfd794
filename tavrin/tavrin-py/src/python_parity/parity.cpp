#include "python_parity/parity.hpp"

#include "lib/frame.hpp"

#include <cmath>

namespace tavrin_py::parity {

double trapz(const double* y, std::size_t ny, const double* x, std::size_t nx) {
    if (ny < 2 || nx != ny) return 0.0;
    double s = 0.0;
    for (std::size_t i = 1; i < ny; ++i) s += (x[i] - x[i - 1]) * (y[i - 1] + y[i]) / 2.0;
    return s;
}

double band_power(const double* freqs, std::size_t nf, const double* psd, std::size_t np, double fmin, double fmax) {
    if (nf < 2 || nf != np) return 0.0;
    double s = 0.0;
    bool have_prev = false;
    double pf = 0.0, pp = 0.0;
    for (std::size_t i = 0; i < nf; ++i) {
        if (!(freqs[i] >= fmin && freqs[i] <= fmax)) continue;
        if (have_prev) s += (freqs[i] - pf) * (pp + psd[i]) / 2.0;
        pf = freqs[i];
        pp = psd[i];
        have_prev = true;
    }
    return std::sqrt(s);
}

}  // namespace tavrin_py::parity

namespace {

using namespace tavrin_py;

TAVRIN_FN(bandpower_from_psd, "bandpower_from_psd(freqs, psd, fmin, fmax)\n--\n\n") {
    Vec f = extract_vector_1d(a.array(0));
    Vec p = extract_vector_1d(a.array(1));
    double fmin = a.f64(2), fmax = a.f64(3);
    double r = nogil([&] { return parity::band_power(f.data, f.n, p.data, p.n, fmin, fmax); });
    return py_float(r);
}

TAVRIN_FN(trapz, "trapz(y, x)\n--\n\n") {
    Vec y = extract_vector_1d(a.array(0));
    Vec x = extract_vector_1d(a.array(1));
    double r = nogil([&] { return parity::trapz(y.data, y.n, x.data, x.n); });
    return py_float(r);
}

}  // namespace
