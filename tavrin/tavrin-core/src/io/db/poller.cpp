/*
 * Reads rows newer than a given local_clock from per-device SQLite tables and returns them as one
 * sample block or one sorted list of markers. Opening a poller lists the tables and picks the
 * marker devices. Each poll looks for its table among the cached names, refreshes them if it is
 * absent, and queries past the caller's clock. Sample polls try the parallel reader first, then
 * fall back to a sequential loop that decodes rows into chunks and joins them. The polls store no
 * position: the caller gets max_local_clock back and can pass it to the next poll.
 */
#include "tavrin/io/db/poller.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "io/db/common.hpp"
#include "tavrin/util/buffer.hpp"
#include "io/db/rows.hpp"
#include "tavrin/io/db/npy.hpp"

namespace tavrin::io::db::poller {

namespace {

// Callers read the columns by index, so their order matters: data 0, time 1, local_clock 2. The
// comparison is strict, which keeps a row at exactly the given clock from being returned again,
// and rowid gives rows with equal clocks a fixed order. A table name cannot be bound as a
// parameter, hence the quoting.
std::string rows_after_sql(std::string_view table) {
  return fmt::format("SELECT data, time, local_clock FROM {} WHERE local_clock > ? ORDER BY local_clock ASC, rowid ASC",
                     quoted_name(table));
}

// The larger of two clocks; a NaN on either side yields the other.
double max_clock(double a, double b) {
  // Comparisons with NaN are false, so the result of std::max would depend on the order of the
  // arguments.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Many new rows are read on several connections at once (io/db/rows); a few, or anything unusual,
// go through the sequential loop of poll_rows, which also gives the exact error.
constexpr std::size_t kParallelFromRows = 64;

// Every nullopt here means only that the sequential loop should do the work; no error is reported
// from this path.
std::optional<SampleBlock> poll_parallel(Connection& conn, const std::string& table, std::size_t n_channels,
                                         double since, std::optional<double> until) {
  const std::string q = quoted_name(table);
  {
    // Skipping 63 rows and asking for one finds a row only if at least 64 are newer than since.
    // The end of the span is not part of this count, so a short span with many rows after it still
    // passes.
    auto probe = conn.prepare_cached(
        fmt::format("SELECT rowid FROM {} WHERE local_clock > ? ORDER BY local_clock ASC, rowid ASC LIMIT 1 OFFSET {}",
                    q, kParallelFromRows - 1));
    if (!probe || !probe->bind_f64(1, since)) return std::nullopt;
    auto row = probe->step();
    if (!row || !*row) return std::nullopt;
  }
  auto st = conn.prepare_cached(
      fmt::format("SELECT rowid, local_clock FROM {} WHERE local_clock > ? ORDER BY local_clock ASC, rowid ASC", q));
  if (!st || !st->bind_f64(1, since)) return std::nullopt;
  std::vector<std::int64_t> ids;
  double max_lc = since;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto id = st->column_i64(0);
    auto lc = st->column_f64(1);
    if (!id || !lc) return std::nullopt;
    ids.push_back(*id);
    max_lc = max_clock(max_lc, *lc);
    // The test comes after the row is stored, so the first row past the end is kept and counts
    // towards max_lc. With until 10.0 and clocks 9.5, 10.2 and 10.4, the first two rows are taken
    // and the maximum is 10.2, as in poll_rows.
    if (until && *lc > *until) break;
  }
  SampleBlock block;
  // The total is in samples per channel: 8 channels and 1000 samples make room for 8000 doubles.
  auto dst = [&](std::size_t total) {
    std::vector<double>().swap(block.data);                // a second call drops the first block first
    block.data = util::buffer::zeros(n_channels * total);  // huge pages: a large block faults in a few steps
    return block.data.data();
  };
  if (!rows::read_parallel(conn, {table, ids, n_channels}, dst, block.time) || block.time.empty()) return std::nullopt;
  block.max_local_clock = max_lc;
  return block;
}

}  // namespace

Result<TableNames> fetch_table_names(Connection& conn) {
  auto names = list_tables(conn);
  if (!names) return fail(names.error());
  return TableNames(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
}

// A device counts as a marker device when the first row of its meta table has an sf of zero or
// less. Names that fail validation and empty meta tables are passed over, but a failed query ends
// the whole search.
Result<std::vector<std::string>> discover_marker_device_ids(Connection& conn, const TableNames& tables) {
  std::vector<std::string> ids;
  for (const auto& t : tables) {
    if (!t.starts_with("meta_")) continue;
    std::string id = t.substr(5);
    if (!validate_device_id(id)) continue;
    auto st = conn.prepare_cached(fmt::format("SELECT sf FROM {}", quoted_name(t)));
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    auto sf = st->column_f64(0);
    if (!sf) return fail(sf.error());
    if (*sf <= 0.0) ids.push_back(std::move(id));
  }
  // Sorting makes the order of the ids independent of the order in which the table names are
  // visited.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<MarkerBatch> poll_markers_impl(Connection& conn, std::span<const std::string> marker_ids, TableNames& tables,
                                      double since) {
  MarkerBatch batch;
  // Starting from since means a poll without new rows hands the caller's own clock back.
  batch.max_local_clock = since;
  bool refreshed = false;
  std::vector<double> times;
  for (const auto& id : marker_ids) {
    if (auto ok = validate_device_id(id); !ok) return fail(ok.error());
    std::string table = "data_" + id;
    if (!tables.contains(table)) {
      // The table list is read again at most once per call. After that, a device without a table
      // is skipped, not treated as an error.
      if (refreshed) continue;
      auto fresh = fetch_table_names(conn);
      if (!fresh) return fail(fresh.error());
      tables = std::move(*fresh);
      refreshed = true;
      if (!tables.contains(table)) continue;
    }
    auto st = conn.prepare_cached(rows_after_sql(table));
    if (!st) return fail(st.error());
    if (auto b = st->bind_f64(1, since); !b) return fail(b.error());
    const MarkerMismatch mismatch = [&](std::size_t texts, std::size_t stamps) {
      return TavrinError::npy(
          fmt::format("Marker device {}: description count ({}) does not match onset count ({})", id, texts, stamps));
    };
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // The row's clock is read with its blobs, before either is decoded.
      auto lc = st->column_f64(2);
      if (!lc) return fail(lc.error());
      // The loop below walks times and takes the text at the same index, so both must have the
      // same length; mismatch builds the error for a row where they differ. The times vector is
      // reused from row to row.
      auto texts = decode_marker_row(*st, times, mismatch);
      if (!texts) return fail(texts.error());
      for (std::size_t i = 0; i < times.size(); ++i)
        batch.markers.push_back({id, std::move((*texts)[i]), *lc, times[i], 0.0});
      batch.max_local_clock = max_clock(batch.max_local_clock, *lc);
    }
  }
  // Markers were gathered device by device and are merged here by clock, then onset, then device
  // name. At equal clocks, onset 4.90 of device B comes before onset 4.95 of device A. Complete
  // ties keep the order in which they were read.
  std::stable_sort(batch.markers.begin(), batch.markers.end(), [](const PolledMarker& a, const PolledMarker& b) {
    if (int c = nan_last_cmp(a.local_clock, b.local_clock)) return c < 0;
    if (int c = nan_last_cmp(a.onset, b.onset)) return c < 0;
    return a.source_device < b.source_device;
  });
  return batch;
}

Result<DatabasePoller> DatabasePoller::open(std::string_view path) {
  auto conn = Connection::open_read_only(path);
  if (!conn) return fail(conn.error());
  DatabasePoller p;
  p.conn_ = std::move(*conn);
  auto tables = fetch_table_names(p.conn_);
  if (!tables) return fail(tables.error());
  p.table_names_ = std::move(*tables);
  // Discovery works on the table names, so they must be loaded first. The ids are settled here: a
  // later refresh of the names in poll_markers does not search for marker devices again.
  auto ids = discover_marker_device_ids(p.conn_, p.table_names_);
  if (!ids) return fail(ids.error());
  p.marker_device_ids_ = std::move(*ids);
  return p;
}

Result<MarkerBatch> DatabasePoller::poll_markers(double last_local_clock) {
  return poll_markers_impl(conn_, marker_device_ids_, table_names_, last_local_clock);
}

Result<std::optional<SampleBlock>> DatabasePoller::poll_samples(std::string_view device_id, std::size_t n_channels,
                                                                double last_local_clock) {
  return poll_rows(device_id, n_channels, last_local_clock, std::nullopt);
}

Result<std::optional<SampleBlock>> DatabasePoller::poll_samples_until(std::string_view device_id,
                                                                      std::size_t n_channels, double since,
                                                                      double until) {
  // No clock compares greater than NaN, so the loop would never see the end of the span and would
  // read everything after since.
  if (std::isnan(until))
    return fail(TavrinError::invalid_parameter("poll_samples_until: the end of the span is not a number"));
  return poll_rows(device_id, n_channels, since, until);
}

Result<std::optional<SampleBlock>> DatabasePoller::poll_rows(std::string_view device_id, std::size_t n_channels,
                                                             double last_local_clock, std::optional<double> until) {
  using Out = std::optional<SampleBlock>;
  // The channel count is a divisor further down, so zero has to be turned away before any row is
  // read.
  if (n_channels == 0) return fail(TavrinError::invalid_channel_count(0));
  if (auto ok = validate_device_id(device_id); !ok) return fail(ok.error());
  std::string table = fmt::format("data_{}", device_id);
  if (!table_names_.contains(table)) {
    auto fresh = fetch_table_names(conn_);
    if (!fresh) return fail(fresh.error());
    table_names_ = std::move(*fresh);
    // A device whose table does not exist even after the refresh gives an empty result, not an
    // error.
    if (!table_names_.contains(table)) return Out{};
  }

  // Nothing from a failed parallel attempt is kept; the loop below starts again from
  // last_local_clock.
  if (auto par = poll_parallel(conn_, table, n_channels, last_local_clock, until)) return Out(std::move(*par));

  std::size_t used = 0;  // chunks_ keeps its elements (and their capacity) between calls
  std::size_t n = 0;
  double max_lc = last_local_clock;
  {
    auto st = conn_.prepare_cached(rows_after_sql(table));
    if (!st) return fail(st.error());
    if (auto b = st->bind_f64(1, last_local_clock); !b) return fail(b.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto data = st->column_blob(0);
      if (!data) return fail(TavrinError::npy(fmt::format("data blob: {}", data.error().sqlite_error()->text)));
      auto time = st->column_blob(1);
      if (!time) return fail(TavrinError::npy(fmt::format("time blob: {}", time.error().sqlite_error()->text)));
      auto lc = st->column_f64(2);
      if (!lc) return fail(lc.error());
      // The list grows only when all earlier chunks are in use. The reference is taken after that,
      // since growing may move the elements.
      if (used == chunks_.size()) chunks_.emplace_back();
      SampleChunk& c = chunks_[used];
      auto fortran = npy::read_npy_f64_into(*data, c.data);
      if (!fortran) return fail(fortran.error());
      if (auto r = npy::read_npy_f64_into(*time, c.time); !r) return fail(r.error());
      const std::size_t d = c.data.size(), t = c.time.size();
      // With 8 channels, 32 values make 4 samples, which then need exactly 4 time stamps; 30
      // values are refused.
      if (d % n_channels != 0)
        return fail(TavrinError::npy(fmt::format(
            "Device {}: chunk data length ({}) is not a multiple of n_channels ({})", device_id, d, n_channels)));
      const std::size_t k = d / n_channels;
      if (t != k)
        return fail(TavrinError::npy(
            fmt::format("Device {}: per-sample time length ({}) does not match chunk samples ({})", device_id, t, k)));
      c.n_samples = k;
      c.fortran_order = *fortran;
      ++used;
      n += k;
      max_lc = max_clock(max_lc, *lc);
      // The first row past the end still holds the samples that straddle it; nothing after.
      if (until && *lc > *until) break;
    }
  }
  // Rows may have been read and still hold no samples, which also counts as an empty result.
  if (n == 0) return Out{};

  SampleBlock block;
  // Each channel takes n consecutive places, so channel ch starts at ch * n; o counts the samples
  // per channel already filled by earlier chunks.
  block.data.assign(n_channels * n, 0.0);
  time_buffer_.clear();
  time_buffer_.reserve(n);
  std::size_t o = 0;
  for (std::size_t i = 0; i < used; ++i) {
    const SampleChunk& c = chunks_[i];
    const std::size_t k = c.n_samples;
    if (k == 0) continue;
    // In C order a chunk already stores each channel in one run. With 2 channels, n = 5, o = 3 and
    // k = 2, channel 1 moves from places 2 and 3 of the chunk to 8 and 9 of the block.
    if (!c.fortran_order) {
      for (std::size_t ch = 0; ch < n_channels; ++ch)
        std::copy_n(c.data.data() + ch * k, k, block.data.data() + ch * n + o);
    } else {
      // In Fortran order the channel index varies fastest, so the values are transposed one by
      // one: with 2 channels, sample 1 of channel 0 sits at place 2.
      for (std::size_t ch = 0; ch < n_channels; ++ch)
        for (std::size_t s = 0; s < k; ++s) block.data[ch * n + o + s] = c.data[s * n_channels + ch];
    }
    time_buffer_.insert(time_buffer_.end(), c.time.begin(), c.time.end());
    o += k;
  }
  block.time = std::move(time_buffer_);
  // The storage has gone to the block, so the member is reset to a known empty state and the next
  // call reserves anew.
  time_buffer_ = {};
  block.max_local_clock = max_lc;
  return Out(std::move(block));
}

}  // namespace tavrin::io::db::poller
