// The stateful IIR filter classes.
#include "lib/frame.hpp"

#include <tavrin/filter/filter.hpp>

namespace {

using namespace tavrin_py::lib::frame;
using tavrin::filter::FilterType;
using tavrin::filter::MultiChannelFilter;
using tavrin::filter::OnlineFilter;

// Both class docstrings promise orders "1 to 64" as plain text, so a changed library limit stops
// the build here until that text is updated.
static_assert(tavrin::filter::kMaxOrder == 64, "the docstrings below give the highest order");

// The text must match a whole name after lower-casing: "BandPass" becomes "bandpass" and is
// accepted, while an empty string or " lowpass" with its leading space falls through to
// raise_value.
FilterType filter_type(const std::string& text) {
  // The four names are ASCII and no other letter lower-cases onto them.
  const std::string s = ascii_lower(text);
  if (s == "lowpass") return FilterType::LowPass;
  if (s == "highpass") return FilterType::HighPass;
  if (s == "bandpass") return FilterType::BandPass;
  if (s == "bandstop") return FilterType::BandStop;
  raise_value("Invalid filter type. Options: lowpass, highpass, bandpass, bandstop");
}

// order, fs, [n_channels,] cutoff_low, cutoff_high, ftype. Arguments are converted in parameter
// order before the design runs.
OnlineFilter design(const Args& a, std::uint64_t* n_channels = nullptr) {
  // Each conversion is a statement of its own because C++ leaves the evaluation order of function
  // arguments open. Passed straight to the builder, two bad arguments could be reported in either
  // order.
  std::uint64_t order = a.count("order");
  double fs = a.f64("fs");
  // n_channels stands between fs and the cutoffs in the MultiChannelFilter signature, so it is
  // converted at that point. OnlineFilter has no such parameter and passes null, which skips the
  // lookup.
  if (n_channels) *n_channels = a.count("n_channels");
  // The declarators of one declaration are evaluated left to right, so cutoff_low is still
  // converted before cutoff_high. An absent cutoff stays nullopt, and the builder decides whether
  // the filter type can do without it.
  std::optional<double> lo = a.opt_f64("cutoff_low"), hi = a.opt_f64("cutoff_high");
  FilterType t = filter_type(a.str("ftype"));
  return unwrap(tavrin::filter::FilterBuilder(t, order, fs, lo, hi).build());
}

// --- OnlineFilter ------------------------------------------------------------------------------

TAVRIN_CLASS(
    OnlineFilter, OnlineFilter, "OnlineFilter",
    "OnlineFilter(order, fs, cutoff_low=None, cutoff_high=None, ftype=\"lowpass\")\n--\n\n"
    "Butterworth IIR filter for online (sample by sample or block by block) and offline\n"
    "(zero-phase) filtering of one signal.\n\n"
    "An OnlineFilter of order 2 with ftype \"highpass\" or \"bandstop\" serves as a lightweight\n"
    "second-order high-pass or notch filter.\n\n"
    "Parameters\n----------\norder : int\n    Filter order, 1 to 64. A higher order, or one whose cascade would lose\n"
    "    accuracy to rounding for the given band (narrow bands, cutoffs near 0 or fs/2), is refused\n"
    "    with a ValueError naming it.\nfs : float\n    Sampling rate in Hz.\n"
    "cutoff_low, cutoff_high : float, optional\n"
    "    Cutoffs in Hz, in (0, fs/2): lowpass and highpass take cutoff_low; bandpass and bandstop\n"
    "    take both. A cutoff_high given to lowpass or highpass is checked like a band edge (in\n"
    "    (0, fs/2), above cutoff_low) and otherwise ignored: the design uses cutoff_low alone.\nftype : str\n    "
    "\"lowpass\", \"highpass\", \"bandpass\" or \"bandstop\" (any case).",
    nullptr);

// The design runs before new_instance is entered, so refused parameters leave by exception while
// no Python object exists yet.
TAVRIN_CTOR(OnlineFilter) { return new_instance(OnlineFilter_class, std::make_unique<OnlineFilter>(design(a))); }

// Access is exclusive because each sample changes the filter state. A second call that overlaps
// this one gets a RuntimeError from Borrow instead of mixing its samples in.
TAVRIN_METHOD(OnlineFilter, process_one,
              "process_one($self, x)\n--\n\nFilter one sample; the state carries over to the next call.\n\n"
              "Parameters\n----------\nx : float\n    The next input sample.\n\n"
              "Returns\n-------\nfloat\n    The filtered sample.",
              Access::Exclusive, 0) {
  // The conversion may run Python code, such as the argument's own __float__, while the exclusive
  // borrow is already held. If that code calls this same filter, it gets "Already borrowed".
  double x = a.f64("x");
  return py_float(native<OnlineFilter>(self).process_one(x));
}

// Resetting needs the exclusive borrow too: it raises while another call is using the state and
// does not wait for it.
TAVRIN_METHOD(OnlineFilter, reset, "reset($self)\n--\n\nZero the filter state.\n\nReturns\n-------\nNone",
              Access::Exclusive, 1) {
  native<OnlineFilter>(self).reset();
  return py_none();
}

TAVRIN_METHOD(OnlineFilter, process,
              "process($self, x)\n--\n\nFilter a block causally; the state carries over to the next call.\n\n"
              "Parameters\n----------\nx : ndarray\n    1D float64 block of samples.\n\n"
              "Returns\n-------\nndarray\n    The filtered block, a new 1D array of the same length.",
              Access::Exclusive, 0) {
  // The filter overwrites its argument, so it works on a vector of its own and not on the caller's
  // array. Shapes (5,), (1, 5) and (5, 1) are all read as 5 samples and come back 1D; an empty
  // array is refused before the state is touched.
  std::vector<double> v = extract_vector_1d(a.array("x")).to_vector();
  native<OnlineFilter>(self).process(v);
  return to_array_1d(std::move(v));
}

// This shares the state with process and process_one and ends by resetting it, so calling it in
// the middle of a stream makes the next process call start from zero.
TAVRIN_METHOD(OnlineFilter, filtfilt,
              "filtfilt($self, x)\n--\n\nZero-phase filtering of a block; leaves the state reset.\n\n"
              "Forward-backward like scipy.signal.sosfiltfilt(sos, x), but padded differently, so the\n"
              "ends differ: odd reflection of min(9 * sections, len(x) - 1) samples at each end (SciPy:\n"
              "3 * (2 * sections + 1)), each pass started in the steady state of its first padded\n"
              "sample; a block of at most 3 samples gets a single causal pass from a zero state.\n\n"
              "Parameters\n----------\nx : ndarray\n    1D float64 block of samples.\n\n"
              "Returns\n-------\nndarray\n    The filtered block, a new 1D array of the same length.",
              Access::Exclusive, 0) {
  std::vector<double> v = extract_vector_1d(a.array("x")).to_vector();
  native<OnlineFilter>(self).filtfilt(v);
  return to_array_1d(std::move(v));
}

// --- MultiChannelFilter ------------------------------------------------------------------------

TAVRIN_CLASS(MultiChannelFilter, MultiChannelFilter, "MultiChannelFilter",
             "MultiChannelFilter(order, fs, n_channels, cutoff_low=None, cutoff_high=None, ftype=\"lowpass\")\n--\n\n"
             "The Butterworth IIR filter of OnlineFilter for n_channels signals, each with its own state;\n"
             "channels run in parallel.\n\n"
             "Parameters\n----------\norder : int\n    Filter order, 1 to 64, refused as by OnlineFilter.\n"
             "fs : float\n    Sampling rate in Hz.\n"
             "n_channels : int\n    Rows of every block.\ncutoff_low, cutoff_high : float, optional\n"
             "    Cutoffs in Hz, in (0, fs/2): lowpass and highpass take cutoff_low; bandpass and bandstop\n"
             "    take both. A cutoff_high given to lowpass or highpass is checked as by OnlineFilter and\n"
             "    otherwise ignored.\nftype : str\n    \"lowpass\", \"highpass\", \"bandpass\" or \"bandstop\".",
             nullptr);

// One design serves all channels. It is made as an OnlineFilter first, because its section count
// is needed to estimate the memory before n channel states are created from it.
TAVRIN_CTOR(MultiChannelFilter) {
  std::uint64_t n = 0;
  OnlineFilter f = design(a, &n);
  // Every channel holds its own state: bounded by name before any is made.
  const double per_channel =
      static_cast<double>(sizeof(tavrin::filter::ChannelState)) + 16.0 * static_cast<double>(f.sections.size());
  // The estimate above grows by 16 bytes per section, so a design with 2 sections adds 32 bytes
  // per channel to the size of ChannelState.
  const std::string what = "n_channels = " + std::to_string(n);
  // The product is taken in double because n may be any 64-bit count. In integers a huge
  // n_channels could wrap round to a small size and pass the check.
  require_memory(what, static_cast<double>(n) * per_channel);
  // Construction runs inside asking, along with a text that names the argument responsible for the
  // size, for example "the states of n_channels = 8".
  return asking([&] { return "the states of " + what; },
                [&] { return new_instance(MultiChannelFilter_class, std::make_unique<MultiChannelFilter>(f, n)); });
}

using BatchFn = tavrin::Status (MultiChannelFilter::*)(std::span<const std::span<double>>);

// Common body of process_batch and filtfilt_batch, which differ only in the member function passed
// as fn. The exclusive borrow taken by call_method lasts until this returns, so it also protects
// the filter during the part that runs without the GIL.
PyObject* batch(PyObject* self, Args& a, BatchFn fn) {
  // A 1D array counts as a single row, so a one-channel filter accepts shape (5,) and its result
  // is built as 1 row of 5 columns.
  Channels x = extract_channels(a.array("x"));
  MultiChannelFilter& f = native<MultiChannelFilter>(self);
  // Checked before the copy and before any state changes, so a (3, 100) block given to a
  // two-channel filter leaves the filter as it was.
  if (x.rows != f.n_channels())
    raise_value("Input must be 2D array with " + std::to_string(f.n_channels()) + " channels (rows)");
  // Declared outside the lambda so that the block outlives it, and optional so that its allocation
  // and the copy also happen without the GIL.
  std::optional<Block> block;
  auto r = nogil([&] {
    block.emplace(x.to_block());
    std::vector<std::span<double>> rows;
    // The rows lie one after another in the block: with 100 columns, row 2 covers elements 200 to
    // 299. The spans point into the block itself, so the filter's output replaces the copied
    // input.
    for (std::size_t i = 0; i < x.rows; ++i) rows.emplace_back(block->data() + i * x.cols, x.cols);
    return (f.*fn)(rows);
  });
  // The status is carried out of the lambda and unwrapped only here, because setting a Python
  // error needs the GIL.
  unwrap(std::move(r));
  return to_array_2d(std::move(*block), x.rows, x.cols);
}

TAVRIN_METHOD(MultiChannelFilter, process_batch,
              "process_batch($self, x)\n--\n\n"
              "Filters a (n_channels, n_samples) block causally; each channel's state carries over to the\n"
              "next call.\n\n"
              "Parameters\n----------\nx : ndarray\n    (n_channels, n_samples) float64 block.\n\n"
              "Returns\n-------\nndarray\n    A new array of the same shape.",
              Access::Exclusive, 0) {
  return batch(self, a, &MultiChannelFilter::process_batch);
}

TAVRIN_METHOD(MultiChannelFilter, filtfilt_batch,
              "filtfilt_batch($self, x)\n--\n\n"
              "Zero-phase (forward-backward) filtering of a (n_channels, n_samples) block, as\n"
              "OnlineFilter.filtfilt per row (with its padding, unlike scipy.signal.sosfiltfilt); leaves\n"
              "the states reset.\n\n"
              "Parameters\n----------\nx : ndarray\n    (n_channels, n_samples) float64 block.\n\n"
              "Returns\n-------\nndarray\n    A new array of the same shape.",
              Access::Exclusive, 0) {
  return batch(self, a, &MultiChannelFilter::filtfilt_batch);
}

TAVRIN_METHOD(MultiChannelFilter, process_frame,
              "process_frame($self, frame)\n--\n\n"
              "One causal time step of every channel; the states carry over to the next call.\n\n"
              "Parameters\n----------\nframe : ndarray\n    1D float64, one sample per channel (n_channels "
              "values).\n\n"
              "Returns\n-------\nndarray\n    The filtered samples, a 1D array of n_channels values.",
              Access::Exclusive, 0) {
  // Unlike batch, nothing here compares the length with n_channels; the status returned by
  // process_frame decides.
  Vec frame = extract_vector_1d(a.array("frame"));
  MultiChannelFilter& f = native<MultiChannelFilter>(self);
  // The input may point straight into the caller's array, so the output gets separate storage and
  // the input is passed as const.
  std::vector<double> out(frame.n);
  auto r = nogil([&] { return f.process_frame(std::span<const double>(frame.data, frame.n), out); });
  unwrap(std::move(r));
  return to_array_1d(std::move(out));
}

TAVRIN_METHOD(MultiChannelFilter, reset,
              "reset($self)\n--\n\nZero every channel's filter state.\n\nReturns\n-------\nNone", Access::Exclusive,
              1) {
  native<MultiChannelFilter>(self).reset();
  return py_none();
}

}  // namespace
