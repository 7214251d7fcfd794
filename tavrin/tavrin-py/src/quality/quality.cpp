// Quality index and electrode-geometry bindings.
#include "lib/frame.hpp"

#include <cmath>

namespace {

using namespace tavrin_py::lib::frame;

const char* label_for(double qi) {
  if (!std::isfinite(qi)) return "invalid";
  if (qi < 0.55) return "good";
  if (qi < 0.85) return "warn";
  return "bad";
}

TAVRIN_FN(qi_label,
          "qi_label(qi_value)\n--\n\nMap a QI value to a label: \"good\", \"warn\", \"bad\", or \"invalid\" for "
          "a\nnon-finite QI.") {
  return py_str(label_for(a.f64("qi_value")));
}

}  // namespace

#include <tavrin/interpolate.hpp>
#include <tavrin/interpolate/montage.hpp>
#include <tavrin/quality.hpp>

namespace {

using namespace tavrin_py::lib::frame;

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
          "Returns\n-------\ntuple\n    (qi, components): qi holds one value per channel; components is a dict\n"
          "    with \"offset\", \"main_noise\", \"line_noise\" (one value per channel) and \"line_freq\".") {
  const ArrayArg& xa = a.array("eeg_segment");
  double fs = a.f64("fs");
  double wo = a.f64("weight_offset"), wm = a.f64("weight_main_noise"), wl = a.f64("weight_line_noise");
  std::optional<double> lf = a.opt_f64("line_freq");
  Channels x = extract_channels(xa);
  auto r = nogil([&] { return tavrin::quality::get_quality({x.data, x.size()}, x.rows, fs, lf, 1.0, wo, wm, wl); });
  auto q = unwrap(std::move(r));
  Ref qi(to_array_1d(std::move(q.qi)));
  Ref comp(components(q));
  return py_tuple({qi.release(), comp.release()});
}

TAVRIN_FN(
    get_quality,
    "get_quality(eeg_segment, fs=250.0, line_freq=None)\n--\n\n"
    "Compute the EEG quality index for a segment in volts.\n\n"
    "Returns\n-------\ntuple\n    (qi, components, labels): labels are \"good\", \"warn\", \"bad\" or \"invalid\"\n"
    "    per channel.") {
  const ArrayArg& xa = a.array("eeg_segment");
  double fs = a.f64("fs");
  std::optional<double> lf = a.opt_f64("line_freq");
  Channels x = extract_channels(xa);
  auto r = nogil([&] {
    return tavrin::quality::get_quality({x.data, x.size()}, x.rows, fs, lf, 1000000.0, 2800000.0, 250.0, 100.0);
  });
  auto q = unwrap(std::move(r));
  std::vector<PyObject*> labels;
  for (const auto& l : q.labels) labels.push_back(py_str(l));
  Ref lab(py_list(std::move(labels)));
  Ref qi(to_array_1d(std::move(q.qi)));
  Ref comp(components(q));
  return py_tuple({qi.release(), comp.release(), lab.release()});
}

TAVRIN_FN(estimate_line_noise_freq,
          "estimate_line_noise_freq(eeg, fs)\n--\n\n"
          "Estimate whether the line noise is at 50 Hz (in Europe) or 60 Hz (in USA), from every finite\n"
          "channel of a 1D (time,) or 2D (channels, time) array.") {
  const ArrayArg& xa = a.array("eeg");
  double fs = a.f64("fs");
  Channels x = extract_channels(xa);
  auto r = nogil([&] { return tavrin::quality::estimate_line_noise_freq({x.data, x.size()}, x.rows, fs); });
  return py_float(unwrap(std::move(r)));
}

PyObject* position_or_none(const std::string& name) {
  auto p = tavrin::interpolate::montage::standard_1020_position(name);
  return p ? float_list(p->data(), 3) : py_none();
}

TAVRIN_FN(standard_1020_position,
          "standard_1020_position(name)\n--\n\n"
          "Look up a standard 10-20/10-10 electrode position by name, case-insensitively (for example\n"
          "\"Cz\", \"Fp1\").\n\nReturns\n-------\nlist of float or None\n"
          "    [x, y, z] in metres, or None if the name is not in the standard montage.") {
  return position_or_none(a.str("name"));
}

TAVRIN_FN(standard_1020_positions,
          "standard_1020_positions(names)\n--\n\n"
          "standard_1020_position for each name of a sequence of str, in order: a list holding\n"
          "[x, y, z] in metres, or None for a name not in the standard 10-20/10-10 montage.") {
  std::vector<PyObject*> out;
  for (const auto& n : a.str_list("names")) out.push_back(position_or_none(n));
  return py_list(std::move(out));
}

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
          "Parameters\n----------\npos_from : ndarray\n    (n_from, 3) source electrode positions.\n"
          "pos_to : ndarray\n    (n_to, 3) target positions.\n\n"
          "Returns\n-------\nndarray\n    (n_to, n_from): data_to = matrix @ data_from.") {
  const ArrayArg& fa = a.array("pos_from");
  const ArrayArg& ta = a.array("pos_to");
  auto from = points(extract_positions("pos_from", fa));
  auto to = points(extract_positions("pos_to", ta));
  auto r = nogil([&]() -> tavrin::Result<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> {
    auto m = tavrin::interpolate::make_interpolation_matrix(from, to);
    if (!m) return tavrin::fail(m.error());
    return Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>(*m);
  });
  auto m = unwrap(std::move(r));
  std::size_t rows = static_cast<std::size_t>(m.rows()), cols = static_cast<std::size_t>(m.cols());
  return to_array_2d(std::move(m), rows, cols);
}

}  // namespace
