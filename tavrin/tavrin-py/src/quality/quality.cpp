// Quality index and electrode-geometry bindings.
#include "lib/frame.hpp"

#include <cmath>

namespace {

using namespace tavrin_py::lib::frame;

const char* label_for(double qi) {
  // This test has to come first. NaN compares false with both limits and would end up as "bad",
  // while negative infinity would pass as "good".
  if (!std::isfinite(qi)) return "invalid";
  // Each limit belongs to the worse label: exactly 0.55 is "warn" and exactly 0.85 is "bad".
  // Finite values outside 0 to 1 are not refused, so -1 is "good" and 2 is "bad".
  if (qi < 0.55) return "good";
  if (qi < 0.85) return "warn";
  return "bad";
}

TAVRIN_FN(qi_label,
          "qi_label(qi_value)\n--\n\nMap a QI value to a label: \"good\", \"warn\", \"bad\", or \"invalid\" for "
          "a\nnon-finite QI.\n\n"
          "Parameters\n----------\nqi_value : float\n    A quality index, as compute_qi gives (0 best, 1 worst).\n\n"
          "Returns\n-------\nstr\n    \"good\" below 0.55, \"warn\" below 0.85, \"bad\" from 0.85, \"invalid\" for NaN "
          "or inf.") {
  return py_str(label_for(a.f64("qi_value")));
}

}  // namespace

#include <tavrin/interpolate.hpp>
#include <tavrin/interpolate/montage.hpp>
#include <tavrin/quality.hpp>

namespace {

using namespace tavrin_py::lib::frame;

// Empties the three per-channel vectors of q into arrays, so the caller must not read them
// afterwards. qi and labels are left alone, and callers may convert those before or after this
// call.
PyObject* components(tavrin::quality::QualityResult& q) {
  return py_dict({{"offset", to_array_1d(std::move(q.offset))},
                  {"main_noise", to_array_1d(std::move(q.main_noise))},
                  {"line_noise", to_array_1d(std::move(q.line_noise))},
                  {"line_freq", py_float(q.line_freq)}});
}

TAVRIN_FN(compute_qi,
          "compute_qi(eeg_segment, fs, weight_offset=2800000.0, weight_main_noise=250.0, weight_line_noise=100.0, "
          "line_freq=None)\n--\n\n"
          "Compute an EEG quality index (QI) for a segment in \u00b5V.\n\n"
          "Per channel, qi = tanh(sqrt((offset / weight_offset)**2 + (main_noise / weight_main_noise)**2 +\n"
          "(line_noise / weight_line_noise)**2)), or 1.0 for a channel whose 0.5-40 Hz RMS (linearly\n"
          "detrended) is below 2 \u00b5V; NaN for a channel holding NaN or inf.\n\n"
          "Parameters\n----------\neeg_segment : ndarray\n"
          "    1D (samples,) or 2D (channels, samples) float64 EEG in \u00b5V, at least 2 samples.\n"
          "fs : float\n    Sampling rate in Hz.\n"
          "weight_offset : float\n    Scale of the DC offset term, in \u00b5V.\n"
          "weight_main_noise : float\n    Scale of the 0.5-40 Hz noise term, in \u00b5V (RMS).\n"
          "weight_line_noise : float\n    Scale of the line-noise term (line_freq +- 1 Hz), in \u00b5V (RMS).\n"
          "line_freq : float, optional\n    Line frequency in Hz, finite and positive; None estimates 50 or 60 Hz "
          "from the data.\n\n"
          "Returns\n-------\ntuple\n    (qi, components): qi holds one value per channel; components is a dict\n"
          "    with \"offset\" (mean, \u00b5V), \"main_noise\" and \"line_noise\" (band RMS, \u00b5V; one value per\n"
          "    channel each) and \"line_freq\" (Hz, given or estimated).") {
  const ArrayArg& xa = a.array("eeg_segment");
  double fs = a.f64("fs");
  double wo = a.f64("weight_offset"), wm = a.f64("weight_main_noise"), wl = a.f64("weight_line_noise");
  std::optional<double> lf = a.opt_f64("line_freq");
  Channels x = extract_channels(xa);
  // The samples go in as one flat block with the row count beside it. The 1.0 after lf is the
  // factor applied to the samples, here none because they are already in µV; the three weights
  // follow it. With the default weights and main noise alone, 125 µV gives tanh(0.5), about 0.46,
  // and 250 µV gives tanh(1), about 0.76.
  auto r = nogil([&] { return tavrin::quality::get_quality({x.data, x.size()}, x.rows, fs, lf, 1.0, wo, wm, wl); });
  auto q = unwrap(std::move(r));
  // Held in a Ref so that the array is dropped again if building the components fails.
  Ref qi(to_array_1d(std::move(q.qi)));
  Ref comp(components(q));
  // release hands each reference over to the tuple; without it the Ref and the tuple would both
  // count the same reference as theirs.
  return py_tuple({qi.release(), comp.release()});
}

TAVRIN_FN(get_quality,
          "get_quality(eeg_segment, fs=250.0, line_freq=None)\n--\n\n"
          "Compute the EEG quality index for a segment in volts: compute_qi of the segment times 1e6 (so\n"
          "in \u00b5V) with the default weights.\n\n"
          "Parameters\n----------\neeg_segment : ndarray\n"
          "    1D (samples,) or 2D (channels, samples) float64 EEG in volts, at least 2 samples.\n"
          "fs : float\n    Sampling rate in Hz (default 250).\n"
          "line_freq : float, optional\n    Line frequency in Hz; None estimates 50 or 60 Hz from the data.\n\n"
          "Returns\n-------\ntuple\n"
          "    (qi, components, labels): qi and components as compute_qi gives them (components in \u00b5V);\n"
          "    labels are \"good\", \"warn\", \"bad\" or \"invalid\" per channel, as qi_label.") {
  const ArrayArg& xa = a.array("eeg_segment");
  double fs = a.f64("fs");
  std::optional<double> lf = a.opt_f64("line_freq");
  Channels x = extract_channels(xa);
  auto r = nogil([&] {
    // The factor 1e6 turns volts into µV, so 0.00005 V is judged as 50 µV. The three weights
    // repeat the defaults in compute_qi's signature and must change together with them, or the two
    // functions would disagree on the same segment.
    return tavrin::quality::get_quality({x.data, x.size()}, x.rows, fs, lf, 1000000.0, 2800000.0, 250.0, 100.0);
  });
  auto q = unwrap(std::move(r));
  std::vector<PyObject*> labels;
  // These labels come from the library's result and not from label_for, so the limits used there
  // and the ones in label_for have to be kept equal for qi_label to agree.
  for (const auto& l : q.labels) labels.push_back(py_str(l));
  // The raw references collected above pass to the list here, and the Ref then guards the list
  // while the other two objects are built.
  Ref lab(py_list(std::move(labels)));
  Ref qi(to_array_1d(std::move(q.qi)));
  Ref comp(components(q));
  return py_tuple({qi.release(), comp.release(), lab.release()});
}

TAVRIN_FN(estimate_line_noise_freq,
          "estimate_line_noise_freq(eeg, fs)\n--\n\n"
          "Estimate whether the line noise is at 50 Hz (in Europe) or 60 Hz (in USA), from every finite\n"
          "channel of a 1D (time,) or 2D (channels, time) array.\n\n"
          "Parameters\n----------\neeg : ndarray\n    1D (time,) or 2D (channels, time) float64 signal; channels "
          "holding NaN or inf are\n    left out.\nfs : float\n    Sampling rate in Hz.\n\n"
          "Returns\n-------\nfloat\n    50.0 or 60.0 (50.0 when neither stands out, or for fewer than 2 samples).") {
  const ArrayArg& xa = a.array("eeg");
  double fs = a.f64("fs");
  Channels x = extract_channels(xa);
  auto r = nogil([&] { return tavrin::quality::estimate_line_noise_freq({x.data, x.size()}, x.rows, fs); });
  // Unwrapped once the library call is over and the interpreter lock is held again, since an error
  // becomes a Python exception at this point.
  return py_float(unwrap(std::move(r)));
}

PyObject* position_or_none(const std::string& name) {
  auto p = tavrin::interpolate::montage::standard_1020_position(name);
  // An unknown name is an ordinary answer, None, and not an error. A known one gives a new list of
  // its three coordinates.
  return p ? float_list(p->data(), 3) : py_none();
}

TAVRIN_FN(standard_1020_position,
          "standard_1020_position(name)\n--\n\n"
          "Look up a standard 10-20/10-10 electrode position by name, case-insensitively (for example\n"
          "\"Cz\", \"Fp1\").\n\n"
          "Parameters\n----------\nname : str\n    Electrode name.\n\nReturns\n-------\nlist of float or None\n"
          "    [x, y, z] in metres, or None if the name is not in the standard montage.") {
  return position_or_none(a.str("name"));
}

TAVRIN_FN(standard_1020_positions,
          "standard_1020_positions(names)\n--\n\n"
          "standard_1020_position for each name of a sequence of str, in order: a list holding\n"
          "[x, y, z] in metres, or None for a name not in the standard 10-20/10-10 montage.\n\n"
          "Parameters\n----------\nnames : sequence of str\n    Electrode names.\n\n"
          "Returns\n-------\nlist\n    One [x, y, z] (metres) or None per name, in order.") {
  std::vector<PyObject*> out;
  // Unknown names still add an entry, so index i of the result belongs to index i of the input.
  // Repeated names each get their own list, and an empty sequence gives an empty list.
  for (const auto& n : a.str_list("names")) out.push_back(position_or_none(n));
  return py_list(std::move(out));
}

// Expects x, y, z triples laid end to end: point 1 is read from elements 3, 4 and 5. The division
// rounds down, so elements left over after the last full triple would be ignored.
std::vector<tavrin::interpolate::Position> points(const std::vector<double>& flat) {
  std::vector<tavrin::interpolate::Position> p(flat.size() / 3);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  return p;
}

TAVRIN_FN(make_interpolation_matrix,
          "make_interpolation_matrix(pos_from, pos_to)\n--\n\n"
          "Spherical-spline interpolation matrix (MNE's, as interpolate_bad_channels uses it):\n"
          "positions are projected onto the unit sphere; Legendre series of 50 terms, stiffness 4,\n"
          "regularisation 1e-5.\n\n"
          "Parameters\n----------\npos_from : ndarray\n    (n_from, 3) source electrode positions (x, y, z; any length "
          "unit, the\n    origin at the sphere's centre).\n"
          "pos_to : ndarray\n    (n_to, 3) target positions, in the same unit.\n\n"
          "Returns\n-------\nndarray\n    (n_to, n_from): data_to = matrix @ data_from.") {
  const ArrayArg& fa = a.array("pos_from");
  const ArrayArg& ta = a.array("pos_to");
  auto from = points(extract_positions("pos_from", fa));
  auto to = points(extract_positions("pos_to", ta));
  // The system is square in the sources: a caller's count is bounded by name before it is built.
  const std::string what =
      "pos_from with " + std::to_string(from.size()) + " and pos_to with " + std::to_string(to.size()) + " positions";
  // Comes before the solve so that an oversized request is refused with both counts in the
  // message, not after the work has begun.
  require_memory(what, tavrin::interpolate::interpolation_matrix_bytes(from.size(), to.size()));
  auto r = asking(
      [&] { return "the interpolation matrix of " + what; },
      [&] {
        // The return type is spelled out because the two return statements have different types,
        // from which a lambda cannot deduce one.
        return nogil([&]() -> tavrin::Result<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> {
          auto m = tavrin::interpolate::make_interpolation_matrix(from, to);
          if (!m) return tavrin::fail(m.error());
          // Copied into row-major order, the layout in which a C-ordered NumPy array keeps its
          // rows: with 2 targets and 3 sources, the first three values are the weights of target
          // 0. The copy is made inside nogil, so a large matrix does not hold up other Python
          // threads.
          return Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>(*m);
        });
      });
  auto m = unwrap(std::move(r));
  // Read before the matrix is moved from. Calling rows() and cols() inside the call below would
  // risk asking a matrix that has already been emptied, as the order in which arguments are
  // evaluated is not fixed.
  std::size_t rows = static_cast<std::size_t>(m.rows()), cols = static_cast<std::size_t>(m.cols());
  return to_array_2d(std::move(m), rows, cols);
}

}  // namespace
