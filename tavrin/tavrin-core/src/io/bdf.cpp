/*
 * Loads a BioSemi BDF recording into one device named "default". The header is read field by field
 * through Reader, so the calls must follow the file's layout; its sizes are then checked against
 * the real file size before the sample matrix is allocated. Records are read in runs, and
 * decode_24 turns each channel's 24-bit samples into physical values in a matrix with one row per
 * channel. The first status channel also keeps its low 16 bits per sample, which
 * status_to_annotations turns into events.
 */
#include "tavrin/io/bdf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "tavrin/util/buffer.hpp"
#include "io/file.hpp"
#include "io/text.hpp"

namespace tavrin::io::bdf {

namespace {

// Upper bound of 256 MiB for one data record. The read buffer holds at least one whole record, so
// this also bounds that buffer.
constexpr std::uint64_t kRecordCap = 268'435'456;

TavrinError bad(std::string msg) { return TavrinError::invalid_parameter(std::move(msg)); }

// Little-endian 24-bit two's complement samples to physical values.
void decode_24(const std::uint8_t* __restrict q, std::size_t n, double offset, double gain, double* __restrict out) {
  for (std::size_t j = 0; j < n; ++j, q += 3) {
    // The bytes go in lowest first, leaving a value from 0 to 0xFFFFFF whose sign bit is still bit
    // 23.
    std::int32_t v = q[0] | (q[1] << 8) | (q[2] << 16);
    // Extends the sign by taking away 2^24 when bit 23 is set: bytes FF FF FF give 16777215 -
    // 16777216 = -1, while 0x7FFFFF stays 8388607.
    v -= (v & 0x800000) << 1;
    out[j] = offset + gain * static_cast<double>(v);
  }
}

// Sequential reader over a stream it does not own. Each call consumes exactly the width asked for,
// so a skipped or reordered call would shift every later header field.
class Reader {
 public:
  explicit Reader(std::FILE* f) : f_(f) {}
  Status read(void* out, std::size_t n) {
    // Cleared first so that a value left by an earlier call is not reported as the cause of this
    // failure.
    errno = 0;
    if (std::fread(out, 1, n, f_) != n) {
      if (std::ferror(f_)) return fail(TavrinError::io_errno(errno ? errno : EIO));
      // The end of the file, not a failure of the system: no errno to report.
      return fail(TavrinError::io(IoError{{}, "failed to fill whole buffer"}));
    }
    return {};
  }
  Result<std::string> header_field(std::size_t width) {
    std::string s(width, '\0');
    if (auto r = read(s.data(), width); !r) return fail(r.error());
    for (unsigned char c : s)
      if (c >= 0x80) return fail(bad("Non-ASCII byte in BDF header field; file is corrupt or not a BDF"));
    // Header fields have a fixed width and are padded, so the padding is trimmed after the ASCII
    // check; a field of blanks comes back empty.
    return std::string(text::trim_unicode(s));
  }
  Result<std::uint64_t> parse_header_int(std::size_t width) {
    auto f = header_field(width);
    if (!f) return fail(f.error());
    auto v = text::parse_unsigned(*f);
    if (!v) return fail(bad(fmt::format("BDF header integer parse: {}: {}", *f, v.error())));
    return *v;
  }
  Result<double> parse_header_float(std::size_t width) {
    auto f = header_field(width);
    if (!f) return fail(f.error());
    auto v = parse_float(*f);
    if (!v) return fail(bad(fmt::format("BDF header float parse: {}: {}", *f, v.error())));
    return *v;
  }

 private:
  // Decimal float with an optional sign, "inf"/"infinity"/"nan" in any case; errors read
  // "cannot parse float from empty string" or "invalid float literal".
  static std::expected<double, std::string> parse_float(std::string_view s) {
    // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
    if (s.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    std::string_view body = s;
    bool neg = false;
    if (body[0] == '+' || body[0] == '-') {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    std::string l = text::ascii_lower(body);
    if (l == "inf" || l == "infinity") return neg ? -INFINITY : INFINITY;
    if (l == "nan") return std::nan("");
    // Words such as "inf" are settled above, so from here just digits, '.', exponent letters and
    // signs may appear, with at least one digit.
    bool digit = false;
    for (char c : body) {
      if (c >= '0' && c <= '9')
        digit = true;
      else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
        return std::unexpected(std::string("invalid float literal"));
    }
    // A sign was already removed, so a second one is refused; otherwise "+-5" would reach
    // from_chars as "-5" and be read as a number. An empty body stops at the digit test, before
    // body[0] is looked at.
    if (!digit || body[0] == '+' || body[0] == '-') return std::unexpected(std::string("invalid float literal"));
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // Parsing must use the whole text: "1.5e" stops after "1.5" and is refused.
    if (p != body.data() + body.size() && ec == std::errc{})
      return std::unexpected(std::string("invalid float literal"));
    if (ec == std::errc::result_out_of_range) {
      // Out of range reads as infinity or zero, as a correctly rounded parse gives.
      v = std::strtod(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc{}) {
      return std::unexpected(std::string("invalid float literal"));
    }
    return neg ? -v : v;
  }
  std::FILE* f_;
};

struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

}  // namespace

// Turns each run of one nonzero code into an annotation whose text is the code in decimal. With
// srate 2, the codes 0 5 5 0 7 give "5" at 0.5 s lasting 1 s and "7" at 2 s lasting 0.5 s.
std::vector<models::Annotation> status_to_annotations(std::span<const std::uint16_t> status, double srate) {
  std::vector<models::Annotation> out;
  // The negated comparison also catches a NaN rate, which srate <= 0 would let through.
  if (!(srate > 0.0) || !std::isfinite(srate) || status.empty()) return out;
  // Starting from 0 means leading zeros open no event.
  std::uint16_t prev = 0, code = 0;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < status.size(); ++i) {
    if (status[i] == prev) continue;
    // A change from one nonzero code straight to another ends the first event and starts the
    // second at the same sample.
    if (open)
      out.push_back(
          {static_cast<double>(start) / srate, static_cast<double>(i - start) / srate, fmt::format("{}", code)});
    open = status[i] != 0;
    code = status[i];
    start = i;
    prev = status[i];
  }
  // A code still held at the last sample ends with the recording.
  if (open)
    out.push_back({static_cast<double>(start) / srate, static_cast<double>(status.size() - start) / srate,
                   fmt::format("{}", code)});
  return out;
}

Result<models::DeviceMap> load_bdf(std::string_view path) {
  auto fd = file::open_regular(path);
  if (!fd) return fail(fd.error());
  errno = 0;
  // On success the stream owns the descriptor and fclose releases both; when fdopen fails the
  // descriptor is still ours to close.
  std::FILE* raw = ::fdopen(*fd, "rb");
  if (!raw) {
    // Saved before close, which may overwrite errno.
    const int err = errno ? errno : EIO;
    ::close(*fd);
    return fail(TavrinError::io_errno(err));
  }
  FileCloser closer{raw};
  struct stat st {};
  if (::fstat(::fileno(raw), &st) != 0) return fail(TavrinError::io_errno(errno));
  // The real size is the yardstick for everything the header claims further down.
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size == 0) return fail(TavrinError::io(IoError{{}, "file is empty"}));
  std::vector<char> vbuf(8192);
  std::setvbuf(raw, vbuf.data(), _IOFBF, vbuf.size());
  Reader r(raw);

  unsigned char ver[8];
  if (auto s = r.read(ver, 8); !s) return fail(s.error());
  if (ver[0] != 0xFF || std::memcmp(ver + 1, "BIOSEMI", 7) != 0)
    return fail(bad("File is not a valid BDF (BIOSEMI) file"));
// Declares var in the enclosing scope and returns from load_bdf on failure, so it cannot be
// wrapped in a do-while block.
#define TRY_FIELD(var, expr) \
  auto var = (expr);         \
  if (!var) return fail(var.error())
  // The fixed part is 256 bytes, counting the 8 already read. Fields that are not used later, such
  // as patient and date, are still read to move the stream on to the next one.
  TRY_FIELD(patient, r.header_field(80));
  TRY_FIELD(recording, r.header_field(80));
  TRY_FIELD(date, r.header_field(8));
  TRY_FIELD(time, r.header_field(8));
  TRY_FIELD(header_bytes, r.parse_header_int(8));
  TRY_FIELD(reserved, r.header_field(44));
  // -1 while the file is being written: the records it holds are counted from its size below.
  TRY_FIELD(records_field, r.header_field(8));
  // Left empty for "-1", which makes the record count come from the file size.
  std::optional<std::uint64_t> declared_records;
  if (*records_field != "-1") {
    auto v = text::parse_unsigned(*records_field);
    if (!v) return fail(bad(fmt::format("BDF header integer parse: {}: {}", *records_field, v.error())));
    declared_records = *v;
  }
  TRY_FIELD(duration, r.parse_header_float(8));
  // The duration divides the samples per record to give the rate, so zero, negative, NaN and
  // infinite values are refused here.
  if (!(*duration > 0.0) || !std::isfinite(*duration))
    return fail(bad("BDF: duration must be a positive finite value"));
  TRY_FIELD(ns64, r.parse_header_int(4));
  if (*ns64 == 0) return fail(TavrinError::invalid_channel_count(0));
  // Four header bytes hold at most 9999 signals.
  const std::size_t ns = static_cast<std::size_t>(*ns64);

  auto fields = [&](std::size_t width) -> Result<std::vector<std::string>> {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < ns; ++i) {
      auto f = r.header_field(width);
      if (!f) return fail(f.error());
      v.push_back(std::move(*f));
    }
    return v;
  };
  auto floats = [&]() -> Result<std::vector<double>> {
    std::vector<double> v;
    for (std::size_t i = 0; i < ns; ++i) {
      auto f = r.parse_header_float(8);
      if (!f) return fail(f.error());
      v.push_back(*f);
    }
    return v;
  };
  // The signal part is stored field by field, not signal by signal: all labels first, then all
  // transducers, and so on, 256 bytes per signal in total.
  TRY_FIELD(labels, fields(16));
  TRY_FIELD(transducers, fields(80));
  TRY_FIELD(dims, fields(8));
  TRY_FIELD(pmin, floats());
  TRY_FIELD(pmax, floats());
  TRY_FIELD(dmin, floats());
  TRY_FIELD(dmax, floats());
  TRY_FIELD(prefilter, fields(80));
  std::vector<std::uint64_t> spr;
  for (std::size_t i = 0; i < ns; ++i) {
    TRY_FIELD(v, r.parse_header_int(8));
    spr.push_back(*v);
  }
  TRY_FIELD(reserved2, fields(32));
#undef TRY_FIELD

  // The matrix has a single row length and the device a single rate, so channels of differing
  // rates cannot be represented.
  for (auto v : spr)
    if (v != spr[0])
      return fail(
          bad(fmt::format("BDF: unequal samps_per_record across channels [{}]; mixed-rate streams (e.g. "
                          "EDF+ Annotations) are not supported by this loader",
                          fmt::join(spr, ", "))));
  // From here one value stands for all channels. Being above 0, and with ns above 0 as well, it
  // keeps record_bytes from being 0 in the division below.
  const std::uint64_t per = spr[0];
  if (per == 0) return fail(bad("BDF: samps_per_record must be > 0"));
  std::uint64_t per_bytes, record_bytes, per_total, total;
  // Each product is checked because its factors come straight from header text; three bytes make
  // one sample.
  if (__builtin_mul_overflow(per, std::uint64_t{3}, &per_bytes)) return fail(bad("BDF: samps_per_record overflow"));
  if (__builtin_mul_overflow(std::uint64_t{ns}, per_bytes, &record_bytes))
    return fail(bad("BDF: record_bytes overflow"));
  if (record_bytes > kRecordCap)
    return fail(bad(fmt::format("BDF: record_bytes {} exceeds the {}-byte safety cap", record_bytes, kRecordCap)));
  // A declared count is taken as it is and tested against the file size below. Otherwise whole
  // records are counted: 2 signals of 256 samples make 1536-byte records, so 3100 bytes after the
  // header give 2 records and the last 28 bytes are left out.
  const std::uint64_t n_records = declared_records             ? *declared_records
                                  : file_size >= *header_bytes ? (file_size - *header_bytes) / record_bytes
                                                               : 0;
  if (__builtin_mul_overflow(n_records, per, &per_total))
    return fail(bad("BDF: num_records \u00b7 samps_per_record overflow"));
  if (__builtin_mul_overflow(per_total, std::uint64_t{ns}, &total))
    return fail(bad("BDF: total sample count overflow"));

  {
    // This test comes before the allocation, so a header cannot ask for more samples than the file
    // holds bytes for. On overflow the requirement becomes the largest value, which makes the size
    // test fail instead of wrapping round to a small number.
    std::uint64_t body, required;
    if (__builtin_mul_overflow(n_records, record_bytes, &body) ||
        __builtin_add_overflow(*header_bytes, body, &required))
      required = std::numeric_limits<std::uint64_t>::max();
    if (file_size < required)
      return fail(bad(fmt::format("BDF: file size {} bytes < required {} for header + records", file_size, required)));
  }
  // Data starts where the header says it does, which need not be where the field reads stopped.
  if (*header_bytes > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
      std::fseek(raw, static_cast<long>(*header_bytes), SEEK_SET) != 0)
    return fail(TavrinError::io_errno(errno ? errno : EINVAL));

  models::DeviceData dev;
  dev.id = "default";
  std::vector<double> gain(ns), offset(ns);
  std::optional<std::size_t> status_ch;
  for (std::size_t i = 0; i < ns; ++i) {
    std::string upper = (*labels)[i];
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Any label containing "STATUS", in any case, is typed "stim", but just the first such channel
    // feeds the annotations.
    bool stim = upper.find("STATUS") != std::string::npos;
    if (stim && !status_ch) status_ch = i;
    dev.channels.push_back({(*labels)[i], stim ? "stim" : "eeg", (*dims)[i], std::nullopt});
    // Linear map from the digital to the physical range. Digital -100..100 onto physical 0..100
    // gives gain 0.5 and offset 50, so the stored value 40 becomes 70. An empty digital range
    // would divide by zero, so it takes gain 1 instead.
    double drange = (*dmax)[i] - (*dmin)[i];
    gain[i] = drange == 0.0 ? 1.0 : ((*pmax)[i] - (*pmin)[i]) / drange;
    offset[i] = (*pmin)[i] - (*dmin)[i] * gain[i];
  }

  const std::size_t n_samples = static_cast<std::size_t>(per_total);
  dev.data = util::buffer::uninitialised(static_cast<std::size_t>(total));  // every value is decoded below
  // Stays empty without a status channel, which later yields no annotations.
  std::vector<std::uint16_t> status(status_ch ? n_samples : 0);
  // Records are read a run at a time and decoded side by side: each fills its own columns.
  const std::size_t rb = static_cast<std::size_t>(record_bytes);
  // As many whole records as fit in 8 MiB, and at least one: records of 1536 bytes give runs of
  // 5461.
  const std::size_t run = std::max<std::size_t>(1, (std::size_t{8} << 20) / std::max<std::size_t>(rb, 1));
  std::vector<std::uint8_t, util::buffer::BlockAllocator<std::uint8_t>> buf;  // a kept block: no fresh pages
  buf.reserve(run * rb);
  for (std::uint64_t k0 = 0; k0 < n_records;) {
    // The last run may be shorter, and asking for more would be reported as a failed read.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(run, n_records - k0));
    buf.resize(count * rb);
    if (auto s = r.read(buf.data(), buf.size()); !s) return fail(s.error());
    // Handles record i of the run. It writes columns k * per to k * per + per - 1 of each row,
    // which no other record touches, so records can be decoded on several threads without a lock.
    auto decode = [&](std::size_t i) {
      const std::size_t k = static_cast<std::size_t>(k0) + i;
      const std::uint8_t* q = buf.data() + i * rb;
      for (std::size_t c = 0; c < ns; ++c, q += 3 * per) {
        // Rows are channels. With 512 samples per channel and 256 per record, channel 1 of record
        // 1 starts at 512 + 256 = 768.
        double* o = dev.data.data() + c * n_samples + k * per;
        decode_24(q, per, offset[c], gain[c], o);
        if (status_ch && *status_ch == c) {
          std::uint16_t* st = status.data() + k * per;
          // Keeps the two low bytes of each status sample and drops the third, so changes confined
          // to the top byte start no new annotation.
          for (std::size_t j = 0; j < per; ++j) st[j] = static_cast<std::uint16_t>(q[3 * j] | (q[3 * j + 1] << 8));
        }
      }
    };
    // Threads are used from 1 MiB per run upwards and need at least two records to share out;
    // smaller runs are decoded in place.
    if (count > 1 && rb * count >= (std::size_t{1} << 20))
      tbb::parallel_for(std::size_t{0}, count, decode);
    else
      for (std::size_t i = 0; i < count; ++i) decode(i);
    k0 += count;
  }
  // Samples per record over seconds per record: 256 over 0.5 s is 512 Hz.
  dev.srate = static_cast<double>(per) / *duration;
  // No time stamps are stored; a sample's time follows from its index and srate.
  dev.time.reset();
  dev.annotations = status_to_annotations(status, dev.srate);
  models::DeviceMap out;
  out.emplace("default", std::move(dev));
  return out;
}

}  // namespace tavrin::io::bdf
