// Line-noise removal, bad-channel detection and interpolation bindings.
#include "lib/frame.hpp"

#include <tavrin/bad_channels.hpp>
#include <tavrin/cleanline.hpp>
#include <tavrin/interpolate.hpp>
#include <tavrin/mne_notch.hpp>
#include <tavrin/util/num.hpp>
#include <tavrin/zapline.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

using namespace tavrin_py::lib::frame;
using tavrin::interpolate::Position;

TAVRIN_FN(
    dss_line,
    "dss_line(x, srate, fline, nremove=4, blocksize=None)\n--\n\n"
    "ZapLine line-noise removal only.\n\n"
    "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
    "srate : float\n    Sampling rate in Hz; srate / fline (the line period in samples) must not exceed\n"
    "    the length of x.\n"
    "fline : float\n    Line frequency in Hz.\n"
    "nremove : int\n    Number of line components to remove: 0 removes one, and a number above the components\n"
    "    there are (at most one per channel) removes them all. With 4 or fewer channels the default\n"
    "    4 therefore removes every component: all that is left is the smooth part, x averaged over one\n"
    "    line period, which keeps little above a few Hz (a 10 Hz tone at 250 Hz and 50 Hz line keeps\n"
    "    0.94 of its amplitude, 20 Hz 0.77, 30 Hz 0.52, 40 Hz 0.24). Pass a smaller nremove to keep\n"
    "    the rest of the signal.\n"
    "blocksize : int, optional\n    Covariance-window length in samples, at least the number of channels;\n"
    "    default int(srate * 10); cut to the length of x.\n\n"
    "Returns\n-------\nndarray\n    Same shape as x: x with the line components projected out (each channel's mean is\n"
    "    removed as well).") {
  // The bindings here share one order: read the arguments, extract the channels, then compute
  // inside nogil. The lambda works on x and plain values only and makes no call on the Python
  // argument objects.
  const ArrayArg& xa = a.array("x");
  double srate = a.f64("srate"), fline = a.f64("fline");
  std::uint64_t nremove = a.count("nremove");
  std::optional<std::uint64_t> blocksize = a.opt_count("blocksize");
  Channels x = extract_channels(xa);
  // The default is ten seconds of samples, 2500 at 250 Hz. It goes through saturating_count
  // because a plain cast of a NaN, negative or huge double to an integer is undefined behaviour.
  std::size_t bs = blocksize ? static_cast<std::size_t>(*blocksize) : tavrin::util::saturating_count(srate * 10.0);
  return same_shape(nogil([&] { return tavrin::zapline::dss_line(span_of(x), x.rows, nremove, bs, srate, fline); }), x);
}

TAVRIN_FN(notch_spectrum_fit,
          "notch_spectrum_fit(x, srate, line_freq, notch_width=0.2)\n--\n\n"
          "CleanLine multitaper spectrum-fit notch only, at line_freq.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "srate : float\n    Sampling rate in Hz.\nline_freq : float\n    Line frequency in Hz, in (0, srate / 2).\n"
          "notch_width : float\n    Width of the fitted band around line_freq, in Hz.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x: x with the fitted line sinusoids subtracted.") {
  const ArrayArg& xa = a.array("x");
  double srate = a.f64("srate"), line_freq = a.f64("line_freq"), width = a.f64("notch_width");
  // The Channels object must stay alive until same_shape has run: the computation reads its
  // samples through span_of(x), and the result takes its shape from it.
  Channels x = extract_channels(xa);
  return same_shape(
      nogil([&] { return tavrin::cleanline::notch_spectrum_fit(span_of(x), x.rows, srate, line_freq, width); }), x);
}

TAVRIN_FN(notch_filter_iir,
          "notch_filter_iir(x, srate, freq, notch_width=None, trans_bandwidth=1.0)\n--\n\n"
          "Match MNE notch_filter with method='iir': a 4th-order Butterworth band-stop from\n"
          "freq - notch_width/2 - trans_bandwidth/2 to freq + notch_width/2 + trans_bandwidth/2, as\n"
          "second-order sections, applied forward and backward with MNE's ringing-based padding.\n"
          "notch_width None uses MNE's freq / 200.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "srate : float\n    Sampling rate in Hz.\nfreq : float\n    Notch centre frequency in Hz, > 0.\n"
          "notch_width : float, optional\n    Stop-band width in Hz, >= 0; None gives freq / 200.\n"
          "trans_bandwidth : float\n    Transition bandwidth in Hz, finite and >= 0, split between both edges.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  double srate = a.f64("srate"), freq = a.f64("freq");
  // An omitted width stays empty and is handed on that way, so the freq / 200 default is applied
  // by the library and not repeated here.
  std::optional<double> width = a.opt_f64("notch_width");
  double trans = a.f64("trans_bandwidth");
  Channels x = extract_channels(xa);
  auto r =
      nogil([&] { return tavrin::mne_notch::notch_filter_iir_block(span_of(x), x.rows, srate, freq, width, trans); });
  // This filter can report an error, unlike the two above, whose results go straight to
  // same_shape. raise_lib has to leave the function, since the next line dereferences r.
  if (!r) raise_lib(r.error());
  // The samples are moved out of r, and the row count, column count and one_d flag of the input
  // decide the shape of the returned array.
  return shape_like_input(std::move(*r), x.rows, x.cols, x.one_d);
}

TAVRIN_FN(remove_line_noise,
          "remove_line_noise(x, srate, line_freq=None, nremove=4, win_size=10.0, notch_width=0.2)\n--\n\n"
          "Line-noise pipeline: ZapLine (with at least 10 channels and srate <= 500) followed by\n"
          "CleanLine (srate <= 500) or the IIR notch (srate > 500, notch_width ignored).\n\n"
          "line_freq None (or not a positive finite number) is estimated from the data; win_size is\n"
          "the ZapLine window in seconds.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "srate : float\n    Sampling rate in Hz.\n"
          "line_freq : float, optional\n    Line frequency in Hz; None estimates 50 or 60 Hz from the data.\n"
          "nremove : int\n    Line components ZapLine removes: 0 removes one, more than there are removes them all.\n"
          "win_size : float\n    ZapLine covariance window in seconds (int(srate * win_size) samples).\n"
          "notch_width : float\n    CleanLine's fitted band width in Hz.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  double srate = a.f64("srate");
  std::optional<double> lf = a.opt_f64("line_freq");
  std::uint64_t nremove = a.count("nremove");
  double win = a.f64("win_size"), width = a.f64("notch_width");
  Channels x = extract_channels(xa);
  // A given frequency that is not a valid rate is treated as if None had been passed, so 0 or NaN
  // leads to an estimate and not to an error. This must happen before the call, since the lambda
  // refers to lf itself.
  if (lf && !tavrin::util::valid_rate(*lf)) lf.reset();
  // The window is passed on in seconds together with srate; dss_line above, in contrast, converts
  // its block length to samples itself.
  return same_shape(
      nogil([&] { return tavrin::cleanline::remove_line_noise(span_of(x), x.rows, srate, lf, nremove, win, width); }),
      x);
}

// Shared by the RANSAC and interpolation bindings. One position per row of x is required, because
// both match positions to channels by index alone. The number of dimensions is tested first, so
// that dim(0) and dim(1) are only asked of a 2-D array.
std::vector<Position> positions_for(const ArrayArg& p, std::size_t rows) {
  if (p.ndim() != 2 || static_cast<std::size_t>(p.dim(0)) != rows || p.dim(1) != 3)
    raise_value("positions must have shape (n_channels, 3) = (" + std::to_string(rows) + ", 3)");
  std::vector<double> flat = p.copy();
  std::vector<Position> out(rows);
  // The copy is read row by row, three values per channel: channel 2 takes flat[6], flat[7] and
  // flat[8].
  for (std::size_t i = 0; i < rows; ++i) out[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  return out;
}

// The common body of the two RANSAC bindings, which differ only in the part of the result they
// return. Cheap checks come first, then the two size checks, and only then are the samples copied
// and the search started.
tavrin::bad_channels::RansacResult ransac(Args& a) {
  const ArrayArg& xa = a.array("x");
  double srate = a.f64("srate");
  const ArrayArg& pa = a.array("positions");
  // Every setting shown here is taken from the arguments, so both bindings must accept the same
  // parameter names. Their defaults stand in RANSAC_SIG.
  tavrin::bad_channels::RansacConfig cfg;
  cfg.corr_thresh = a.f64("corr_thresh");
  cfg.seed = a.seed("seed");
  cfg.n_samples = a.count("n_samples");
  cfg.sample_prop = a.f64("sample_prop");
  cfg.frac_bad = a.f64("frac_bad");
  cfg.corr_window_secs = a.f64("corr_window_secs");
  cfg.channel_wise = a.flag("channel_wise");
  cfg.do_detrend = a.flag("do_detrend");
  // Unlike the filters, RANSAC takes no 1-D input, as it compares channels with each other.
  // Refusing empty dimensions here also guarantees that rows and columns are nonzero in the
  // estimates below.
  if (xa.ndim() != 2 || xa.dim(0) == 0 || xa.dim(1) == 0)
    raise_value("Expected 2D array (n_channels, n_samples), got shape " + xa.shape_text());
  const std::size_t rows = static_cast<std::size_t>(xa.dim(0));
  std::vector<Position> pos = positions_for(pa, rows);
  // One prediction matrix per RANSAC sample: refuse counts whose storage cannot even be addressed.
  std::size_t cells = 0;
  // The three steps build n_samples * rows * rows * 8 in cells, and the chain stops at the first
  // product that does not fit. For 50 samples and 64 channels it goes 3200, 204800, 1638400 bytes.
  // The value itself is not used afterwards; only the overflow matters.
  if (!tavrin::util::checked_mul(cfg.n_samples, rows, cells) || !tavrin::util::checked_mul(cells, rows, cells) ||
      !tavrin::util::checked_mul(cells, sizeof(double), cells))
    raise_value("n_samples " + std::to_string(cfg.n_samples) + " is too large for " + std::to_string(rows) +
                " channels");
  // Per sample: its subset, its prediction matrix and, in every worker, a window of predictions.
  const double n = static_cast<double>(rows), cols = static_cast<double>(xa.dim(1));
  // Window length in samples, held between 0 and the length of the recording: 5 s at 250 Hz is
  // 1250, but counts as 1000 if x has only 1000 columns. A product that is infinite or NaN counts
  // as the whole recording. This bounds the estimate only; cfg keeps the value as given.
  const double window =
      std::isfinite(cfg.corr_window_secs * srate) ? std::min(cols, std::max(0.0, cfg.corr_window_secs * srate)) : cols;
  const std::string what = "n_samples = " + std::to_string(cfg.n_samples);
  // Worked out in double so that large counts cannot wrap around. With 64 channels, a window of
  // 1250 and 8 threads, one sample needs 8 * (4096 + 64) + 96 + 8 * 1250 * 8 = 113376 bytes, so 50
  // samples need about 5.7 MB. hardware_concurrency may return 0 when the number is unknown, and
  // the window part then drops out.
  require_memory(
      what, static_cast<double>(cfg.n_samples) *
                (8.0 * (n * n + n) + 96.0 + 8.0 * window * static_cast<double>(std::thread::hardware_concurrency())));
  // Copied only after the memory check, so a refused request does not first duplicate the
  // recording. The search then reads this copy and not the Python array.
  std::vector<double> x = xa.copy();
  auto r =
      asking([&] { return "the RANSAC predictions of " + what; },
             [&] { return nogil([&] { return tavrin::bad_channels::find_bad_by_ransac(x, rows, pos, cfg, srate); }); });
  // Passes ErrClass::Ransac along with the result, where interpolate_bad_channels uses the plain
  // unwrap, so that failures of the search get their own error class.
  return unwrap(std::move(r), ErrClass::Ransac);
}

// Macros and not string constants, because the docstrings are joined from adjacent literals at
// compile time. A new parameter has to be added here, in RANSAC_SIG and in ransac.
#define RANSAC_PARAMS                                                                                             \
  "Parameters\n----------\nx : ndarray\n    (n_channels, n_samples) good EEG channels in volts, in channel "      \
  "order.\nsrate : float\n    Sampling rate in Hz.\npositions : ndarray\n    (n_channels, 3) positions from the " \
  "montage.\ncorr_thresh : float\n    A window whose predicted-versus-actual correlation is below this is "       \
  "bad.\nseed : int\n    Seed of the subset generator (NumPy RandomState).\nn_samples : int\n    Number of "      \
  "random channel subsets (RANSAC samples).\nsample_prop : float\n    Fraction of the channels in each subset, "  \
  "in [0, 1].\nfrac_bad : float\n    A channel bad in more than this fraction of the windows is bad.\n"           \
  "corr_window_secs : float\n    Correlation window length in seconds.\nchannel_wise : bool\n    Accepted as "    \
  "pyprep's; the result does not depend on it.\ndo_detrend : bool\n    Apply the 1 Hz high-pass detrend "         \
  "first.\n\n"

// The name must be a string literal for the concatenation to work. The "--" line followed by a
// blank one is CPython's marker that ends the text signature and starts the docstring proper.
#define RANSAC_SIG(name)                                                                                   \
  name "(x, srate, positions, corr_thresh=0.75, seed=1337, n_samples=50, sample_prop=0.25, frac_bad=0.4, " \
       "corr_window_secs=5.0, channel_wise=True, do_detrend=True)\n--\n\n"

TAVRIN_FN(find_bad_by_ransac,
          RANSAC_SIG("find_bad_by_ransac")
          "Channel-wise RANSAC bad-channel detection with pyprep parity: 1 Hz high-pass detrend,\n"
          "exclusion of channels bad by NaN or flatness, band-pass, then RANSAC.\n\n"
          RANSAC_PARAMS
          "Returns\n-------\nlist of int\n    Ascending row indices of x.\n\n"
          "Raises\n------\nOSError\n    When too few usable channels remain.") {
  auto r = ransac(a);
  std::vector<PyObject*> out;
  // Each index is turned into a Python integer here, after ransac has returned and its nogil
  // section is over, because creating objects needs the interpreter.
  for (auto i : r.bad_indices) out.push_back(py_int(i));
  return py_list(std::move(out));
}

TAVRIN_FN(find_bad_by_ransac_correlations,
          RANSAC_SIG("find_bad_by_ransac_correlations")
          "The per-window predicted-versus-actual correlations of find_bad_by_ransac, as an\n"
          "(n_windows, n_channels) array; channels unusable because of NaN or flatness read 1.0.\n\n"
          RANSAC_PARAMS
          "Returns\n-------\nndarray\n    (n_windows, n_channels) correlations.") {
  // Runs the whole detection again: nothing is kept from an earlier find_bad_by_ransac call, so
  // asking for both results costs twice the time.
  auto r = ransac(a);
  // Moving the correlations leaves the two counts in r intact, so the order in which the arguments
  // are evaluated does not matter.
  return to_array_2d(std::move(r.correlations), r.n_windows, r.n_channels);
}

TAVRIN_FN(interpolate_bad_channels,
          "interpolate_bad_channels(x, positions, bad)\n--\n\n"
          "Spherical-spline interpolation of the listed channels; positions are x, y, z in metres with\n"
          "the origin already subtracted. Good channels are returned unchanged.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "positions : ndarray\n    (n_channels, 3) electrode positions in metres, one row per row of x.\n"
          "bad : sequence of int\n    Row indices of x to interpolate from the other rows (0-based, each < "
          "n_channels).\n\n"
          "Returns\n-------\nndarray\n    Same shape as x, the bad rows replaced by their interpolation.") {
  const ArrayArg& xa = a.array("x");
  const ArrayArg& pa = a.array("positions");
  std::vector<std::uint64_t> bad64 = a.count_list("bad");
  Channels x = extract_channels(xa);
  // The channels have to be extracted first, because x.rows is the number of positions demanded.
  std::vector<Position> pos = positions_for(pa, x.rows);
  std::vector<std::size_t> bad(bad64.begin(), bad64.end());
  // The good rows are the sources, the bad ones the targets; the matrix is square in the sources.
  const std::string what = "x with " + std::to_string(x.rows) + " channels";
  // The list may name a row more than once and so be longer than x has rows. The estimate caps it:
  // 12 entries for 10 channels count as 10 targets.
  require_memory(what, tavrin::interpolate::interpolation_matrix_bytes(x.rows, std::min(bad.size(), x.rows)));
  // Declared outside the lambda so that the block survives it, but left empty so that the copy of
  // the samples is made only after the memory check and inside asking, together with the matrix.
  std::optional<Block> out;
  auto r = asking([&] { return "the interpolation matrix of " + what; },
                  [&] {
                    return nogil([&] {
                      out.emplace(x.to_block());
                      // Works in place: the bad rows of the block are overwritten, and the
                      // returned value only says whether that succeeded.
                      return tavrin::interpolate::interpolate_bad_channels(*out, x.rows, pos, bad);
                    });
                  });
  // Must come before the block is returned, otherwise a failed interpolation would hand back its
  // samples as if they were a result.
  unwrap(std::move(r));
  return shape_like_input(std::move(*out), x.rows, x.cols, x.one_d);
}

}  // namespace
