/*
 * Captures the latest stretch of EEG from the live signal buffers and turns it into a JSON payload
 * that fits a byte limit. A snapshot copies the EEG channels of a limited number of devices out of
 * the application state and crops the devices to their common time span where timestamps allow.
 * Encoding then works on that copy alone: it brings samples to microvolts, orders and limits
 * channels, and compresses the windows in parallel. It doubles the decimation factor until the
 * estimated message fits, and gives up past the largest factor.
 */
#include "backend/chat_client/eeg.hpp"

#include "backend/chat_client/protocol.hpp"
#include "device_meta/device_meta.hpp"
#include "util/text.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace plexa::backend::chat_client::eeg {

namespace {
// Compared with names already reduced to lower-case ASCII letters and digits, so an entry with a
// capital, space or underscore could not match.
constexpr std::array<std::string_view, 12> kNonEegPrefixes = {
    "contact", "acc", "gyro", "marker", "status", "trigger", "battery", "quality", "impedance", "ppg", "eda", "temp"};

// A serializer sink that counts the bytes and stores none, so a message can be measured without
// building its text.
struct ByteCounter : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t n = 0;
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t len) override { n += len; }
};

// Equals the length of an unindented dump. The strict handler throws on strings that are not valid
// UTF-8.
std::size_t compact_length(const Json& v) {
  auto counter = std::make_shared<ByteCounter>();
  nlohmann::detail::serializer<Json> s(counter, ' ', nlohmann::detail::error_handler_t::strict);
  s.dump(v, false, false, 0);
  return counter->n;
}

std::size_t digits(std::size_t v) {
  std::size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

Json finite_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

using util::base64_length;

// The message's length once the single digit 0 standing for its size is replaced by that size.
std::size_t with_own_digits(std::size_t s) {
  // Iterates because the size's own digits lengthen the message. With s = 998 the first step gives
  // 998 + 3 - 1 = 1000, which has four digits, so the next gives 1001, and that repeats itself and
  // is returned.
  std::size_t v = s;
  for (;;) {
    std::size_t next = s + digits(v) - 1;
    if (next == v) return v;
    v = next;
  }
}

// libdeflate writes standard zlib streams (RFC 1950) at the chosen level, about three times as fast
// as zlib's own compressor on EEG samples, which hardly repeat.
class Compressor {
 public:
  explicit Compressor(int level) : c_(libdeflate_alloc_compressor(level)) {
    if (!c_) throw std::runtime_error("zlib compression failed");
  }
  ~Compressor() { libdeflate_free_compressor(c_); }
  // The class owns a raw libdeflate handle; a copy would free it twice.
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  void compress(const void* data, std::size_t n, std::string& out) {
    // The size handed to the callback may be the grown capacity: the bound is what was asked for.
    const std::size_t bound = libdeflate_zlib_compress_bound(c_, n);
    out.resize_and_overwrite(bound,
                             [&](char* p, std::size_t) { return libdeflate_zlib_compress(c_, data, n, p, bound); });
    // Even empty input yields a zlib header and checksum, so an empty result means libdeflate
    // returned 0 for failure.
    if (out.empty()) throw std::runtime_error("zlib compression failed");
  }

 private:
  libdeflate_compressor* c_;
};

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The count is samples per channel after thinning, not the total over channels.
struct Deflated {
  std::string zlib;
  std::size_t count = 0;
};

// Samples 0, d, 2d, ... of every channel as little-endian float32, channel after channel, as one
// zlib stream at level 3.
Deflated deflate_window(const DeviceWindow& w, std::size_t d) {
  Deflated r;
  // Rounds up because sample 0 is kept: 1001 samples at d = 4 give 251, the last being sample
  // 1000. The first channel sets the count for the whole window.
  r.count = w.samples.empty() ? 0 : (w.samples[0].size() + d - 1) / d;
  const std::size_t n = r.count * w.samples.size();
  // The memory starts uninitialised; the padding and copying below must together fill all r.count
  // slots of each channel.
  auto raw = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  std::uint32_t* out = raw.get();
  for (const auto& ch : w.samples) {
    const std::size_t have = std::min(r.count, (ch.size() + d - 1) / d);
    std::fill(out + have, out + r.count, 0u);  // a short channel is padded with zeros
    if (d == 1 && kLittleEndian) {
      std::memcpy(out, ch.data(), have * 4);
    } else {
      for (std::size_t i = 0, k = 0; k < have; i += d, ++k) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(ch[i]);
        if constexpr (!kLittleEndian) bits = __builtin_bswap32(bits);
        out[k] = bits;
      }
    }
    out += r.count;
  }
  // A compressor per call keeps parallel calls from sharing one handle.
  Compressor(3).compress(raw.get(), n * 4, r.zlib);
  return r;
}

}  // namespace

// The type must be "eeg" in any letter case, and the name must not start like an auxiliary signal:
// "ACC_X" reduces to "accx" and is rejected, while "Fp1" is kept.
bool is_eeg_channel(std::string_view name, std::string_view type) {
  if (type.size() != 3 || !util::ascii_iequals(type, "eeg")) return false;
  std::string reduced;
  for (unsigned char c : name)
    if (std::isalnum(c) && c < 128) reduced.push_back(util::ascii_lower(static_cast<char>(c)));
  // The shortest prefix has three characters, so names such as "C3" cannot match one.
  if (reduced.size() < 3) return true;
  for (auto p : kNonEegPrefixes)
    if (reduced.starts_with(p)) return false;
  return true;
}

std::optional<Snapshot> snapshot(const state::AppState& st) {
  Snapshot snap;
  for (const auto& [key, buf] : st.live.signal_buffers) {  // std::map: byte-wise key order
    double rate = buf.sampling_rate;
    if (!std::isfinite(rate) || rate <= 0 || buf.samples.empty()) continue;
    const auto& names = *buf.channel_names;
    const auto& types = *buf.channel_types;
    std::vector<std::size_t> eeg;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (i < buf.samples.size() && i < types.size() && is_eeg_channel(names[i], types[i])) eeg.push_back(i);
    if (eeg.empty()) continue;
    // Counted before the device limit is applied, so that the omitted count below includes the
    // devices skipped here.
    ++snap.source_device_count;
    if (snap.devices.size() >= kMaxDevices) continue;
    auto n = static_cast<std::size_t>(std::max<long long>(0, std::llround(kWindowSec * rate)));
    SnapshotDevice dev;
    dev.device_id = key;
    dev.sampling_rate = rate;
    // The shortest EEG channel, capped at the window length, sets one length for all channels.
    // Each then gives its last m samples, which keeps the columns level at their newest end.
    std::size_t m = SIZE_MAX;
    for (std::size_t i : eeg) m = std::min(m, std::min(n, buf.samples[i].size()));
    dev.channel_names.reserve(eeg.size());
    dev.samples.reserve(eeg.size());
    for (std::size_t i : eeg) {
      dev.channel_names.push_back(names[i]);
      const auto& col = buf.samples[i];
      std::vector<float> v(m);
      float* out = v.data();
      // The buffer may hand over the range in several contiguous runs, so out moves on after each
      // one. The inner n is the run's length and hides the window length.
      col.for_each_run(col.size() - m, m, [&](const double* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(p[k]);
        out += n;
      });
      dev.samples.push_back(std::move(v));
    }
    if (buf.timestamps.size() >= m) {
      std::vector<double> ts(m);
      double* out = ts.data();
      buf.timestamps.for_each_run(buf.timestamps.size() - m, m, [&](const double* p, std::size_t n) {
        std::copy(p, p + n, out);
        out += n;
      });
      bool ok = true;
      // Alignment searches the timestamps by bisection, so they must be finite and strictly
      // increasing. One bad value leaves the device without timestamps, which sends a multi-device
      // snapshot to the fallback.
      for (std::size_t k = 0; k < m && ok; ++k)
        if (!std::isfinite(ts[k]) || (k > 0 && !(ts[k] > ts[k - 1]))) ok = false;
      if (ok) dev.timestamps = std::move(ts);
    }
    if (st.devices_info().is_object())
      if (auto it = st.devices_info().find(key); it != st.devices_info().end())
        dev.device_name = device_meta::display_name(key, *it);
    if (dev.device_name.empty()) dev.device_name = key;
    snap.devices.push_back(std::move(dev));
  }
  if (snap.devices.empty()) return std::nullopt;
  snap.omitted_device_count = snap.source_device_count - snap.devices.size();
  align(snap);
  return snap;
}

// Sets the alignment fields and, for several devices with usable timestamps, crops them in place
// to the shared span. Samples are not resampled or shifted.
void align(Snapshot& snap) {
  auto fallback = [&] {
    snap.alignment_method = "independent_trailing_windows";
    snap.alignment_status = "fallback";
    snap.common_time_start.reset();
    snap.common_time_end.reset();
  };
  if (snap.devices.size() == 1) {
    snap.alignment_method = "single_device";
    snap.alignment_status = "not_applicable";
    const auto& ts = snap.devices[0].timestamps;
    if (!ts.empty()) {
      snap.common_time_start = ts.front();
      snap.common_time_end = ts.back();
    }
    return;
  }
  // The crop applies one index range to both timestamps and samples, so their lengths must agree.
  for (const auto& d : snap.devices)
    if (d.timestamps.empty() || d.samples.empty() || d.timestamps.size() != d.samples[0].size()) return fallback();
  double start = -INFINITY, end = INFINITY;
  for (const auto& d : snap.devices) {
    start = std::max(start, d.timestamps.front());
    end = std::min(end, d.timestamps.back());
  }
  if (start > end) return fallback();
  double window_start = std::max(start, end - kWindowSec);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // All ranges are found before anything is cropped, so a fallback here leaves every device whole.
  for (const auto& d : snap.devices) {
    auto i0 = static_cast<std::size_t>(std::lower_bound(d.timestamps.begin(), d.timestamps.end(), window_start) -
                                       d.timestamps.begin());
    auto i1 = static_cast<std::size_t>(std::upper_bound(d.timestamps.begin(), d.timestamps.end(), end) -
                                       d.timestamps.begin());
    // A device can span the overlap yet have no sample inside it: timestamps 0 and 10 against a
    // span of 4 to 6 give i0 = i1 = 1.
    if (i0 >= i1) return fallback();
    ranges.emplace_back(i0, i1);
  }
  double cs = -INFINITY, ce = INFINITY;
  for (std::size_t k = 0; k < snap.devices.size(); ++k) {
    auto& d = snap.devices[k];
    auto [i0, i1] = ranges[k];
    auto crop = [&](auto& v) {
      // The tail goes first, since erasing the front would shift i1.
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i1), v.end());
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i0));
    };
    crop(d.timestamps);
    for (auto& ch : d.samples) crop(ch);
    cs = std::max(cs, d.timestamps.front());
    ce = std::min(ce, d.timestamps.back());
  }
  snap.alignment_method = "common_overlap_crop_no_resampling";
  snap.alignment_status = "aligned";
  snap.common_time_start = cs;
  snap.common_time_end = ce;
}

void ensure_microvolts(DeviceWindow& w) {
  // The median of the k finite magnitudes (element k / 2 when sorted) is at most 0.001 exactly when
  // more than k / 2 of them are; a magnitude above 1.0 settles it at once.
  std::size_t k = 0, small = 0;
  for (const auto& ch : w.samples) {
    std::size_t kc = 0, sc = 0;
    bool big = false;
    for (float v : ch) {
      float a = std::fabs(v);
      // False for NaN and infinity, which therefore stay out of the median.
      bool finite = a <= std::numeric_limits<float>::max();
      kc += finite;
      sc += a <= 0.001f;
      big |= finite && a > 1.0f;
    }
    if (big) return;
    k += kc;
    small += sc;
  }
  // With k = 4 the median is sorted element 2, so at least three small values are needed. No
  // finite sample means no scaling.
  if (k == 0 || small < k / 2 + 1) return;
  for (auto& ch : w.samples)
    for (float& v : ch) v *= 1'000'000.0f;
}

// Returns indices ordered by the first letter of the trimmed name, ties by the bytes of the full
// name. Fp1, O2, Cz, O1 give 3, 1, 2, 0.
std::vector<std::size_t> viewer_sort_indices(const std::vector<std::string>& names) {
  auto rank = [](const std::string& n) {
    std::string_view t = util::trim(n);
    if (t.empty()) return 6;
    switch (util::ascii_upper(t[0])) {
      case 'O': return 0;
      case 'P': return 1;
      case 'C': return 2;
      case 'T': return 3;
      case 'A': return 4;
      case 'F': return 5;
      default: return 6;
    }
  };
  std::vector<std::size_t> idx(names.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    int ra = rank(names[a]), rb = rank(names[b]);
    if (ra != rb) return ra < rb;
    return names[a] < names[b];
  });
  return idx;
}

std::optional<Json> encode_raw_window(Snapshot snap, std::size_t max_bytes) {
  std::vector<DeviceWindow> windows = std::move(snap.devices);
  // Runs before channels are dropped, so those cut below still count towards the unit decision.
  tbb::parallel_for(std::size_t{0}, windows.size(), [&](std::size_t k) { ensure_microvolts(windows[k]); });
  for (auto& w : windows) {
    auto order = viewer_sort_indices(w.channel_names);
    // Cuts from the end of the viewer order, so unranked names go first, then those starting with
    // F.
    if (order.size() > kMaxChannels) order.resize(kMaxChannels);
    std::vector<std::string> names;
    std::vector<std::vector<float>> samples;
    for (std::size_t i : order) {
      names.push_back(std::move(w.channel_names[i]));
      samples.push_back(std::move(w.samples[i]));
    }
    w.channel_names = std::move(names);
    w.samples = std::move(samples);
  }
  std::string now = protocol::utc_now_iso();
  std::size_t raw_total = 0;
  for (const auto& w : windows) raw_total += w.samples.size() * (w.samples.empty() ? 0 : w.samples[0].size()) * 4;
  // Factors are tried in order. When the samples' base64 alone could overrun the limit, the next
  // factor is compressed alongside, so a message that needs thinning costs one parallel pass.
  std::map<int, std::vector<Deflated>> passes;
  auto compress_passes = [&](int d) {
    std::vector<int> factors = {d};
    // Base64 takes 4 bytes for every 3, hence raw * 4 against limit * 3; 128 bits keep the
    // products from overflowing. For 900,000 raw bytes and a limit of 1,000,000, 3.6 million
    // exceeds 3 million, so factor 2 is compressed too.
    if (d<kMaxDecimation&& static_cast<unsigned __int128>(raw_total / static_cast<std::size_t>(d)) *
          4> static_cast<unsigned __int128>(max_bytes) *
        3)
      factors.push_back(d * 2);
    std::vector<std::vector<Deflated>*> out;
    for (int f : factors) {
      // Map elements keep their address when another factor is added, so the stored pointers stay
      // valid. Sizing the vectors first lets each task write its own slot.
      passes[f].resize(windows.size());
      out.push_back(&passes[f]);
    }
    tbb::parallel_for(std::size_t{0}, windows.size() * factors.size(), [&](std::size_t t) {
      std::size_t k = t % windows.size();
      (*out[t / windows.size()])[k] = deflate_window(windows[k], static_cast<std::size_t>(factors[t / windows.size()]));
    });
  };
  for (int d = 1; d <= kMaxDecimation; d *= 2) {
    // The factor may already have been compressed alongside the previous one.
    if (!passes.contains(d)) compress_passes(d);
    std::vector<Deflated> packed = std::move(passes[d]);
    passes.erase(d);
    Json devices = Json::array();
    std::size_t channels_total = 0, samples_total = 0, b64_total = 0;
    for (std::size_t k = 0; k < windows.size(); ++k) {
      const auto& w = windows[k];
      std::size_t count = packed[k].count;
      Json o = Json::object();
      o["device_id"] = w.device_id;
      o["device_name"] = w.device_name;
      o["sampling_rate_hz"] = finite_or_null(w.sampling_rate / d);
      o["source_sampling_rate_hz"] = finite_or_null(w.sampling_rate);
      o["channels"] = w.channel_names;
      o["channel_count"] = w.channel_names.size();
      o["sample_count"] = count;
      bool has_ts = !w.timestamps.empty();
      o["sample_time_start"] = has_ts ? Json(w.timestamps.front()) : Json(nullptr);
      // Wraps around when count is 0; the count check below keeps that value from being used.
      std::size_t last = static_cast<std::size_t>(d) * (count - 1);
      o["sample_time_end"] =
          has_ts && count > 0 && last < w.timestamps.size() ? Json(w.timestamps[last]) : Json(nullptr);
      o["clock_domain"] = has_ts ? "plexa_database_local_clock" : "";
      o["encoding"] = "float32_uv_zlib_base64";
      o["data_b64"] = "";  // filled once the size fits; base64 needs no JSON escapes
      o["compressed_bytes"] = packed[k].zlib.size();
      o["uncompressed_bytes"] = count * w.channel_names.size() * 4;
      o["mode"] = "eeg";
      o["impedance_mode"] = false;
      o["impedance_values_kohm"] = Json::object();
      channels_total += w.channel_names.size();
      samples_total += count;
      b64_total += base64_length(packed[k].zlib.size());
      devices.push_back(std::move(o));
    }
    Json warnings = Json::array();
    if (snap.omitted_device_count > 0)
      warnings.push_back(fmt::format("{} device(s) omitted from Mirel quality review; maximum is {}",
                                     snap.omitted_device_count, kMaxDevices));
    if (snap.alignment_status == "fallback")
      warnings.push_back(
          "Device timestamps were unavailable or non-overlapping; independent trailing windows were used");
    if (d > 1)
      warnings.push_back(
          fmt::format("Payload size required decimation by factor {}; effective sampling rates were reduced", d));
    Json p = Json::object();
    p["captured_at_utc"] = now;
    p["duration_sec"] = snap.duration;
    p["decimation"] = d;
    p["encoding"] = "float32_uv_zlib_base64";
    p["source_device_count"] = snap.source_device_count;
    p["omitted_device_count"] = snap.omitted_device_count;
    p["device_count"] = devices.size();
    p["channels_total"] = channels_total;
    p["samples_total"] = samples_total;
    p["timestamp_alignment"] = {{"status", snap.alignment_status},
                                {"method", snap.alignment_method},
                                {"clock_domain", "plexa_database_local_clock"},
                                {"common_time_start", finite_or_null(snap.common_time_start)},
                                {"common_time_end", finite_or_null(snap.common_time_end)},
                                {"scientifically_synchronized", false}};
    p["warnings"] = std::move(warnings);
    p["devices"] = std::move(devices);
    // This single digit is what with_own_digits replaces, so it must be in place before measuring.
    p["estimated_payload_bytes"] = 0;
    // The estimate counts the base64 texts by length instead of serialising them.
    Json env = Json::object();
    env["type"] = "eeg.raw.window";
    env["request_id"] = "estimate";
    env["timestamp"] = now;
    env["payload"] = nullptr;
    // Takes off the four characters of the null payload, then adds the real payload and the base64
    // texts, which are still empty strings in p.
    const std::size_t v = with_own_digits(compact_length(env) - 4 + compact_length(p) + b64_total);
    if (v > max_bytes) continue;
    auto& devs = p["devices"];
    // Base64 is built just for the factor that fits. Each task touches its own device entry and
    // releases its compressed bytes once encoded.
    tbb::parallel_for(std::size_t{0}, windows.size(), [&](std::size_t k) {
      auto& text = devs[k]["data_b64"].get_ref<std::string&>();
      text = util::base64_encode(packed[k].zlib);
      std::string().swap(packed[k].zlib);
    });
    p["estimated_payload_bytes"] = v;
    return p;
  }
  return std::nullopt;
}

}  // namespace plexa::backend::chat_client::eeg
