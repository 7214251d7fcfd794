/*
 * Reads what a recording database says about its devices without loading their signals, and in a
 * second pass counts dropped samples. read_summary walks the device ids, takes the rate and
 * channel lists from each meta_ table, reads two edge chunks of the data_ table for the time span,
 * then adds metadata and montage. Failures in the required parts end the whole read, while
 * metadata and montage fall back to nullopt. read_dropout_stats is the costly path: it goes
 * through every data chunk of each device that has a streaming channel. Both work on their own
 * read-only connection.
 */
#include "tavrin/io/db/summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "io/db/common.hpp"
#include "io/text.hpp"
#include "tavrin/io/db/npy.hpp"

namespace tavrin::io::db::summary {

namespace {

// Trims each part but drops none, so the name, type and unit lists keep their positions and still
// match by index.
std::vector<std::string> split_trimmed(std::string_view s) {
  auto parts = split_commas(s);
  for (auto& p : parts) p = std::string(text::trim_unicode(p));
  return parts;
}

// Folds an empty string into nullopt, so callers have one way to test for a missing value.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// A missing key, a value that is not a string and an empty string all give nullopt; numbers are
// not converted to text.
std::optional<std::string> json_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return non_empty(it->get<std::string>());
}

}  // namespace

// Equal stamps give 0, while reversed stamps or a NaN fail the comparison and give nullopt.
std::optional<double> DeviceSummary::duration_secs() const {
  if (first_ts && last_ts && *first_ts <= *last_ts) return *last_ts - *first_ts;
  return std::nullopt;
}

// The longest span of a single device, not the time from the earliest start to the latest end:
// devices covering 0 to 10 s and 100 to 105 s give 10.
std::optional<double> RecordingSummary::duration_secs() const {
  std::optional<double> best;
  for (const auto& d : devices) {
    // The negated comparison also skips a device whose stamps include NaN, which would otherwise
    // spoil the maximum.
    if (!d.first_ts || !d.last_ts || !(*d.last_ts >= *d.first_ts)) continue;
    double v = *d.last_ts - *d.first_ts;
    if (!best || v > *best) best = v;
  }
  return best;
}

// Counts by channel type, not by name. A device typed eeg, eeg, battery adds 2, but one typed
// misc, misc adds 2 as well, because a device with no signal type at all counts in full.
std::size_t RecordingSummary::total_signal_channels() const {
  std::size_t total = 0;
  for (const auto& d : devices) {
    std::size_t n = d.channel_types.size(), k = 0;
    for (const auto& t : d.channel_types) {
      std::string l = text::ascii_lower(text::trim_unicode(t));
      if (l != "misc" && l != "sample" && l != "contact" && l != "battery") ++k;
    }
    total += k ? k : n;
  }
  return total;
}

// Derives the model by cutting the id off the end of the name: "amp_0042" with id "0042" gives
// "amp". Trailing separators go only when the id matched, and a name that leaves nothing falls
// back to the id.
std::string device_model(std::string_view name, std::string_view device_id) {
  std::string_view m = name;
  if (m.ends_with(device_id)) {
    m.remove_suffix(device_id.size());
    while (!m.empty() && (m.back() == '_' || m.back() == '-')) m.remove_suffix(1);
  }
  m = text::trim_unicode(m);
  return m.empty() ? std::string(device_id) : std::string(m);
}

// Orders by local_clock and decodes one chunk, taking its first or last stamp. No row, or an edge
// chunk with zero values, is a success holding nullopt; a failed query or an undecodable blob is
// an error.
Result<std::optional<double>> read_edge_timestamp(Connection& conn, std::string_view table, Edge edge) {
  auto st = conn.prepare(fmt::format("SELECT time FROM {} ORDER BY local_clock {} LIMIT 1", quoted_name(table),
                                     edge == Edge::First ? "ASC" : "DESC"));
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<double>{};
  auto blob = st->column_blob(0);
  if (!blob) return fail(blob.error());
  auto h = npy::parse_f64_header(*blob);
  if (!h) return fail(h.error());
  if (h->count == 0) return std::optional<double>{};
  // The count is known to be at least 1 here, so count - 1 cannot wrap around.
  return std::optional<double>(npy::f64_at(*blob, *h, edge == Edge::First ? 0 : h->count - 1));
}

// Metadata is optional, so every failure becomes nullopt and the caller cannot tell a missing
// column from a failed query. Only the first row is looked at.
std::optional<std::string> read_metadata_json(Connection& conn, std::string_view table) {
  {
    auto st = conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name='metadata'");
    if (!st || !st->bind_text(1, table)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
  }
  auto st = conn.prepare(fmt::format("SELECT metadata FROM {}", quoted_name(table)));
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  auto v = st->column_text(0);
  // Trimming serves just the blank test; the text is returned with its own white space.
  if (!v || text::trim_unicode(*v).empty()) return std::nullopt;
  return std::move(*v);
}

// The montage table takes precedence over the metadata JSON. Once the table exists its answer is
// final: without a usable template_name the result is nullopt, and the JSON is not consulted.
std::optional<DeviceMontage> read_device_montage(Connection& conn, std::string_view device_id,
                                                 const std::optional<std::string>& metadata_json) {
  const std::string table = fmt::format("montage_{}", device_id);
  bool has_table = false;
  if (auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
      st && st->bind_text(1, table)) {
    auto row = st->step();
    has_table = row && *row;
  }
  if (has_table) {
    auto st = conn.prepare(fmt::format("SELECT key, value FROM {}", quoted_name(table)));
    if (!st) return std::nullopt;
    std::optional<std::string> name, templ, ref;
    // When a key occurs twice the row read last wins, and a null value clears what an earlier row
    // set.
    for (;;) {
      auto row = st->step();
      if (!row) return std::nullopt;
      if (!*row) break;
      auto key = st->column_text(0);
      if (!key) return std::nullopt;
      std::optional<std::string> value;
      if (!st->is_null(1)) {
        auto v = st->column_text(1);
        if (!v) return std::nullopt;
        value = std::move(*v);
      }
      if (*key == "template_name")
        name = std::move(value);
      else if (*key == "template")
        templ = std::move(value);
      else if (*key == "reference")
        ref = std::move(value);
    }
    if (!name || name->empty()) return std::nullopt;
    return DeviceMontage{*name, non_empty(templ), non_empty(ref)};
  }
  if (!metadata_json) return std::nullopt;
  // Parsing with exceptions switched off turns malformed text into a discarded value, tested on
  // the next line.
  auto doc = nlohmann::json::parse(*metadata_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto cv = doc.find("corvana");
  if (cv == doc.end() || !cv->is_object()) return std::nullopt;
  auto name = json_string(*cv, "template_name");
  if (!name) return std::nullopt;
  // The reference comes from the top level of the document, unlike the two template fields, which
  // sit inside the nested object.
  return DeviceMontage{*name, json_string(*cv, "template"), json_string(doc, "reference")};
}

// Devices come out in the order of list_device_ids. One without a meta row or with a rate of 0 or
// less is left out quietly; any other failure in a required field fails the whole summary.
Result<RecordingSummary> read_summary(std::string_view path) {
  auto conn = Connection::open_read_only(path);
  if (!conn) return fail(conn.error());
  auto ids = list_device_ids(*conn);
  if (!ids) return fail(ids.error());
  RecordingSummary out;
  for (const auto& id : *ids) {
    const std::string meta = "meta_" + id;
    DeviceSummary d;
    std::string own_id;
    {
      auto st = conn->prepare(
          fmt::format("SELECT channels, channels_type, channels_unit, sf, id FROM {}", quoted_name(meta)));
      if (!st) return fail(st.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) continue;
      // The text views are split into owned strings inside this block, before the statement they
      // came from goes out of scope.
      auto ch = st->column_text_view(0);
      if (!ch) return fail(ch.error());
      auto ty = st->column_text_view(1);
      if (!ty) return fail(ty.error());
      auto un = st->column_text_view(2);
      if (!un) return fail(un.error());
      auto sf = st->column_f64(3);
      if (!sf) return fail(sf.error());
      auto own = st->column_text(4);
      if (!own) return fail(own.error());
      if (*sf <= 0.0) continue;
      d.srate = *sf;
      d.channels = split_trimmed(*ch);
      d.channel_types = split_trimmed(*ty);
      d.channel_units = split_trimmed(*un);
      own_id = std::move(*own);
    }
    const std::string data = "data_" + id;
    auto first = read_edge_timestamp(*conn, data, Edge::First);
    if (!first) return fail(first.error());
    auto last = read_edge_timestamp(*conn, data, Edge::Last);
    if (!last) return fail(last.error());
    d.first_ts = *first;
    d.last_ts = *last;
    d.metadata_json = read_metadata_json(*conn, meta);
    d.montage = read_device_montage(*conn, id, d.metadata_json);
    // The name is the id column of the meta row; the table suffix is what gets cut from it.
    d.model = device_model(own_id, id);
    d.id = id;
    out.devices.push_back(std::move(d));
  }
  return out;
}

// Gives nullopt when no device has a streaming channel, which differs from stats full of zeros.
// Counts and seconds are summed over devices, so dropouts at the same moment on two devices add
// up.
Result<std::optional<DropoutStats>> read_dropout_stats(std::string_view path) {
  auto conn = Connection::open_read_only(path);
  if (!conn) return fail(conn.error());
  auto ids = list_device_ids(*conn);
  if (!ids) return fail(ids.error());
  DropoutStats s;
  bool counted = false;
  for (const auto& id : *ids) {
    std::size_t c = 1, stream_pos = 0;
    bool has_stream = false;
    double sf;
    {
      auto st = conn->prepare(fmt::format("SELECT channels, sf FROM {}", quoted_table("meta_", id)));
      if (!st) return fail(st.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) continue;
      auto ch = st->column_text(0);
      if (!ch) return fail(ch.error());
      auto f = st->column_f64(1);
      if (!f) return fail(f.error());
      sf = *f;
      if (sf <= 0.0) continue;
      auto parts = split_commas(*ch);
      c = parts.size();
      // The first matching name wins, and its position selects the channel inside every chunk
      // below.
      for (std::size_t i = 0; i < parts.size(); ++i)
        if (text::iequals_ascii(text::trim_unicode(parts[i]), "streaming")) {
          stream_pos = i;
          has_stream = true;
          break;
        }
    }
    if (!has_stream) continue;

    // Chunks must arrive in clock order, because the episode count carries state from one chunk
    // into the next.
    auto st = conn->prepare(fmt::format("SELECT data FROM {} ORDER BY local_clock ASC", quoted_table("data_", id)));
    if (!st) return fail(st.error());
    std::uint64_t dropped = 0, total = 0;
    std::uint32_t episodes = 0;
    // Kept outside the chunk loop, so a dropout that crosses a chunk boundary counts as one
    // episode. It starts afresh for each device.
    bool prev = false;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto blob = st->column_blob(0);
      if (!blob) return fail(blob.error());
      auto h = npy::parse_f64_header(*blob);
      if (!h) return fail(h.error());
      if (h->count % c != 0)
        return fail(TavrinError::npy(
            fmt::format("dropout: device {} chunk length {} not divisible by {} channels", id, h->count, c)));
      const std::size_t n = h->count / c;
      for (std::size_t j = 0; j < n; ++j) {
        // Finds sample j of the streaming channel in either layout. With 3 channels, 4 samples,
        // position 2 and j = 1, Fortran order gives index 5 and C order gives 9.
        double v = npy::f64_at(*blob, *h, h->fortran_order ? j * c + stream_pos : stream_pos * n + j);
        // Values 1, 0, 0, 1, 0 make 3 dropped samples in 2 episodes.
        bool drop = v < 0.5;
        if (drop) {
          ++dropped;
          if (!prev && episodes < std::numeric_limits<std::uint32_t>::max()) ++episodes;
        }
        prev = drop;
      }
      total += n;
    }
    counted = true;
    s.dropped_samples += dropped;
    s.total_samples += total;
    // Adds in 64 bits and then clamps, so the 32-bit total sticks at its maximum instead of
    // wrapping.
    s.episodes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{s.episodes} + episodes, std::numeric_limits<std::uint32_t>::max()));
    // Each device uses its own rate: 128 dropped samples at 256 Hz add 0.5 s.
    if (sf > 0.0) s.dropped_secs += static_cast<double>(dropped) / sf;
  }
  if (!counted) return std::optional<DropoutStats>{};
  s.has_dropouts = s.dropped_samples > 0;
  return std::optional<DropoutStats>(s);
}

}  // namespace tavrin::io::db::summary
