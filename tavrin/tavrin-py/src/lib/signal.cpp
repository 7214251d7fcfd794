// Signal, spectral and filter function bindings.
#include "lib/frame.hpp"

#include <tavrin/dsp/filters.hpp>
#include <tavrin/dsp/fir.hpp>
#include <tavrin/dsp/spectral.hpp>
#include <tavrin/util/num.hpp>

#include <cmath>

namespace {

using namespace tavrin_py::lib::frame;
namespace filters = tavrin::dsp::filters;
namespace fir = tavrin::dsp::fir;
namespace spectral = tavrin::dsp::spectral;

using ChannelFn = tavrin::Result<std::vector<double>> (*)(std::span<const double>, std::size_t, double);

// Common body of ema, ewmd and ewms, which differ only in the library function they pass in. That
// function must have the ChannelFn shape: flat samples, row count, then the smoothing factor.
PyObject* exp_filter(Args& a, ChannelFn fn) {
  const ArrayArg& xa = a.array("x");
  double alpha = a.f64("alpha");
  Channels x = extract_channels(xa);
  // The span carries no shape, so the row count travels with it. The nogil lambda works on C++
  // values alone, and the Python result is built by same_shape after it has returned. Alpha is
  // handed on as given, and a refusal by fn comes back in its Result.
  return same_shape(nogil([&] { return fn(span_of(x), x.rows, alpha); }), x);
}

// The parts are joined by literal concatenation, so both arguments must be string literals, not
// pointers. With "ema" the text starts "ema(x, alpha)" followed by a "--" line, the form from
// which CPython takes a builtin's signature, so that start must stay intact.
#define EXP_DOC(name, what)                                                                      \
  name "(x, alpha)\n--\n\nExponential moving " what                                              \
       ".\n\n"                                                                                   \
       "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n" \
       "alpha : float\n    Smoothing factor in (0, 1].\n\nReturns\n-------\nndarray\n    Same shape as x."

TAVRIN_FN(ema, EXP_DOC("ema", "average")) { return exp_filter(a, filters::ema_channels); }
TAVRIN_FN(ewmd, EXP_DOC("ewmd", "demean")) { return exp_filter(a, filters::ewmd_channels); }
TAVRIN_FN(ewms, EXP_DOC("ewms", "standardize")) { return exp_filter(a, filters::ewms_channels); }

TAVRIN_FN(highpass_filtfilt,
          "highpass_filtfilt(x, cutoff, fs)\n--\n\n"
          "Zero-phase (forward-backward) second-order Butterworth high-pass.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "cutoff : float\n    Cutoff frequency in Hz.\nfs : float\n    Sampling rate in Hz.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  double cutoff = a.f64("cutoff"), fs = a.f64("fs");
  Channels x = extract_channels(xa);
  // x and the two numbers are captured by reference, which holds because nogil returns before this
  // function does. The same x then tells same_shape which layout to give the filtered samples.
  return same_shape(nogil([&] { return filters::highpass_filtfilt(span_of(x), x.rows, cutoff, fs); }), x);
}

TAVRIN_FN(notch_filtfilt,
          "notch_filtfilt(x, f0, fs, q=30.0)\n--\n\n"
          "Zero-phase (forward-backward) biquad notch filter.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "f0 : float\n    Notch frequency in Hz.\nfs : float\n    Sampling rate in Hz.\n"
          "q : float\n    Quality factor (default 30.0).\n\nReturns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  double f0 = a.f64("f0"), fs = a.f64("fs"), q = a.f64("q");
  Channels x = extract_channels(xa);
  // An infinite rate would design a notch at 0 Hz and pass every check.
  if (std::isinf(fs) && fs > 0) raise_lib(tavrin::TavrinError::invalid_sampling_rate(fs));
  // The test above stops positive infinity alone. Any other fs, including NaN, zero and negative
  // values, goes on to the filter together with f0 and q, and its Result carries the answer to
  // same_shape.
  return same_shape(nogil([&] { return filters::notch_filtfilt(span_of(x), x.rows, f0, fs, q); }), x);
}

// Turns the two vectors of a spectrum into a (freqs, power) tuple, moving them so that the
// caller's pair is left empty-handed. It takes a plain pair and not a Result, so its callers have
// to refuse bad arguments before they compute.
PyObject* spectrum_pair(std::pair<std::vector<double>, std::vector<double>>&& fp) {
  // Each array is held by a Ref until both exist, so a failure while making the second does not
  // leak the first. The release calls then give both up to the tuple.
  Ref f(to_array_1d(std::move(fp.first)));
  Ref p(to_array_1d(std::move(fp.second)));
  return py_tuple({f.release(), p.release()});
}

TAVRIN_FN(welch,
          "welch(x, fs, nperseg)\n--\n\n"
          "Welch power spectral density of one signal, as scipy.signal.welch(x, fs, nperseg=nperseg)\n"
          "with its defaults: periodic Hann window, noverlap = nperseg // 2, constant detrend,\n"
          "one-sided density scaling (units**2/Hz), segments averaged by the mean.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D float64 signal (shape (n, 1) or (1, n) also accepted).\n"
          "fs : float\n    Sampling rate in Hz, positive and finite.\nnperseg : int\n"
          "    Segment length in samples; required here. Clamped to len(x); 0 gives two empty arrays.\n\n"
          "Returns\n-------\n(freqs, psd) : tuple of ndarray\n    n // 2 + 1 values each, n = min(nperseg, len(x)); "
          "freqs in Hz.") {
  const ArrayArg& xa = a.array("x");
  double fs = a.f64("fs");
  // Read as an unsigned count, so 0 is let through here and ends in two empty arrays, whereas
  // welch_config below insists on a positive length.
  std::uint64_t nperseg = a.count("nperseg");
  Vec x = extract_vector_1d(xa);
  // A rate that is not positive and finite gives negative, infinite or NaN frequencies and power.
  if (!tavrin::util::valid_rate(fs)) raise_lib(tavrin::TavrinError::invalid_sampling_rate(fs));
  // Just the segment length is set. Overlap, detrend and scaling stay at the defaults of
  // WelchConfig, so changing those defaults would change what welch returns and break the SciPy
  // match its docstring promises.
  spectral::WelchConfig cfg;
  cfg.nperseg = nperseg;
  return spectrum_pair(nogil([&] { return spectral::welch_config(span_of(x), fs, cfg); }));
}

TAVRIN_FN(welch_config,
          "welch_config(x, fs, nperseg, noverlap=None, detrend=\"constant\", scaling=\"density\")\n--\n\n"
          "welch with scipy.signal.welch's overlap, detrend and scaling settings (periodic Hann\n"
          "window, one-sided, mean of the segments).\n\n"
          "Parameters\n----------\nx : ndarray\n    Non-empty 1D float64 signal.\nfs : float\n"
          "    Sampling rate in Hz, positive and finite.\nnperseg : int\n    Segment length in samples, > 0; clamped "
          "to len(x).\n"
          "noverlap : int, optional\n    Samples shared by consecutive segments, 0 <= noverlap < nperseg; None\n"
          "    means half the (clamped) segment length.\ndetrend : str\n"
          "    \"constant\" (mean), \"linear\" or \"none\" (SciPy's False); case-insensitive.\n"
          "scaling : str\n    \"density\" (units**2/Hz) or \"spectrum\" (units**2); case-insensitive.\n\n"
          "Returns\n-------\n(freqs, psd) : tuple of ndarray\n    n // 2 + 1 values each, n the clamped nperseg.") {
  const ArrayArg& xa = a.array("x");
  double fs = a.f64("fs");
  // Read as signed, so that a negative length gets as far as require_positive, which is given the
  // argument's name. The same holds for noverlap and require_non_negative.
  std::int64_t nperseg = a.integer("nperseg");
  std::optional<std::int64_t> noverlap = a.opt_integer("noverlap");
  std::string detrend = a.str("detrend");
  std::string scaling = a.str("scaling");
  // Raises a ValueError with its own text, where welch raises the library's sampling rate error
  // for the same condition. The check must come before the call, since the spectrum is returned
  // without a Result.
  if (!tavrin::util::valid_rate(fs)) raise_value("fs must be a positive finite number");
  spectral::WelchConfig cfg;
  cfg.nperseg = require_positive("nperseg", nperseg);
  // When the caller passes None the field is left untouched. Half the segment length cannot be
  // filled in here, because the segment may still be clamped to the length of x.
  if (noverlap) {
    cfg.noverlap = require_non_negative("noverlap", *noverlap);
    // Both values are compared as given. An overlap equal to the segment length would leave a step
    // of zero, for example 256 - 256 = 0, and consecutive segments would never advance; 255 is the
    // largest overlap accepted for 256.
    if (*noverlap >= nperseg) raise_value("noverlap must be less than nperseg");
  }
  // Converted after the numeric checks, so a bad rate, length or overlap is reported before the
  // samples are looked at. The name is passed along for the error text.
  Vec x = extract_named_vector_1d("x", xa);
  // Lowercased first, so "Linear" and "LINEAR" both match. A word that matches none of the
  // branches raises, so a typing error cannot quietly run with the default detrend.
  detrend = ascii_lower(detrend);
  if (detrend == "constant")
    cfg.detrend = spectral::WelchDetrend::Constant;
  else if (detrend == "linear")
    cfg.detrend = spectral::WelchDetrend::Linear;
  else if (detrend == "none")
    cfg.detrend = spectral::WelchDetrend::None;
  else
    raise_value("detrend must be 'constant', 'linear', or 'none'");
  // Same scheme as detrend: an unknown word is refused instead of falling back to density, which
  // would return numbers in the wrong units.
  scaling = ascii_lower(scaling);
  if (scaling == "density")
    cfg.scaling = spectral::WelchScaling::Density;
  else if (scaling == "spectrum")
    cfg.scaling = spectral::WelchScaling::Spectrum;
  else
    raise_value("scaling must be 'density' or 'spectrum'");
  return spectrum_pair(nogil([&] { return spectral::welch_config(span_of(x), fs, cfg); }));
}

TAVRIN_FN(
    bandpower,
    "bandpower(x, fs=250.0, fmin=1.0, fmax=40.0)\n--\n\n"
    "Simple band power from a Welch spectrum and integration.\n\n"
    "Parameters\n----------\nx : ndarray\n    1D float64 signal.\nfs : float\n    Sampling rate in Hz.\n"
    "fmin, fmax : float\n    Band edges in Hz.\n\nReturns\n-------\nfloat\n"
    "    Square root of the integrated power density over [fmin, fmax]: an amplitude in\n"
    "    units of x, not a power. 0.0 for empty x or fewer than two bins in the band. The Welch\n"
    "    segment is 2 * fs samples (at most len(x)).\n\n"
    "Raises\n------\nValueError\n    For fs not positive and finite (as welch), or fmin > fmax (or either NaN).") {
  const ArrayArg& xa = a.array("x");
  double fs = a.f64("fs"), fmin = a.f64("fmin"), fmax = a.f64("fmax");
  Vec x = extract_vector_1d(xa);
  if (!tavrin::util::valid_rate(fs)) raise_lib(tavrin::TavrinError::invalid_sampling_rate(fs));
  // Comes after the rate check, so when both the rate and the band are wrong it is the rate that
  // gets reported. Both checks have to precede the call, because bandpower returns a bare number
  // with no room for an error.
  require_band(fmin, fmax);
  return py_float(nogil([&] { return spectral::bandpower(span_of(x), fs, fmin, fmax); }));
}

TAVRIN_FN(dpss,
          "dpss(n, half_nbw, kmax)\n--\n\n"
          "Discrete prolate spheroidal (Slepian) tapers, most concentrated first.\n\n"
          "Unlike scipy.signal.windows.dpss(n, NW, Kmax), whose default is symmetric, these are the\n"
          "periodic tapers (SciPy's sym=False): each is computed n + 1 samples long, normalised to unit\n"
          "energy there, and its last sample dropped.\n\n"
          "Parameters\n----------\nn : int\n    Taper length in samples, > 0.\nhalf_nbw : float\n"
          "    Time-half-bandwidth product NW, positive and finite.\nkmax : int\n"
          "    Number of tapers, > 0 and at most n (as SciPy requires; any kmax for n = 1).\n\n"
          "Returns\n-------\nndarray\n    (kmax, n), one taper per row; for n = 1, kmax tapers [1.0].") {
  // Both integers are read as signed and checked after all three arguments are in, so a negative
  // value is refused by name instead of turning into a huge unsigned count.
  std::int64_t n_arg = a.integer("n");
  double half_nbw = a.f64("half_nbw");
  std::int64_t kmax_arg = a.integer("kmax");
  std::uint64_t n = require_positive("n", n_arg);
  // The memory estimates below convert to double before multiplying, so a product too big for 64
  // bits cannot wrap round to a small one. For n = 1000 and kmax = 4 the request is (4 + 10) *
  // 1001 * 8 = 112112 bytes.
  std::uint64_t kmax = require_positive("kmax", kmax_arg);
  // valid_rate serves here as a plain test for a positive finite number; half_nbw is not a
  // sampling rate.
  if (!tavrin::util::valid_rate(half_nbw)) raise_value("half_nbw must be a positive finite number");
  // SciPy's rule: no more tapers than samples (a length-1 taper is [1.0] whatever kmax is).
  if (n > 1 && kmax > n)
    raise_value("kmax " + std::to_string(kmax) + " must be <= n " + std::to_string(n) +
                ": there are at most n tapers of n samples");
  // The tapers are computed at full size, with about ten working rows of n + 1 samples beside them;
  // for n = 1 each of the kmax tapers is a vector of its own.
  if (n == 1)
    require_memory("kmax = " + std::to_string(kmax), static_cast<double>(kmax) * 64.0);
  else
    require_memory("n = " + std::to_string(n),
                   (static_cast<double>(kmax) + 10.0) * static_cast<double>(n + 1) * sizeof(double));
  // The description is a lambda, so its text costs nothing unless asking calls it. The inner
  // lambda does the work under nogil and returns the tapers directly, without a Result, which is
  // why the arguments were checked first.
  auto tapers = asking([&] { return "tapers of n = " + samples_text(static_cast<double>(n)); },
                       [&] { return nogil([&] { return spectral::dpss(n, half_nbw, kmax); }); });
  // The row test keeps tapers[0] from being read when there are none. The width is taken from the
  // first taper, so the tapers must all have the same length for the flat buffer to match rows *
  // cols.
  std::size_t rows = tapers.size(), cols = rows ? tapers[0].size() : 0;
  std::vector<double> flat;
  flat.reserve(rows * cols);
  // Appended taper after taper, which gives the row by row layout that to_array_2d is told about
  // and keeps the library's order. The reserve above avoids regrowing the buffer on the way.
  for (auto& t : tapers) flat.insert(flat.end(), t.begin(), t.end());
  return to_array_2d(std::move(flat), rows, cols);
}

// Shared by design_fir and fir_filter, so the same arguments describe the same filter in both.
// Edges and bandwidths that were not given stay empty optionals, and the design decides what their
// absence means.
fir::FirConfig fir_config(const Args& a) {
  fir::FirConfig c;
  c.l_freq = a.opt_f64("l_freq");
  c.h_freq = a.opt_f64("h_freq");
  c.l_trans_bandwidth = a.opt_f64("l_trans_bandwidth");
  c.h_trans_bandwidth = a.opt_f64("h_trans_bandwidth");
  // Assigned only when given. A plain 0 in its place would be a requested length and not a request
  // for the automatic one.
  if (auto n = a.opt_count("filter_length")) c.filter_length = static_cast<std::size_t>(*n);
  return c;
}

// More taps than samples: the filter's edges reach past both ends of the signal, so what comes out
// is mostly its padding (MNE warns "distortion is likely"). An empty signal has nothing to distort.
void require_taps_fit(const char* name, std::size_t n_taps, const Channels& x) {
  // Compares against the samples of one row, not the whole array: 151 taps are refused for a 2 x
  // 100 signal although it holds 200 values. Equal lengths pass, so 101 taps on 101 samples are
  // accepted.
  if (x.cols > 0 && n_taps > x.cols)
    raise_value(std::string(name) + " " + std::to_string(n_taps) + " is longer than the signal (" +
                std::to_string(x.cols) + " samples): the result would be distorted; use fewer taps or a longer signal");
}

TAVRIN_FN(design_fir,
          "design_fir(srate, l_freq=None, h_freq=None, l_trans_bandwidth=None, h_trans_bandwidth=None, "
          "filter_length=None)\n--\n\n"
          "The taps fir_filter would use, matching MNE create_filter with method='fir' and\n"
          "fir_design='firwin'.\n\n"
          "Parameters\n----------\nsrate : float\n    Sampling rate in Hz.\n"
          "l_freq : float, optional\n    High-pass edge in Hz; None or 0 disables the high-pass.\n"
          "h_freq : float, optional\n    Low-pass edge in Hz, below srate / 2; None disables the low-pass.\n"
          "l_trans_bandwidth, h_trans_bandwidth : float, optional\n"
          "    Transition bandwidths in Hz; automatic as in fir_filter.\n"
          "filter_length : int, optional\n    Tap count in samples; automatic as in fir_filter, forced odd.\n\n"
          "Returns\n-------\nndarray\n    Symmetric, odd-length impulse response.") {
  double srate = a.f64("srate");
  fir::FirConfig c = fir_config(a);
  // No signal is involved, so the tap count cannot be compared with one here. Taps that turn out
  // too long for a signal are refused later, when they are passed to apply_fir.
  return to_array_1d(unwrap(fir::design_fir(c, srate)));
}

TAVRIN_FN(fir_filter,
          "fir_filter(x, srate, l_freq=None, h_freq=None, l_trans_bandwidth=None, h_trans_bandwidth=None, "
          "filter_length=None)\n--\n\n"
          "Zero-phase FIR band filter matching MNE filter_data defaults (firwin design, Hamming\n"
          "window, zero phase). OnlineFilter and highpass_filtfilt are IIR Butterworth filters and\n"
          "do not match MNE.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "srate : float\n    Sampling rate in Hz.\n"
          "l_freq : float, optional\n    High-pass edge in Hz; None or 0 disables the high-pass.\n"
          "h_freq : float, optional\n    Low-pass edge in Hz, below srate / 2; None disables the low-pass.\n"
          "l_trans_bandwidth, h_trans_bandwidth : float, optional\n"
          "    Transition bandwidths in Hz; automatic: min(max(0.25 * l_freq, 2), l_freq) and\n"
          "    min(max(0.25 * h_freq, 2), srate / 2 - h_freq).\n"
          "filter_length : int, optional\n"
          "    Tap count in samples; automatic: ceil(3.3 / min(transition) * srate), forced odd. More\n"
          "    taps than x has samples is refused (ValueError naming filter_length).\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  double srate = a.f64("srate");
  fir::FirConfig c = fir_config(a);
  Channels x = extract_channels(xa);
  // The design runs first because an automatic length is known only afterwards. With srate = 250
  // and l_freq = 1 alone, the transition is 1 Hz and ceil(3.3 * 250) gives 825 taps, so an x of
  // 800 samples is refused even though no filter_length was passed.
  auto taps = unwrap(nogil([&] { return fir::design_fir(c, srate); }));
  require_taps_fit("filter_length", taps.size(), x);
  // A second nogil stretch, separate from the design, because the unwrap and the length check
  // between them may raise a Python error.
  return same_shape(nogil([&] { return fir::apply_fir(span_of(x), x.rows, taps); }), x);
}

TAVRIN_FN(apply_fir,
          "apply_fir(x, taps)\n--\n\n"
          "Zero-phase FIR filtering of every row with caller-given taps, the way MNE applies its FIR\n"
          "filters (FFT overlap-add, edges padded by limited reflection, the delay of (len(taps) - 1) / 2\n"
          "removed); more than 3 channels run in parallel.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "taps : ndarray\n    Non-empty 1D array with an odd number of taps (e.g. from design_fir), at most as\n"
          "    many as x has samples.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  const ArrayArg& ta = a.array("taps");
  Channels x = extract_channels(xa);
  // Extracted under its own name, so that an error about this array is not mistaken for one about
  // x.
  Vec taps = extract_named_vector_1d("taps", ta);
  // Uses the same rule as fir_filter but blames taps, the argument this caller can change.
  require_taps_fit("taps", taps.n, x);
  return same_shape(nogil([&] { return fir::apply_fir(span_of(x), x.rows, span_of(taps)); }), x);
}

}  // namespace
