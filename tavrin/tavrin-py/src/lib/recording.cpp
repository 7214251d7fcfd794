// Recording database bindings: whole loads, summaries, dropout statistics and the live poller.
#include "lib/recording.hpp"

#include <tavrin/io/db/load.hpp>
#include <tavrin/io/db/poller.hpp>
#include <tavrin/io/db/summary.hpp>

namespace tavrin_py::lib::recording {

using namespace frame;

// Consumes d: the sample and time buffers are moved into the arrays, while names, units and
// annotations are converted to new Python objects.
PyObject* device_dict(tavrin::DeviceData&& d) {
  std::vector<PyObject*> channels;
  channels.reserve(d.channels.size());
  // Until py_list takes them over, the channel dicts are raw references that no destructor
  // releases, so a throw part way through must drop those already built.
  try {
    for (const auto& c : d.channels) {
      // A position becomes a list of three floats; a channel without one gets None.
      PyObject* pos = c.pos ? float_list(c.pos->data(), 3) : py_none();
      channels.push_back(
          py_dict({{"name", py_str(c.name)}, {"kind", py_str(c.kind)}, {"unit", py_str(c.unit)}, {"pos", pos}}));
    }
  } catch (...) {
    for (PyObject* o : channels) Py_DECREF(o);
    throw;
  }
  Ref ch_list(py_list(std::move(channels)));
  // Both sizes are taken before d.data is moved from. Two channels with 500 samples give an array
  // of shape (2, 500), one row per channel.
  std::size_t rows = d.channels.size();
  std::size_t cols = d.n_samples();
  Ref data(to_array_2d(std::move(d.data), rows, cols));
  // The optional is tested first and its vector then moved out; a device without time stamps gets
  // None instead of an empty array.
  Ref time(d.time ? to_array_1d(std::move(*d.time)) : py_none());
  std::vector<PyObject*> ann;
  for (const auto& a : d.annotations)
    ann.push_back(py_dict(
        {{"onset", py_float(a.onset)}, {"duration", py_float(a.duration)}, {"description", py_str(a.description)}}));
  Ref ann_list(py_list(std::move(ann)));
  // py_dict takes over the values it is given, so the Refs let go of theirs with release().
  return py_dict({{"id", py_str(d.id)},
                  {"srate", py_float(d.srate)},
                  {"channels", ch_list.release()},
                  {"data", data.release()},
                  {"time", time.release()},
                  {"annotations", ann_list.release()}});
}

// Moves each device out of the map, so peak memory does not include a second copy of the samples.
// The map's entries must not be used afterwards.
PyObject* device_map_dict(tavrin::DeviceMap&& m) {
  Ref out(check(PyDict_New()));
  for (auto& [id, dev] : m) {
    // The dict takes its own reference to the value, so d keeps its own and drops it at the end of
    // each round.
    Ref d(device_dict(std::move(dev)));
    if (PyDict_SetItemString(out.get(), id.c_str(), d.get()) != 0) raise_pending();
  }
  return out.release();
}

}  // namespace tavrin_py::lib::recording

namespace {

using namespace tavrin_py::lib::frame;
using tavrin_py::lib::recording::device_map_dict;
namespace summary = tavrin::io::db::summary;
using tavrin::io::db::poller::DatabasePoller;

// Only an absent value becomes None; a string that is present but empty stays an empty str.
PyObject* opt_str(const std::optional<std::string>& s) { return s ? py_str(*s) : py_none(); }
// A present 0.0 stays 0.0, so a caller can tell it from a missing time stamp.
PyObject* opt_float(const std::optional<double>& v) { return v ? py_float(*v) : py_none(); }

// Keeps the order of v, so the channels, channel_types and channel_units lists of a summary stay
// in the order the library gave.
PyObject* str_list(const std::vector<std::string>& v) {
  std::vector<PyObject*> items;
  for (const auto& s : v) items.push_back(py_str(s));
  return py_list(std::move(items));
}

TAVRIN_FN(load_db,
          "load_db(path)\n--\n\n"
          "Loads a whole recording database (SQLite): every data device, with the markers of all\n"
          "marker streams as annotations of each (read_summary is the cheap look at a database).\n\n"
          "The samples are as recorded, in \u00b5V for the acquisition backend's recordings, while\n"
          "write_fif and load_fif take and give volts: multiply \"data\" by 1e-6 before passing it to\n"
          "write_fif, or 30 \u00b5V is written as 30 V.\n\n"
          "Parameters\n----------\npath : str\n    Recording database, opened read-only.\n\n"
          "Returns\n-------\ndict\n    Device id -> {\"id\", \"srate\" (Hz), \"channels\" (list of dicts \"name\", "
          "\"kind\", \"unit\",\n"
          "    \"pos\" ([x, y, z] in metres or None)), \"data\" ((n_channels, n_samples) float64), \"time\"\n"
          "    ((n_samples,) time stamps or None), \"annotations\" (list of dicts \"onset\", \"duration\" in\n"
          "    seconds, \"description\")}.\n\n"
          "Raises\n------\nOSError\n    When the file cannot be read; FileNotFoundError (an OSError) when it does not "
          "exist.") {
  std::string path = a.path("path");
  // The read runs with the interpreter lock released, so other Python threads can go on during a
  // long load. This is possible because path is already a C++ string.
  auto r = nogil([&] { return tavrin::io::db::load::load_db(path); });
  // The result is unwrapped with the lock held again, since a failure becomes a Python exception
  // here.
  return device_map_dict(unwrap_file(std::move(r), path));
}

TAVRIN_FN(read_summary,
          "read_summary(path)\n--\n\n"
          "Read light per-device metadata of a recording database without loading any sample data.\n\n"
          "Only the meta tables and each device's first and last time-stamp row are read, so this is\n"
          "cheap on a live multi-gigabyte recording, unlike load_db.\n\n"
          "Parameters\n----------\npath : str\n    Recording database, opened read-only; safe on a live database in\n"
          "    write-ahead-log mode.\n\n"
          "Returns\n-------\nlist of dict\n    One dict per data device (marker streams, whose sampling rate is <= 0,\n"
          "    are excluded) with the keys id, model, srate, channels, channel_types,\n"
          "    channel_units, first_ts, last_ts, duration_secs, montage and metadata_json.\n"
          "    montage comes from a legacy montage table when present, else from the\n"
          "    metadata, else None; metadata_json is the raw stream-metadata JSON text, or\n"
          "    None for older files.") {
  std::string path = a.path("path");
  auto r = nogil([&] { return summary::read_summary(path); });
  tavrin::RecordingSummary s = unwrap_file(std::move(r), path);
  Ref out(check(PyList_New(0)));
  for (const auto& d : s.devices) {
    // An absent montage gives None. Within a montage the name is a plain string, while template
    // and reference may each be None. The field is template_ because template is a C++ keyword.
    PyObject* montage = d.montage ? py_dict({{"template_name", py_str(d.montage->template_name)},
                                             {"template", opt_str(d.montage->template_)},
                                             {"reference", opt_str(d.montage->reference)}})
                                  : py_none();
    // duration_secs is asked of the device through a call and, like the two time stamps, may be
    // absent and come out as None.
    Ref dict(py_dict({{"id", py_str(d.id)},
                      {"model", py_str(d.model)},
                      {"srate", py_float(d.srate)},
                      {"channels", str_list(d.channels)},
                      {"channel_types", str_list(d.channel_types)},
                      {"channel_units", str_list(d.channel_units)},
                      {"first_ts", opt_float(d.first_ts)},
                      {"last_ts", opt_float(d.last_ts)},
                      {"duration_secs", opt_float(d.duration_secs())},
                      {"montage", montage},
                      {"metadata_json", opt_str(d.metadata_json)}}));
    // PyList_Append takes its own reference, unlike PyList_SetItem, which steals; dict therefore
    // keeps its reference and releases it itself.
    if (PyList_Append(out.get(), dict.get()) != 0) raise_pending();
  }
  return out.release();
}

TAVRIN_FN(read_dropout_stats,
          "read_dropout_stats(path)\n--\n\n"
          "Dropout statistics of a recording database from the devices' \"streaming\" channels, summed\n"
          "over the devices: a dict {\"dropped_samples\", \"total_samples\", \"episodes\" (int),\n"
          "\"dropped_secs\" (float), \"has_dropouts\" (bool)}, or None when no device has a streaming\n"
          "channel.\n\n"
          "Parameters\n----------\npath : str\n    Recording database, opened read-only.\n\n"
          "Returns\n-------\ndict or None\n    As above.\n\n"
          "Raises\n------\nOSError\n    When the file cannot be read; FileNotFoundError (an OSError) when it does not "
          "exist.") {
  std::string path = a.path("path");
  auto r = nogil([&] { return summary::read_dropout_stats(path); });
  std::optional<summary::DropoutStats> s = unwrap_file(std::move(r), path);
  // None means that no device has a streaming channel. A recording that has one but lost nothing
  // gives a dict with zero counts instead.
  if (!s) return py_none();
  // has_dropouts is derived from the sample count alone: 0 dropped samples give False and 5 give
  // True, whatever episodes and dropped_secs hold.
  return py_dict({{"dropped_samples", py_int(s->dropped_samples)},
                  {"total_samples", py_int(s->total_samples)},
                  {"episodes", py_int(s->episodes)},
                  {"dropped_secs", py_float(s->dropped_secs)},
                  {"has_dropouts", py_bool(s->dropped_samples != 0)}});
}

// --- DatabasePoller ----------------------------------------------------------------------------

TAVRIN_CLASS(DatabasePoller, DatabasePoller, "DatabasePoller",
             "DatabasePoller(path)\n--\n\n"
             "Incremental reader of a live recording database: poll_samples and poll_markers return what\n"
             "was written after a given local clock. Opened read-only (safe while the database is being\n"
             "written); marker streams are found once, at opening. The object belongs to the thread that\n"
             "made it: other threads may not call or drop it. OSError when the database cannot be opened.\n\n"
             "Parameters\n----------\npath : str\n    Recording database.",
             "tavrin::PyDatabasePoller");

TAVRIN_CTOR(DatabasePoller) {
  std::string path = a.path("path");
  // Opening comes before the instance is made, so a failure raises and leaves no poller object
  // without a database behind it. Unlike the whole-file reads above, it runs with the lock held.
  auto p = unwrap_file(DatabasePoller::open(path), path);
  return new_instance(DatabasePoller_class, std::make_unique<DatabasePoller>(std::move(p)));
}

TAVRIN_METHOD(DatabasePoller, has_marker_streams,
              "has_marker_streams($self)\n--\n\nWhether the database had marker streams when it was opened.\n\n"
              "Returns\n-------\nbool\n    True when it had.",
              Access::Shared, 1) {
  // Reports what was found at opening; streams added to the database later do not change the
  // answer.
  return py_bool(native<DatabasePoller>(self).has_marker_streams());
}

TAVRIN_METHOD(
    DatabasePoller, poll_samples,
    "poll_samples($self, device_id, n_channels, last_local_clock)\n--\n\n"
    "Poll incremental samples since last_local_clock.\n\n"
    "Parameters\n----------\ndevice_id : str\n    The data device.\nn_channels : int\n    Its channel count.\n"
    "last_local_clock : float\n    Rows with a local clock (seconds) above this are returned.\n\n"
    "Returns\n-------\ndict or None\n    {\"data\": (n_channels, n_samples) array, \"time\": (n_samples,) array,\n"
    "    \"max_local_clock\": float}, or None when no new rows are present.",
    Access::Exclusive, 0) {
  std::string id = a.str("device_id");
  std::uint64_t n_channels = a.count("n_channels");
  double last = a.f64("last_local_clock");
  // Runs with the lock held, unlike load_db, and ErrClass::Os selects the exception class for
  // failures. The caller carries the position: after a poll from 10.0 that returns max_local_clock
  // 12.5, the next poll passes 12.5 and gets only later rows.
  auto block = unwrap(native<DatabasePoller>(self).poll_samples(id, n_channels, last), ErrClass::Os);
  // With no new rows there is no new clock either, so the caller goes on with the one it passed.
  if (!block) return py_none();
  // The sample count comes from the time stamps and must be read before block->time is moved out
  // two lines below.
  std::size_t cols = block->time.size();
  Ref data(to_array_2d(std::move(block->data), n_channels, cols));
  Ref time(to_array_1d(std::move(block->time)));
  // max_local_clock is a plain number that the two moves leave untouched, so it can still be read
  // from block.
  return py_dict(
      {{"data", data.release()}, {"time", time.release()}, {"max_local_clock", py_float(block->max_local_clock)}});
}

TAVRIN_METHOD(DatabasePoller, poll_markers,
              "poll_markers($self, last_local_clock)\n--\n\n"
              "Poll incremental marker events since last_local_clock.\n\n"
              "Parameters\n----------\nlast_local_clock : float\n    Markers with a local clock (seconds) above "
              "this are returned.\n\n"
              "Returns\n-------\ndict\n    {\"markers\": list of dicts with source_device, local_clock, onset,\n"
              "    duration and description, \"max_local_clock\": float}.",
              Access::Exclusive, 0) {
  // The markers have a clock argument of their own, so a caller can follow samples and markers at
  // different positions.
  double last = a.f64("last_local_clock");
  // Unlike poll_samples this has no None case: without new markers the caller still gets a dict,
  // with an empty list and a max_local_clock.
  auto batch = unwrap(native<DatabasePoller>(self).poll_markers(last), ErrClass::Os);
  std::vector<PyObject*> items;
  // Keeps the order in which the library returned the markers. Their text and numbers are
  // converted to new Python objects, so the result does not depend on batch.
  for (const auto& m : batch.markers)
    items.push_back(py_dict({{"source_device", py_str(m.source_device)},
                             {"local_clock", py_float(m.local_clock)},
                             {"onset", py_float(m.onset)},
                             {"duration", py_float(m.duration)},
                             {"description", py_str(m.description)}}));
  Ref list(py_list(std::move(items)));
  return py_dict({{"markers", list.release()}, {"max_local_clock", py_float(batch.max_local_clock)}});
}

}  // namespace
