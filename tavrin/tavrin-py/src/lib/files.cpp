// FIF and BDF file bindings.
#include "lib/recording.hpp"

#include <tavrin/io/bdf.hpp>
#include <tavrin/io/fif.hpp>

namespace {

using namespace tavrin_py::lib::frame;
using tavrin_py::lib::recording::device_map_dict;

TAVRIN_FN(
    load_fif,
    "load_fif(path)\n--\n\n"
    "Reads a raw FIF recording (MNE's format) whole: samples, channel information, annotations and\n"
    "event lists as annotations. Samples are in volts (unlike load_bdf, which gives the file's\n"
    "physical units, \u00b5V for BioSemi files). Onsets are in seconds from the first sample the file\n"
    "holds, as the data are (a cropped recording's first sample is not its sample 0).\n\n"
    "Parameters\n----------\npath : str\n    A raw FIF file.\n\n"
    "Returns\n-------\ndict\n    Device id -> {\"id\", \"srate\" (Hz), \"channels\" (list of dicts \"name\", \"kind\", "
    "\"unit\",\n"
    "    \"pos\" ([x, y, z] in metres or None)), \"data\" ((n_channels, n_samples) float64), \"time\"\n"
    "    ((n_samples,) time stamps or None), \"annotations\" (list of dicts \"onset\", \"duration\" in\n"
    "    seconds, \"description\")}.\n\n"
    "Raises\n------\nOSError\n    When the file is not a regular file or is not a readable FIF; FileNotFoundError (an "
    "OSError)\n"
    "    with the path when it does not exist.") {
  // The path is turned into a C++ string first, so the reading inside nogil uses no Python object.
  // The same string goes to unwrap_file afterwards, which needs it to name the file in an error.
  std::string path = a.path("path");
  auto r = nogil([&] { return tavrin::io::fif::load_fif(path); });
  // The dictionary is built after the nogil section has ended, since it creates Python objects,
  // and from a result that unwrap_file has already checked.
  return device_map_dict(unwrap_file(std::move(r), path));
}

TAVRIN_FN(
    load_bdf,
    "load_bdf(path)\n--\n\n"
    "Reads a BDF (24-bit) recording whole; single-rate files without annotation signals. Samples\n"
    "are in each channel's physical unit as the header gives it (\"unit\", \u00b5V for BioSemi EEG),\n"
    "not in volts as load_fif gives them. A header record count of -1 (a file still being\n"
    "written) reads the whole records the file holds. Status-channel codes become annotations.\n\n"
    "Parameters\n----------\npath : str\n    A BDF file.\n\n"
    "Returns\n-------\ndict\n    Device id -> {\"id\", \"srate\" (Hz), \"channels\" (list of dicts \"name\", \"kind\", "
    "\"unit\",\n"
    "    \"pos\" ([x, y, z] in metres or None)), \"data\" ((n_channels, n_samples) float64), \"time\"\n"
    "    ((n_samples,) time stamps or None), \"annotations\" (list of dicts \"onset\", \"duration\" in\n"
    "    seconds, \"description\")}.\n\n"
    "Raises\n------\nOSError\n    When the file is not a regular file or is not a readable BDF; FileNotFoundError (an "
    "OSError)\n"
    "    with the path when it does not exist.") {
  // Same path as load_fif with another reader: both end in device_map_dict, so the two functions
  // return dictionaries of the same layout. The samples are passed on in the units the reader
  // gives, with no scaling here.
  std::string path = a.path("path");
  auto r = nogil([&] { return tavrin::io::bdf::load_bdf(path); });
  return device_map_dict(unwrap_file(std::move(r), path));
}

TAVRIN_FN(write_fif,
          "write_fif(path, data, srate, ch_names, positions=None)\n--\n\n"
          "Write a single device's data to a FIF file readable by MNE, in single precision.\n\n"
          "The samples are written as volts, which is how MNE and load_fif read them. load_db gives a\n"
          "backend recording in \u00b5V: multiply its data by 1e-6 before writing, or 30 \u00b5V is stored\n"
          "(and read back) as 30 V.\n\n"
          "Parameters\n----------\npath : str\n    Output file.\n"
          "data : ndarray\n    (n_channels, n_samples) float64 samples in volts.\n"
          "srate : float\n    Sampling rate in Hz.\n"
          "ch_names : list of str\n    n_channels channel names.\n"
          "positions : ndarray, optional\n    (n_channels, 3) electrode coordinates in metres.\n\n"
          "Channel names longer than 15 bytes or holding a NUL character, positions of another shape\n"
          "and finite samples beyond the 32-bit float range are refused (ValueError naming them)\n"
          "before the file is created.\n\n"
          "Returns\n-------\nNone\n\n"
          "Raises\n------\nValueError\n    For an argument the file cannot hold (see above, and the sampling rate).\n"
          "OSError\n    When the file cannot be written (the standard subclass for its errno, with the path).") {
  // Everything that can be judged from the arguments alone is checked before the writer is called,
  // so a mismatch found here leaves an existing file at that path untouched.
  std::string path = a.path("path");
  const ArrayArg& data_arg = a.array("data");
  double srate = a.f64("srate");
  std::vector<std::string> names = a.str_list("ch_names");
  // Null when no positions were given, which is why it is a pointer while the data argument is a
  // reference.
  const ArrayArg* pos_arg = a.opt_array("positions");
  Channels ch = extract_channels(data_arg);
  // The loop that fills infos indexes names by channel row, so the two counts must agree before it
  // runs.
  if (names.size() != ch.rows)
    raise_value("ch_names length " + std::to_string(names.size()) + " does not match n_channels " +
                std::to_string(ch.rows));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // MNE reads a name up to its first NUL and this module reads all of it: two different names.
    if (names[i].find('\0') != std::string::npos)
      raise_value("ch_names[" + std::to_string(i) + "] holds a NUL character, which a FIF channel name cannot");
  }
  // Filled in two passes: the positions first, then name, kind and unit. Without a positions
  // argument the first pass is skipped and each pos keeps its default.
  std::vector<tavrin::ChannelInfo> infos(ch.rows);
  if (pos_arg) {
    // The shape, not only the count: a transposed (3, n) array would be stored scrambled.
    if (pos_arg->ndim() != 2 || pos_arg->dim(0) != static_cast<Py_ssize_t>(ch.rows) || pos_arg->dim(1) != 3)
      raise_value("positions must have shape (n_channels, 3) = (" + std::to_string(ch.rows) + ", 3), got " +
                  pos_arg->shape_text());
    // Copied as one flat row-major list, so channel i owns the values 3i to 3i + 2; channel 4, for
    // example, reads entries 12, 13 and 14.
    std::vector<double> pos = pos_arg->copy();
    for (std::size_t i = 0; i < ch.rows; ++i)
      infos[i].pos = std::array<double, 3>{pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]};
  }
  for (std::size_t i = 0; i < ch.rows; ++i) {
    // The new ChannelInfo is complete before it is assigned, so the pos stored by the first pass
    // is read in time and carried over. The names are moved out, so nothing after this loop may
    // use them; the messages that quote their count or index come earlier. Every channel is
    // declared as "eeg" in "V", whatever its name, so the samples must already be volts.
    infos[i] = tavrin::ChannelInfo{std::move(names[i]), "eeg", "V", infos[i].pos};
  }
  // The span refers to the samples held through ch without copying them, so ch must outlive the
  // call. No scaling happens on the way: the values reach the writer exactly as the caller gave
  // them.
  auto r = nogil(
      [&] { return tavrin::io::fif::write_fif(path, std::span<const double>(ch.data, ch.size()), srate, infos); });
  // Arguments the writer refuses are the caller's values: ValueError, like the checks above.
  unwrap_file(std::move(r), path, true);
  // Reached only when unwrap_file found no error, so a returned None means that the writer
  // reported success.
  return py_none();
}

}  // namespace
