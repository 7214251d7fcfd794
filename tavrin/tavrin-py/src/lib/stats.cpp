// Statistics, referencing, detrending and resampling bindings.
#include "lib/frame.hpp"

#include <tavrin/dsp/stats.hpp>
#include <tavrin/poly/poly.hpp>
#include <tavrin/resample/resample.hpp>
#include <tavrin/util/num.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

namespace {

using namespace tavrin_py::lib::frame;
namespace stats = tavrin::dsp::stats;
namespace rs = tavrin::resample;

// One value per row: a float for a single row, else a 1-D array.
PyObject* per_channel(tavrin::Result<std::vector<double>>&& r, const Channels& x) {
  // Unwrapped first, so a failed Result never reaches the choice of return type below.
  std::vector<double> v = unwrap(std::move(r));
  // The test is on the row count and not on the input's dimensions, so a (1, n) array gives a
  // float just as a 1D one does. The bounds-checked at() throws on an empty vector instead of
  // reading past its end.
  if (x.rows <= 1) return py_float(v.at(0));
  return to_array_1d(std::move(v));
}

using InPlace = tavrin::Status (*)(std::span<double>, std::size_t);

// A private copy of x changed in place.
template <class F>
PyObject* on_copy(const Channels& x, F&& f) {
  // Declared outside the lambda so that the copy outlives it, and optional so that the copying
  // itself can happen inside nogil along with the work.
  std::optional<Block> out;
  auto r = nogil([&] {
    out.emplace(x.to_block());
    // f sees a span over the copy, so the caller's array keeps its values whatever f does, and f
    // must not keep the span after returning.
    return f(std::span<double>(*out));
  });
  // The status is checked before the copy is turned into a result, so when f fails halfway the
  // partly changed samples are dropped and not returned.
  unwrap(std::move(r));
  return shape_like_input(std::move(*out), x.rows, x.cols, x.one_d);
}

// Fits a library function of the InPlace shape to on_copy by supplying the row count, which the
// span does not carry. demean and detrend need nothing more than this.
PyObject* in_place(Args& a, InPlace fn) {
  Channels x = extract_channels(a.array("x"));
  return on_copy(x, [&](std::span<double> b) { return fn(b, x.rows); });
}

TAVRIN_FN(mean,
          "mean(x)\n--\n\nPer-channel mean of a 1D or 2D (channels, samples) array.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n\n"
          "Returns\n-------\nfloat or ndarray\n    A float for one channel, else one value per channel.") {
  Channels x = extract_channels(a.array("x"));
  // The library returns one value for each row in a flat vector, and per_channel decides between a
  // float and an array. std_dev follows the same path.
  return per_channel(nogil([&] { return stats::mean(span_of(x), x.rows); }), x);
}

TAVRIN_FN(std_dev,
          "std_dev(x)\n--\n\nPer-channel sample standard deviation (n - 1) of a 1D or 2D array; NaN for\n"
          "fewer than 2 samples. Unlike numpy.std's default ddof=0, this is numpy.std(x, axis=-1, ddof=1).\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n\n"
          "Returns\n-------\nfloat or ndarray\n"
          "    A float for one channel, else one value per channel.") {
  Channels x = extract_channels(a.array("x"));
  return per_channel(nogil([&] { return stats::std_dev(span_of(x), x.rows); }), x);
}

TAVRIN_FN(demean,
          "demean(x)\n--\n\nRemove each channel's mean from a 1D or 2D array; a channel whose mean is not finite\n"
          "is left as it is.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  return in_place(a, stats::demean);
}

TAVRIN_FN(detrend,
          "detrend(x)\n--\n\nRemove each channel's least-squares linear trend from a 1D or 2D array.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  return in_place(a, stats::detrend);
}

TAVRIN_FN(poly_detrend,
          "poly_detrend(x, orders, window_size_samples)\n--\n\n"
          "Sequential windowed polynomial detrending with parity to the Corvana reference routine.\n\n"
          "Non-overlapping windows of window_size_samples; short, non-finite and constant windows are\n"
          "mean-centred or left as they are; every other window fits each listed order (for example\n"
          "[1, 6]) with NumPy polyfit (rcond 1e-12) on a [-1, 1] axis and subtracts it from the\n"
          "running residual in turn.\n\n"
          "Unlike a plain polynomial detrend, NaN and inf are not propagated: a window holding any is\n"
          "not fitted; its non-finite samples are replaced by the mean of its finite ones (0 when it has\n"
          "none) and the window is mean-centred, so they come out as 0.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n"
          "orders : sequence of int\n    Polynomial orders, fitted and subtracted in list order; empty leaves x "
          "as it is.\n"
          "window_size_samples : int\n    Window length in samples; the last window may be shorter; 0 leaves x as "
          "it is.\n\nReturns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  // Kept in 64 bits until the range check below has passed. Where size_t has 32 bits, converting
  // first would turn 4294967297 into 1 and fit the wrong order without a word.
  std::vector<std::uint64_t> orders64 = a.count_list("orders");
  std::uint64_t window = a.count("window_size_samples");
  Channels x = extract_channels(xa);
  for (auto o : orders64)
    if (o > 0xFFFFFFFFull) raise_value("orders entry " + std::to_string(o) + " is too large (at most 4294967295)");
  std::vector<std::size_t> orders(orders64.begin(), orders64.end());
  // Each worker fits one window at a time: bounded by the largest order a window can take.
  const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(window, x.cols));
  // Finds the largest order below w. A polynomial of order o has o + 1 coefficients, so w samples
  // support orders up to w - 1. With orders 1, 6 and 50 and w = 20, the 50 is passed over and k
  // becomes 6.
  std::size_t k = 0;
  for (std::size_t o : orders)
    if (o < w) k = std::max(k, o);
  // hardware_concurrency may return 0 when the count is unknown, so it is raised to at least 1.
  // The row count caps it: 4 rows on 16 threads are counted as 4 workers.
  const double workers =
      static_cast<double>(std::min<std::size_t>(x.rows, std::max(1u, std::thread::hardware_concurrency())));
  // Names the window as the caller gave it, not the clamped w, so the message shows a number the
  // caller recognises.
  const std::string what =
      "orders entry " + std::to_string(k) + " with window_size_samples = " + std::to_string(window);
  // k is still 0 when orders is empty, when the window is 0, or when no order from 1 to w - 1 is
  // listed; no estimate is made then. Otherwise the cost of one fit is multiplied by the workers
  // that may run at once.
  if (k > 0) require_memory(what, workers * tavrin::poly::polyfit_bytes(w, k));
  // on_copy is called whole inside asking, so the copy of x and the building of the result are
  // covered as well as the fits. on_copy enters nogil by itself, so there is no nogil here.
  return asking(
      [&] { return "the fits of " + what; },
      [&] { return on_copy(x, [&](std::span<double> b) { return stats::poly_detrend(b, x.rows, orders, window); }); });
}

// Takes the two lists by value, so they live until on_copy has returned and the lambda can refer
// to them. The indices are passed on as given, and the status of apply_reference is unwrapped by
// on_copy.
PyObject* reference(const Channels& x, std::vector<std::size_t> from, std::vector<std::size_t> to) {
  return on_copy(x, [&](std::span<double> b) { return stats::apply_reference(b, x.rows, from, to); });
}

// The list of all row indices in order: n = 3 gives 0, 1, 2, and n = 0 gives an empty list.
std::vector<std::size_t> every_row(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

TAVRIN_FN(apply_reference,
          "apply_reference(x, ref_from, ref_to)\n--\n\n"
          "MNE-style custom EEG reference (set_eeg_reference parity): from every ref_to row subtract\n"
          "the per-sample mean of the ref_from rows (summed in list order, then divided by their\n"
          "count). Rows in neither list are untouched; an empty ref_from is a no-op. The caller\n"
          "supplies the index sets MNE would compute.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n"
          "ref_from : sequence of int\n    Row indices whose mean is the reference.\n"
          "ref_to : sequence of int\n    Row indices the reference is subtracted from.\n\nReturns\n-------\nndarray\n  "
          "  Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  std::vector<std::uint64_t> from = a.count_list("ref_from"), to = a.count_list("ref_to");
  Channels x = extract_channels(xa);
  // The braces pick the iterator range constructor, since iterators cannot be elements of a size_t
  // vector, and so convert each 64-bit index on the way.
  return reference(x, {from.begin(), from.end()}, {to.begin(), to.end()});
}

TAVRIN_FN(common_average_reference,
          "common_average_reference(x)\n--\n\n"
          "Subtract the mean across all channels at each sample (apply_reference with every row in\n"
          "both lists).\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  Channels x = extract_channels(a.array("x"));
  // With all rows in both lists, a sample whose channels read 1, 2 and 6 has the mean 3 and
  // becomes -2, -1 and 3.
  return reference(x, every_row(x.rows), every_row(x.rows));
}

TAVRIN_FN(rereference_to_channel,
          "rereference_to_channel(x, ref_index)\n--\n\n"
          "Subtract row ref_index from every row; the reference row becomes all zero.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n"
          "ref_index : int\n    Row of the reference channel, < number of rows.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  std::uint64_t ref = a.count("ref_index");
  Channels x = extract_channels(xa);
  // The lambda runs inside the nogil stretch of on_copy, so a bad index is returned as a failed
  // status and raised after that stretch ends. The return type is spelled out so that both return
  // statements convert to Status.
  return on_copy(x, [&](std::span<double> b) -> tavrin::Status {
    if (ref >= x.rows)
      return tavrin::fail(tavrin::TavrinError::invalid_parameter("reference channel index " + std::to_string(ref) +
                                                                 " is out of range for " + std::to_string(x.rows) +
                                                                 " channels"));
    // The index is below x.rows at this point, so the cast cannot lose bits. The mean over a
    // single row is that row itself, and because every_row includes it, a finite reference value v
    // ends as v - v = 0.
    std::vector<std::size_t> from{static_cast<std::size_t>(ref)};
    return stats::apply_reference(b, x.rows, from, every_row(x.rows));
  });
}

// A template so that resamplers returning different sample containers can share it.
template <class V>
PyObject* resampled(tavrin::Result<V>&& r, const Channels& x) {
  V v = unwrap(std::move(r));
  // The result is flat with rows of equal length, so 300 values for 2 rows mean 150 samples in
  // each. x.rows must not be 0, as this is an integer division. The new width replaces x.cols,
  // while one_d keeps a 1D input 1D.
  const std::size_t cols = v.size() / x.rows;
  return shape_like_input(std::move(v), x.rows, cols, x.one_d);
}

// What a polyphase resampling of x asks for, as resample_fft names it.
std::string polyphase_result(const Channels& x, std::uint64_t up, std::uint64_t down) {
  // Computed in double, so large factors cannot overflow. 1000 samples with up = 3 and down = 7
  // give 3000 / 7 = 428.57, rounded up to 429; two channels make 858 samples.
  const double n = std::ceil(static_cast<double>(x.cols) * static_cast<double>(up) / static_cast<double>(down));
  return "a result of " + std::to_string(x.rows) + " channels x " + fmt_count(n) + " = " +
         samples_text(static_cast<double>(x.rows) * n);
}

// Uses the same formula as polyphase_result, and the two must stay alike or the text would state a
// size other than the one checked. At 8 bytes a sample, the 858 samples of that example need 6864
// bytes.
void require_polyphase_memory(const Channels& x, std::uint64_t up, std::uint64_t down) {
  const double n = std::ceil(static_cast<double>(x.cols) * static_cast<double>(up) / static_cast<double>(down));
  // With a zero factor the size means nothing, so the estimate is skipped and the factors go on to
  // the resampler as they are.
  if (up != 0 && down != 0) require_memory(polyphase_result(x, up, down), 8.0 * static_cast<double>(x.rows) * n);
}

TAVRIN_FN(resample,
          "resample(x, up, down)\n--\n\nPolyphase resampling by integer factors up and down.\n\n"
          "Not scipy.signal.resample (an FFT method taking the output length num): this is\n"
          "a windowed-sinc polyphase filter close to, not equal to, scipy.signal.resample_poly(x, up,\n"
          "down, window=\"hamming\") (same filter family and length, taps differing in detail);\n"
          "resample_fft is the FFT method.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n"
          "up : int\n    Upsampling factor, > 0.\ndown : int\n    Downsampling factor, > 0.\n\n"
          "Returns\n-------\nndarray\n    Same layout as x with ceil(n * up / down) samples per channel.") {
  const ArrayArg& xa = a.array("x");
  std::uint64_t up = a.count("up"), down = a.count("down");
  Channels x = extract_channels(xa);
  // Has to come before the call below, so that an oversized request is turned down before the
  // result is allocated.
  require_polyphase_memory(x, up, down);
  return resampled(asking([&] { return polyphase_result(x, up, down); },
                          [&] { return nogil([&] { return rs::resample(span_of(x), x.rows, up, down); }); }),
                   x);
}

TAVRIN_FN(resample_fft,
          "resample_fft(x, up, down)\n--\n\n"
          "FFT resampling matching MNE filter.resample with automatic padding and window (what MNE's\n"
          "raw resampling calls with up = new rate, down = old rate).\n\n"
          "Parameters\n----------\nx : ndarray\n    1D (samples,) or 2D (channels, samples) float64 signal.\n"
          "up : float\n    New rate (or its ratio to down), > 0.\ndown : float\n    Old rate, > 0.\n\n"
          "Returns\n-------\nndarray\n    Same layout as x with round(up / down * n) samples per channel.") {
  const ArrayArg& xa = a.array("x");
  double up = a.f64("up"), down = a.f64("down");
  Channels x = extract_channels(xa);
  // The factors size everything: a refusal names them, and what they ask for.
  const double n = std::round(up / down * static_cast<double>(x.cols));
  // Built at once and not in a lambda, because the memory check and asking both use it. For 2 rows
  // of 1000 samples from 250 to 100, that check asks for 8 * (800 + 800) = 12800 bytes.
  const std::string what = "up = " + tavrin::util::format_float(up) +
                           " with down = " + tavrin::util::format_float(down) + " (a result of " +
                           std::to_string(x.rows) + " channels x " + fmt_count(n) + " = " +
                           samples_text(static_cast<double>(x.rows) * n) + ")";
  // The result and the transform of the padded rows, stretched by the same ratio.
  // Past 2^48 samples per row resample_fft refuses the factors itself.
  if (x.cols > 0 && tavrin::util::valid_rate(up) && tavrin::util::valid_rate(down) && n < 0x1p48)
    require_memory(what, 8.0 * (static_cast<double>(x.rows) * n + 2.0 * up / down * static_cast<double>(x.cols)));
  // The Result leaves asking still wrapped, and resampled unwraps it, so factors refused by
  // resample_fft are reported from there.
  return resampled(asking([&] { return what; },
                          [&] { return nogil([&] { return rs::resample_fft(span_of(x), x.rows, up, down); }); }),
                   x);
}

// --- Resampler ---------------------------------------------------------------------------------

TAVRIN_CLASS(Resampler, rs::Resampler, "Resampler",
             "Resampler(up, down)\n--\n\n"
             "The polyphase resampler of resample(x, up, down), designed once and reused for many blocks:\n"
             "integer factors > 0, reduced by their greatest common divisor; each row of n samples becomes\n"
             "ceil(n * up / down) samples.\n\n"
             "Parameters\n----------\nup : int\n    Upsampling factor, > 0.\ndown : int\n"
             "    Downsampling factor, > 0.",
             nullptr);

TAVRIN_CTOR(Resampler) {
  std::uint64_t up = a.count("up"), down = a.count("down");
  // make is unwrapped before the object is allocated, so refused factors raise and no Python
  // instance is created. No memory check is possible yet, as the size of the data is unknown.
  return new_instance(Resampler_class, std::make_unique<rs::Resampler>(unwrap(rs::Resampler::make(up, down))));
}

TAVRIN_METHOD(Resampler, resample,
              "resample($self, data)\n--\n\n"
              "Resample every row of data by up / down, as resample(data, up, down) does, with the filter\n"
              "designed when the Resampler was made. Each call stands alone: no state carries over\n"
              "between blocks.\n\n"
              "Parameters\n----------\ndata : ndarray\n    1D (samples,) or 2D (channels, samples) float64 "
              "signal.\n\n"
              "Returns\n-------\nndarray\n    Same layout as data with ceil(n * up / down) samples per channel.",
              Access::Shared, 0) {
  Channels x = extract_channels(a.array("data"));
  // Taken by const reference, so a call cannot change the filter that later calls reuse, in
  // keeping with the shared access declared above.
  const auto& r = native<rs::Resampler>(self);
  // Asks the resampler for its factors, as the Python object stores no others. A reduced pair
  // gives the same size as the original one: 100 samples make 150 with 6 and 4 as well as with 3
  // and 2.
  require_polyphase_memory(x, r.up(), r.down());
  return resampled(asking([&] { return polyphase_result(x, r.up(), r.down()); },
                          [&] { return nogil([&] { return r.resample_channels(span_of(x), x.rows); }); }),
                   x);
}

}  // namespace
