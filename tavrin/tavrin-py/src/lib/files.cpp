// FIF and BDF file bindings.
#include "lib/recording.hpp"

#include <tavrin/io/bdf.hpp>
#include <tavrin/io/fif.hpp>

namespace {

using namespace tavrin_py::lib::frame;
using tavrin_py::lib::recording::device_map_dict;

TAVRIN_FN(load_fif,
          "load_fif(path)\n--\n\n"
          "Reads a raw FIF recording (MNE's format) whole: samples, channel information, annotations and\n"
          "event lists as annotations.\n\n"
          "Returns a dict: device id -> {\"id\", \"srate\" (Hz), \"channels\" (list of dicts \"name\",\n"
          "\"kind\", \"unit\", \"pos\" ([x, y, z] in metres or None)), \"data\" ((n_channels, n_samples)\n"
          "float64), \"time\" ((n_samples,) time stamps or None), \"annotations\" (list of dicts\n"
          "\"onset\", \"duration\" in seconds, \"description\")}. OSError when the file cannot be read.") {
  std::string path = a.path("path");
  auto r = nogil([&] { return tavrin::io::fif::load_fif(path); });
  return device_map_dict(unwrap(std::move(r), ErrClass::Os));
}

TAVRIN_FN(load_bdf,
          "load_bdf(path)\n--\n\n"
          "Reads a BDF (24-bit) recording whole; single-rate files without annotation signals.\n\n"
          "Returns a dict: device id -> {\"id\", \"srate\" (Hz), \"channels\" (list of dicts \"name\",\n"
          "\"kind\", \"unit\", \"pos\" ([x, y, z] in metres or None)), \"data\" ((n_channels, n_samples)\n"
          "float64), \"time\" ((n_samples,) time stamps or None), \"annotations\" (list of dicts\n"
          "\"onset\", \"duration\" in seconds, \"description\")}. OSError when the file cannot be read.") {
  std::string path = a.path("path");
  auto r = nogil([&] { return tavrin::io::bdf::load_bdf(path); });
  return device_map_dict(unwrap(std::move(r), ErrClass::Os));
}

TAVRIN_FN(write_fif,
          "write_fif(path, data, srate, ch_names, positions=None)\n--\n\n"
          "Write a single device's data to a FIF file readable by MNE, in single precision.\n\n"
          "Parameters\n----------\npath : str\n    Output file.\n"
          "data : ndarray\n    (n_channels, n_samples) float64 samples.\n"
          "srate : float\n    Sampling rate in Hz.\n"
          "ch_names : list of str\n    n_channels channel names.\n"
          "positions : ndarray, optional\n    (n_channels, 3) electrode coordinates in metres.") {
  std::string path = a.path("path");
  const ArrayArg& data_arg = a.array("data");
  double srate = a.f64("srate");
  std::vector<std::string> names = a.str_list("ch_names");
  const ArrayArg* pos_arg = a.opt_array("positions");
  Channels ch = extract_channels(data_arg);
  if (names.size() != ch.rows)
    raise_value("ch_names length " + std::to_string(names.size()) + " does not match n_channels " +
                std::to_string(ch.rows));
  std::vector<tavrin::ChannelInfo> infos(ch.rows);
  if (pos_arg) {
    std::vector<double> pos = pos_arg->copy();
    if (pos.size() != 3 * ch.rows) raise_value("positions must have shape (n_channels, 3)");
    for (std::size_t i = 0; i < ch.rows; ++i)
      infos[i].pos = std::array<double, 3>{pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]};
  }
  for (std::size_t i = 0; i < ch.rows; ++i) {
    infos[i].name = std::move(names[i]);
    infos[i].kind = "eeg";
    infos[i].unit = "V";
  }
  auto r = nogil(
      [&] { return tavrin::io::fif::write_fif(path, std::span<const double>(ch.data, ch.size()), srate, infos); });
  unwrap(std::move(r), ErrClass::Os);
  return py_none();
}

}  // namespace
