/*
 * Decodes NPY blobs held in memory into strings or doubles. Both parsers check the magic, let
 * preamble find where the header text and the data begin, and pick fields out by text search
 * instead of parsing a full dict. The string path then builds its vector in one pass. The float64
 * path yields an F64Header first, and f64_at and copy_f64 use its offset and count without bounds
 * checks of their own, so parse_f64_header must have succeeded for the same blob. Doubles stay in
 * stored order; fortran_order is handed on for the caller to apply.
 */
#include "tavrin/io/db/npy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "io/text.hpp"

namespace tavrin::io::db::npy {

namespace {

constexpr std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// Shifting single bytes together makes the result independent of host byte order and of alignment:
// 0x76 0x00 gives 118.
std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

const char* kShapeError = "NPY shape is not 1-D or single-column/row 2-D; multi-channel string arrays not supported";

// Returns the pieces of the tuple after "'shape': (" or nullopt when there is no such text.
std::optional<std::string_view> shape_text(std::string_view header) {
  // The spacing must match exactly. "'shape': (3,)" yields "3,", and an empty tuple yields an
  // empty piece, not nullopt.
  constexpr std::string_view key = "'shape': (";
  auto p = header.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  auto start = p + key.size();
  auto end = header.find(')', start);
  if (end == std::string_view::npos) return std::nullopt;
  return header.substr(start, end - start);
}

// Where the header lies, after magic and version; `failure` says which check failed.
struct Preamble {
  enum Failure { None, Truncated, Version, HeaderPastEnd } failure = None;
  unsigned major = 0;
  std::size_t header_start = 0, header_len = 0;
};

// The magic must already have been checked.
Preamble preamble(std::span<const std::uint8_t> blob) {
  Preamble p;
  // Both callers have made sure of at least 10 bytes, so this byte and the two-byte length of
  // version 1 at offsets 8 and 9 can be read.
  p.major = blob[6];
  if (p.major == 1) {
    p.header_len = le16(blob.data() + 8);
    p.header_start = 10;
  } else if (p.major == 2 || p.major == 3) {
    // Versions 2 and 3 store a four-byte length at offsets 8 to 11, two bytes more than the
    // callers have checked for.
    if (blob.size() < 12) {
      p.failure = Preamble::Truncated;
      return p;
    }
    p.header_len = le32(blob.data() + 8);
    p.header_start = 12;
  } else {
    p.failure = Preamble::Version;
    return p;
  }
  // The size is at least header_start by now, so the subtraction cannot wrap, while adding a
  // 32-bit length might where size_t is narrow. A 128-byte version 1 blob allows a header of up to
  // 118 bytes.
  if (p.header_len > blob.size() - p.header_start) p.failure = Preamble::HeaderPastEnd;
  return p;
}

}  // namespace

namespace {
std::optional<std::string_view> dict_value(std::string_view h, std::string_view key);
}  // namespace

Result<std::vector<std::string>> parse_npy_string_array(std::span<const std::uint8_t> blob) {
  std::vector<std::string> out;
  // A blob too short for a version 1 preamble counts as an empty list, before its magic is looked
  // at. parse_f64_header treats the same input as an error.
  if (blob.size() <= 9) return out;
  if (std::memcmp(blob.data(), kMagic, 6) != 0) return fail(TavrinError::npy("Invalid NPY magic"));
  const Preamble pre = preamble(blob);
  switch (pre.failure) {
    case Preamble::Truncated: return fail(TavrinError::npy("Truncated NPY v2+ header"));
    case Preamble::Version: return fail(TavrinError::npy(fmt::format("Unsupported NPY version: {}", pre.major)));
    case Preamble::HeaderPastEnd: return fail(TavrinError::npy("Truncated NPY file"));
    case Preamble::None: break;
  }
  const std::size_t header_start = pre.header_start, header_len = pre.header_len;
  // The views hv, dtype and shape all point into this string, so it has to outlive them. Lossy
  // decoding can change the length, which is why the data is cut from the blob by header_len and
  // not by header.size().
  std::string header = text::utf8_lossy(as_text(blob.subspan(header_start, header_len)));
  auto data = blob.subspan(header_start + header_len);

  // The dtype is the first quoted string that looks like one.
  std::string_view hv = header;
  std::optional<std::string_view> dtype;
  // Each round takes one pair of quotes and goes on after it, so in "{'descr': '<U5'" the key is
  // looked at first and passed over, then "<U5" is taken.
  for (std::size_t pos = 0;;) {
    auto open = hv.find('\'', pos);
    if (open == std::string_view::npos) break;
    auto close = hv.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    auto s = hv.substr(open + 1, close - open - 1);
    if (s.starts_with("<U") || s.starts_with(">U") || s.starts_with("|S")) {
      dtype = s;
      break;
    }
    pos = close + 1;
  }
  if (!dtype) {
    // A header with a descr of another type (float samples) is not one without a descr.
    if (auto other = dict_value(hv, "descr"))
      return fail(
          TavrinError::npy(fmt::format("Unsupported NPY dtype {}; only `<U<N>` and `|S<N>` are supported", *other)));
    return fail(TavrinError::npy("NPY header missing descr"));
  }
  // The scan accepts big-endian text only so that it can be refused here by name; the loop below
  // reads code points with le32.
  if (dtype->starts_with(">U"))
    return fail(
        TavrinError::npy(fmt::format("Unsupported NPY dtype {}; only `<U<N>` and `|S<N>` are supported", *dtype)));
  bool utf32 = dtype->starts_with("<U");
  // The number after the two-character prefix counts code points for "<U" and bytes for "|S".
  auto width = text::parse_unsigned(dtype->substr(2));
  if (!width)
    return fail(TavrinError::npy(
        fmt::format("{}: {}", utf32 ? "NPY UTF-32 width parse" : "NPY |S width parse", width.error())));
  // Elements of width zero would never move the offset in the loop below, so the result is an
  // empty list whatever the shape says.
  if (*width == 0) return out;
  if (hv.find("'fortran_order': True") != std::string_view::npos)
    return fail(TavrinError::npy("fortran_order=True is not supported"));

  auto shape = shape_text(hv);
  if (!shape) return fail(TavrinError::npy(kShapeError));
  std::vector<std::uint64_t> dims;
  // The <= lets the last piece through when no comma follows it. Empty pieces are skipped, so "3,"
  // gives one dimension and "1, 4" gives two.
  for (std::size_t pos = 0; pos <= shape->size();) {
    auto comma = shape->find(',', pos);
    if (comma == std::string_view::npos) comma = shape->size();
    auto piece = text::trim_unicode(shape->substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    auto d = text::parse_unsigned(piece);
    if (!d) return fail(TavrinError::npy(kShapeError));
    dims.push_back(*d);
  }
  std::uint64_t count;
  // A plain list, a single column and a single row are all read as one flat list: (4,), (4, 1) and
  // (1, 4) each count 4 strings. A scalar shape has no dimensions and is refused.
  if (dims.size() == 1) {
    count = dims[0];
  } else if (dims.size() == 2 && (dims[0] == 1 || dims[1] == 1)) {
    if (__builtin_mul_overflow(dims[0], dims[1], &count)) count = std::numeric_limits<std::uint64_t>::max();
  } else {
    return fail(TavrinError::npy(kShapeError));
  }

  std::size_t elem;
  // "<U5" takes 20 bytes per element and "|S5" takes 5. On overflow the size saturates, and the
  // first element then takes all the data there is.
  if (__builtin_mul_overflow(static_cast<std::size_t>(*width), utf32 ? std::size_t{4} : std::size_t{1}, &elem))
    elem = std::numeric_limits<std::size_t>::max();
  // Each element uses up at least one byte, so a count above the data size can never be reached,
  // and a huge shape in the header must not cause a huge allocation.
  if (count <= data.size()) out.reserve(static_cast<std::size_t>(count));
  std::size_t off = 0;
  // Data that ends early gives fewer strings, not an error. With 20-byte elements and 30 bytes of
  // data, the second element gets 10 bytes, of which two whole code points are read.
  for (std::uint64_t i = 0; i < count && off < data.size(); ++i) {
    std::size_t n = std::min(elem, data.size() - off);
    auto e = data.subspan(off, n);
    off += n;
    std::string s;
    if (utf32) {
      for (std::size_t k = 0; k + 4 <= e.size(); k += 4) {
        std::uint32_t cp = le32(e.data() + k);
        // Zero is the padding after a shorter string and ends it. Surrogates and values above
        // 0x10FFFF are dropped without a replacement character.
        if (cp == 0) break;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) continue;
        text::append_utf8(s, cp);
      }
    } else {
      // A string that fills its whole width has no zero byte; find then returns the end and all
      // bytes are kept.
      auto z = std::find(e.begin(), e.end(), std::uint8_t{0});
      s = text::utf8_lossy(as_text(e.first(static_cast<std::size_t>(z - e.begin()))));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- float64

namespace {

// The quoted value after 'key': in a header dict, or the bare token (True/False/(...)).
std::optional<std::string_view> dict_value(std::string_view h, std::string_view key) {
  // Every row's header goes through here: the quoted key is built without an allocation.
  char q[32];
  // Two places go to the quotes, so keys of up to 30 bytes fit.
  if (key.size() + 2 > sizeof q) return std::nullopt;
  std::memcpy(q + 1, key.data(), key.size());
  const std::size_t klen = key.size() + 2;
  q[0] = q[klen - 1] = '\'';
  // Single quotes are tried first, double quotes only when that finds nothing. Just the first
  // match counts: if no colon follows it, the key is taken as absent.
  auto p = h.find(std::string_view(q, klen));
  if (p == std::string_view::npos) {
    q[0] = q[klen - 1] = '"';
    p = h.find(std::string_view(q, klen));
    if (p == std::string_view::npos) return std::nullopt;
  }
  p += klen;
  while (p < h.size() && (h[p] == ' ')) ++p;
  if (p >= h.size() || h[p] != ':') return std::nullopt;
  ++p;
  while (p < h.size() && h[p] == ' ') ++p;
  if (p >= h.size()) return std::nullopt;
  char c = h[p];
  if (c == '\'' || c == '"') {
    auto e = h.find(c, p + 1);
    if (e == std::string_view::npos) return std::nullopt;
    return h.substr(p + 1, e - p - 1);
  }
  // The parentheses stay in the result, "(2, 3)", whereas quoted values come back without their
  // quotes. The shape check in parse_f64_header relies on this.
  if (c == '(') {
    auto e = h.find(')', p);
    if (e == std::string_view::npos) return std::nullopt;
    return h.substr(p, e - p + 1);
  }
  auto e = h.find_first_of(",}", p);
  if (e == std::string_view::npos) e = h.size();
  return text::trim_ascii(h.substr(p, e - p));
}

}  // namespace

Result<F64Header> parse_f64_header(std::span<const std::uint8_t> blob) { return parse_f64_header(blob, blob.size()); }

// The blob may be just the front part of the array as long as it holds the whole header; blob_size
// is the full length and is used only to check the data. It must not be smaller than the end of
// the header, or the subtraction for avail wraps.
Result<F64Header> parse_f64_header(std::span<const std::uint8_t> blob, std::size_t blob_size) {
  if (blob.size() < 10 || std::memcmp(blob.data(), kMagic, 6) != 0)
    return fail(TavrinError::npy("float64 array: invalid NPY magic"));
  const Preamble pre = preamble(blob);
  switch (pre.failure) {
    case Preamble::Truncated: return fail(TavrinError::npy("float64 array: truncated NPY header"));
    case Preamble::Version:
      return fail(TavrinError::npy(fmt::format("float64 array: unsupported NPY version {}", pre.major)));
    case Preamble::HeaderPastEnd:
      return fail(TavrinError::npy(
          fmt::format("float64 array: header length {} exceeds the {}-byte blob", pre.header_len, blob.size())));
    case Preamble::None: break;
  }
  const std::size_t header_start = pre.header_start, header_len = pre.header_len;
  std::string_view h = as_text(blob.subspan(header_start, header_len));

  F64Header out;
  auto descr = dict_value(h, "descr");
  if (!descr) return fail(TavrinError::npy("float64 array: NPY header missing descr"));
  if (*descr == "<f8")
    out.big_endian = false;
  else if (*descr == ">f8")
    out.big_endian = true;
  else
    return fail(TavrinError::npy(fmt::format("float64 array: unsupported dtype '{}' (expected '<f8')", *descr)));

  auto order = dict_value(h, "fortran_order");
  if (!order || (*order != "True" && *order != "False"))
    return fail(TavrinError::npy("float64 array: NPY header missing fortran_order"));
  out.fortran_order = *order == "True";

  auto shape = dict_value(h, "shape");
  if (!shape || shape->size() < 2 || shape->front() != '(')
    return fail(TavrinError::npy("float64 array: NPY header missing shape"));
  std::string_view dims = shape->substr(1, shape->size() - 2);
  // Starting at 1 makes the empty shape "()" a single value, while a zero dimension makes the
  // count 0.
  std::size_t count = 1;
  for (std::size_t pos = 0; pos <= dims.size();) {
    auto comma = dims.find(',', pos);
    if (comma == std::string_view::npos) comma = dims.size();
    auto piece = text::trim_ascii(dims.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    auto d = text::parse_unsigned(piece);
    if (!d) return fail(TavrinError::npy(fmt::format("float64 array: bad shape dimension '{}'", piece)));
    // The first test matters where size_t is narrower than the parsed number, as the cast would
    // otherwise cut it before the multiplication is checked.
    if (*d > std::numeric_limits<std::size_t>::max() ||
        __builtin_mul_overflow(count, static_cast<std::size_t>(*d), &count))
      return fail(TavrinError::npy("float64 array: shape product overflows"));
  }
  std::size_t bytes;
  if (__builtin_mul_overflow(count, std::size_t{8}, &bytes))
    return fail(TavrinError::npy("float64 array: shape product overflows"));
  out.data_offset = header_start + header_len;
  std::size_t avail = blob_size - out.data_offset;
  // Shape (2, 3) needs 48 bytes. Extra bytes after the values are accepted.
  if (bytes > avail)
    return fail(
        TavrinError::npy(fmt::format("float64 array: {} data bytes for {} values (needs {})", avail, count, bytes)));
  out.count = count;
  return out;
}

double f64_at(std::span<const std::uint8_t> blob, const F64Header& h, std::size_t i) {
  std::uint64_t bits;
  // The values may start at any address, so they are copied out instead of read through a double
  // pointer. The index must be below h.count.
  std::memcpy(&bits, blob.data() + h.data_offset + i * 8, 8);
  if (h.big_endian != (std::endian::native == std::endian::big)) bits = __builtin_bswap64(bits);
  return std::bit_cast<double>(bits);
}

void copy_f64(std::span<const std::uint8_t> blob, const F64Header& h, double* out) {
  // An empty vector may hand over a null pointer, which memcpy does not allow even for zero bytes.
  if (h.count == 0) return;
  std::memcpy(out, blob.data() + h.data_offset, h.count * 8);
  if (h.big_endian != (std::endian::native == std::endian::big)) {
    for (std::size_t i = 0; i < h.count; ++i)
      out[i] = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(out[i])));
  }
}

// The header is parsed before the resize, so a failure leaves out as it was, and a reused vector
// keeps its capacity. The bool returned on success is the axis order, not a success flag.
Result<bool> read_npy_f64_into(std::span<const std::uint8_t> blob, std::vector<double>& out) {
  auto h = parse_f64_header(blob);
  if (!h) return fail(h.error());
  out.resize(h->count);
  copy_f64(blob, *h, out.data());
  return h->fortran_order;
}

Result<F64Array> read_npy_f64(std::span<const std::uint8_t> blob) {
  F64Array a;
  auto r = read_npy_f64_into(blob, a.values);
  if (!r) return fail(r.error());
  a.fortran_order = *r;
  return a;
}

}  // namespace tavrin::io::db::npy
