/*
 * Loads every device of a recording database into memory within one read transaction. The meta_
 * tables describe the devices, and those with a rate above 0 are signals while the rest are marker
 * streams. Markers from all streams are gathered and sorted first, because each signal device
 * receives them as annotations relative to its own first time stamp. A signal is read in parallel
 * where that works and otherwise by a sequential path that checks all rows before copying any
 * samples.
 */
#include "tavrin/io/db/load.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tavrin/util/buffer.hpp"
#include "io/db/common.hpp"
#include "io/db/rows.hpp"
#include "tavrin/io/db/npy.hpp"

namespace tavrin::io::db::load {

namespace {

// Rows sharing a local_clock come in rowid order, whichever way they are read.
constexpr const char* kOrder = "ORDER BY local_clock ASC, rowid ASC";

// What a device's meta_ table says about it. An sf above 0 marks a signal; anything else marks a
// stream of text events.
struct DevInfo {
  std::string id;
  std::vector<models::ChannelInfo> channels;
  double sf = 0.0;
};

// What the first pass learns of a row; the samples are copied straight from the blob later.
struct Chunk {
  // Values in the row's data blob, as its NPY header counts them.
  std::size_t elements = 0;
  // Elements divided by the channel count, rounded down; read_signal checks that nothing was left
  // over.
  std::size_t n_samples = 0;
  // Set for Fortran order, where the values of all channels for one sample lie next to each other.
  bool interleaved = false;
};

// One event on the clock of the time stamps; finish makes the onset relative to a device's start.
struct Marker {
  double onset;
  std::string description;
};

Result<std::optional<DevInfo>> read_meta(Connection& conn, const std::string& id) {
  auto st = conn.prepare(
      fmt::format("SELECT channels, channels_type, channels_unit, sf, id FROM {}", quoted_table("meta_", id)));
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // Just the first row is used. An empty meta table is no error: load_db skips that device.
  if (!*row) return std::optional<DevInfo>{};
  auto names = st->column_text_view(0);
  if (!names) return fail(names.error());
  auto types_t = st->column_text_view(1);
  if (!types_t) return fail(types_t.error());
  auto units_t = st->column_text_view(2);
  if (!units_t) return fail(units_t.error());
  auto sf = st->column_f64(3);
  if (!sf) return fail(sf.error());
  // The id column must be readable text, but its value is not used; the id taken from the table
  // name is the one that finds data_.
  if (auto own = st->column_text_view(4); !own) return fail(own.error());

  DevInfo d{id, {}, *sf};
  // The pieces are copies, so they do not depend on the column views.
  auto n = split_commas(*names), t = split_commas(*types_t), u = split_commas(*units_t);
  d.channels.reserve(n.size());
  // The names decide how many channels there are. With names "a,b,c" and types "eeg", channels b
  // and c get "misc"; missing units become "V", and surplus types or units are ignored.
  for (std::size_t i = 0; i < n.size(); ++i)
    d.channels.push_back({std::move(n[i]), i < t.size() ? t[i] : "misc", i < u.size() ? u[i] : "V", std::nullopt});
  return std::optional<DevInfo>(std::move(d));
}

// Appends to out, so the events of several marker streams collect in one list.
Status read_markers(Connection& conn, const DevInfo& dev, std::vector<Marker>& out) {
  auto st = conn.prepare(fmt::format("SELECT data, time FROM {} {}", quoted_table("data_", dev.id), kOrder));
  if (!st) return fail(st.error());
  const MarkerMismatch mismatch = [&](std::size_t texts, std::size_t stamps) {
    return TavrinError::npy(
        fmt::format("marker device {}: time ({}) and description ({}) lengths disagree", dev.id, stamps, texts));
  };
  std::vector<double> times;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto texts = decode_marker_row(*st, times, mismatch);
    if (!texts) return fail(texts.error());
    for (std::size_t i = 0; i < times.size(); ++i) out.push_back({times[i], std::move((*texts)[i])});
  }
  return {};
}

// Joins the parts of a signal device. The stored sf becomes the rate, and it is not recomputed
// from the time stamps.
models::DeviceData finish(DevInfo dev, models::DeviceData out, std::vector<double> time,
                          const std::vector<Marker>& markers) {
  // Onsets count from the device's first stamp: a marker at 105.5 in a device starting at 100
  // lands at 5.5, and one before the start gets a negative onset. Without stamps there is no
  // origin, so no annotations are made.
  if (!time.empty()) {
    out.annotations.reserve(markers.size());
    for (const auto& m : markers) out.annotations.push_back({m.onset - time.front(), 0.0, m.description});
  }
  out.id = std::move(dev.id);
  out.srate = dev.sf;
  out.channels = std::move(dev.channels);
  out.time = std::move(time);
  return out;
}

// Large devices are read on several connections at once (io/db/rows); anything unusual, and every
// small device, takes the sequential path below, which is also what gives the exact error.
std::optional<models::DeviceData> read_signal_parallel(Connection& conn, const DevInfo& dev) {
  // Any failure in this function returns nullopt rather than an error, which sends read_signal to
  // its sequential path.
  auto st = conn.prepare(fmt::format("SELECT rowid FROM {} {}", quoted_table("data_", dev.id), kOrder));
  if (!st) return std::nullopt;
  auto ids = rows::rowids_of(*st);
  if (!ids) return std::nullopt;
  const std::size_t nch = dev.channels.size();
  models::DeviceData out;
  std::vector<double> time;
  // Supplies the destination once the number of samples per channel is known.
  auto block = [&](std::size_t total) {
    util::buffer::Samples().swap(out.data);               // a second call drops the first block first
    out.data = util::buffer::uninitialised(nch * total);  // every value is written
    return out.data.data();
  };
  if (!rows::read_parallel(conn, {"data_" + dev.id, *ids, nch}, block, time)) return std::nullopt;
  out.time = std::move(time);
  return out;
}

// Two passes inside one read snapshot: the first checks every row and sizes the matrix, the
// second copies each blob once into its columns, so the peak is the matrix itself.
Result<models::DeviceData> read_signal(Connection& conn, DevInfo dev, const std::vector<Marker>& markers) {
  const std::size_t nch = dev.channels.size();
  if (nch == 0) return fail(TavrinError::invalid_channel_count(0));
  if (auto par = read_signal_parallel(conn, dev)) {
    // read_signal_parallel sets time on each success, so it can be dereferenced here. It is moved
    // out first because *par itself is handed over in the next call.
    std::vector<double> time = std::move(*par->time);
    return finish(std::move(dev), std::move(*par), std::move(time), markers);
  }
  // Both passes use this same text; its fixed order is what lets row i of the second pass match
  // chunks[i] of the first.
  const std::string sql = fmt::format("SELECT data, time FROM {} {}", quoted_table("data_", dev.id), kOrder);

  std::vector<Chunk> chunks;
  std::size_t total_time = 0, total_samples = 0;
  {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto data = st->column_blob(0);
      if (!data) return fail(data.error());
      auto dh = npy::parse_f64_header(*data);
      if (!dh) return fail(dh.error());
      auto time = st->column_blob(1);
      if (!time) return fail(time.error());
      auto th = npy::parse_f64_header(*time);
      if (!th) return fail(th.error());
      // With 4 channels, 1000 values give 250 samples; 1001 also give 250, which the check further
      // down catches because 4 * 250 is not 1001.
      chunks.push_back({dh->count, dh->count / nch, dh->fortran_order});
      total_samples += dh->count / nch;
      total_time += th->count;
    }
  }
  // Stamps and samples are compared as totals over all rows, not row by row, so a row may hold
  // more stamps than samples if others make up for it.
  if (total_time != total_samples)
    return fail(
        TavrinError::npy(fmt::format("Device {}: Total time samples ({}) do not match sum of chunk samples ({})",
                                     dev.id, total_time, total_samples)));
  for (const auto& c : chunks)
    if (c.elements != nch * c.n_samples)
      return fail(
          TavrinError::npy(fmt::format("Device {}: Chunk data length ({}) does not match channels * samples ({} * {})",
                                       dev.id, c.elements, nch, c.n_samples)));

  std::size_t cells;
  // Checked before allocating, since a wrapped product would give a matrix too small for the
  // copies below.
  if (__builtin_mul_overflow(nch, total_samples, &cells))
    return fail(TavrinError::npy(fmt::format("Device {}: recording too large", dev.id)));
  models::DeviceData out;
  out.data = util::buffer::samples(cells);
  std::vector<double> time(total_time);
  {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    // Two separate positions: o counts samples already placed in each channel's row, to counts
    // time stamps. They can differ between rows.
    std::size_t o = 0, to = 0;
    std::vector<double> tmp;
    for (const auto& c : chunks) {
      auto row = st->step();
      if (!row) return fail(row.error());
      // Running out of rows before the chunks are used up means the first pass no longer describes
      // the table.
      if (!*row) return fail(TavrinError::npy(fmt::format("Device {}: rows changed during the load", dev.id)));
      auto data = st->column_blob(0);
      auto tb = st->column_blob(1);
      if (!data || !tb) return fail(!data ? data.error() : tb.error());
      auto dh = npy::parse_f64_header(*data);
      auto th = npy::parse_f64_header(*tb);
      // The copies rely on sizes from the first pass, so the header is parsed and compared again.
      // The bound on th->count keeps the stamps inside the time vector.
      if (!dh || !th || dh->count != c.elements || to + th->count > total_time)
        return fail(TavrinError::npy(fmt::format("Device {}: rows changed during the load", dev.id)));
      const std::size_t k = c.n_samples;
      // Row by row: each channel's run is written sequentially.
      for (std::size_t ch = 0; ch < nch && k > 0; ++ch) {
        // Each channel owns total_samples consecutive values, and this chunk starts o values into
        // them.
        double* row = out.data.data() + ch * total_samples + o;
        // Three cases. Channel-by-channel little-endian data can be copied as bytes on a
        // little-endian host; big-endian data goes through f64_at value by value; interleaved data
        // is picked out with a stride. For 2 channels of 5 samples, sample 3 of channel 1 is
        // element 1 * 5 + 3 = 8 when stored by channel and 3 * 2 + 1 = 7 when interleaved.
        if (!c.interleaved && !dh->big_endian)
          std::memcpy(row, data->data() + dh->data_offset + ch * k * 8, k * 8);
        else if (!c.interleaved)
          for (std::size_t s = 0; s < k; ++s) row[s] = npy::f64_at(*data, *dh, ch * k + s);
        else
          for (std::size_t s = 0; s < k; ++s) row[s] = npy::f64_at(*data, *dh, s * nch + ch);
      }
      npy::copy_f64(*tb, *th, time.data() + to);
      o += k;
      to += th->count;
    }
  }

  return finish(std::move(dev), std::move(out), std::move(time), markers);
}

// Ends the read snapshot however the load leaves.
struct ReadSnapshot {
  Connection& conn;
  // Set after BEGIN succeeds, so a failed BEGIN is not followed by a COMMIT.
  bool open = false;
  ~ReadSnapshot() {
    // The result is dropped because a destructor has no way to report it, and a read transaction
    // has no changes to lose.
    if (open) (void)conn.exec("COMMIT");
  }
};

}  // namespace

Result<models::DeviceMap> load_db(std::string_view path) {
  auto conn = Connection::open_read_only(path);
  if (!conn) return fail(conn.error());
  // Declared after conn and therefore destroyed before it, so the COMMIT still finds the
  // connection open.
  ReadSnapshot snap{*conn};
  // Holds one view of the database across the listing, the metadata and both passes, so a writer
  // working meanwhile cannot change rows between them.
  if (auto r = conn->exec("BEGIN"); !r) return fail(r.error());
  snap.open = true;

  auto ids = list_device_ids(*conn);
  if (!ids) return fail(ids.error());
  std::vector<DevInfo> signals, marker_devs;
  for (const auto& id : *ids) {
    auto d = read_meta(*conn, id);
    if (!d) return fail(d.error());
    // A device whose meta table has no row is left out of the result.
    if (!*d) continue;
    ((*d)->sf > 0.0 ? signals : marker_devs).push_back(std::move(**d));
  }
  std::vector<Marker> markers;
  for (const auto& m : marker_devs)
    if (auto r = read_markers(*conn, m, markers); !r) return fail(r.error());
  // Streams were appended one after another, so the list is sorted by onset here. The stable sort
  // keeps listing order for equal onsets, and the NaN-aware comparison keeps the ordering valid.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const Marker& a, const Marker& b) { return nan_last_less(a.onset, b.onset); });

  models::DeviceMap out;
  for (auto& d : signals) {
    auto dev = read_signal(*conn, std::move(d), markers);
    if (!dev) return fail(dev.error());
    // Copied before the device is moved into the map, which would leave its id unspecified.
    std::string key = dev->id;
    out.insert_or_assign(std::move(key), std::move(*dev));
  }
  return out;
}

}  // namespace tavrin::io::db::load
