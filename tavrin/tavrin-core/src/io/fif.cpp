/*
 * Loads FIF recordings into one channel-major block of doubles with annotations, and writes such a
 * block back out. Loading scans the tag headers into a directory, groups them into a block tree,
 * reads the measurement info, sizes the output from the buffer tags, and then reads and decodes
 * the buffers run by run. Directory entries hold file positions, not payloads, so the File must
 * stay open until the last tag is read. The writer checks its input before creating the file and
 * then emits tags strictly in order. Numbers are big-endian, and written samples are narrowed to
 * 32-bit floats.
 */
#include "tavrin/io/fif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "tavrin/util/buffer.hpp"
#include "io/file.hpp"
#include "io/text.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::io::fif {

namespace {

// Each byte is widened to unsigned before shifting, so a high first byte does not shift into the
// sign of an int. Bytes 00 00 01 2C give 300, and FF FF FF FF gives -1.
std::int32_t be_i32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]));
}
float be_f32(const std::uint8_t* p) { return std::bit_cast<float>(static_cast<std::uint32_t>(be_i32(p))); }
// Collects the bytes most significant first, then reinterprets the bits, so the result does not
// depend on the byte order of the host.
double be_f64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return std::bit_cast<double>(v);
}
void put_i32(std::uint8_t* p, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u >> 24);
  p[1] = static_cast<std::uint8_t>(u >> 16);
  p[2] = static_cast<std::uint8_t>(u >> 8);
  p[3] = static_cast<std::uint8_t>(u);
}
void put_f32(std::uint8_t* p, float v) { put_i32(p, static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(v))); }

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

// The FIF structure: tags, the directory, the block tree and the record decoders.
namespace fiff {

constexpr std::int32_t kBlockStart = 104, kBlockEnd = 105, kDirPointer = 101;

// The position is that of the 16-byte tag header; the payload starts at pos + 16 and holds size
// bytes.
struct DirEntry {
  std::int32_t kind = 0, type = 0, size = 0;
  std::uint64_t pos = 0;
};

struct Tag {
  std::int32_t kind = 0, type = 0;
  std::vector<std::uint8_t> data;
};

// Blocks live in one flat list so that neither building, searching nor freeing a deeply nested
// (or hostile) tree recurses.
struct Block {
  std::int32_t kind = 0;
  std::vector<DirEntry> entries;
  // Indices into Tree::blocks and not pointers, because the list moves its elements when it grows.
  std::vector<std::size_t> children;
};

struct Tree {
  std::vector<DirEntry> entries;  // outside every block
  std::vector<Block> blocks;
  // Indices of the blocks without a parent, from which find_blocks starts.
  std::vector<std::size_t> top;
};

// Owns the descriptor and closes it on destruction, so pass it by reference. The size is taken
// once at opening and bounds all later reads.
class File {
 public:
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status open(std::string_view path) {
    auto fd = file::open_regular(path);
    if (!fd) return fail(fd.error());
    fd_ = *fd;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(TavrinError::io_errno(errno));
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ == 0) return fail(TavrinError::fiff("file is empty"));
    return {};
  }
  std::uint64_t size() const { return size_; }
  // Exactly n bytes at pos.
  Status read_at(std::uint64_t pos, void* out, std::size_t n) const {
    auto* p = static_cast<std::uint8_t*>(out);
    // pread may return fewer bytes than asked, so the loop continues until n is used up. It keeps
    // no shared file offset, and a request for 0 bytes succeeds at once.
    while (n > 0) {
      if (pos >= size_) return fail(TavrinError::fiff("failed to fill whole buffer"));
      ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(pos));
      if (r < 0) {
        // A signal that interrupts the call is no failure; the same read is tried again.
        if (errno == EINTR) continue;
        return fail(TavrinError::fiff(os_text(errno)));
      }
      // Reached when the file has become shorter since its size was taken; without this the loop
      // would spin.
      if (r == 0) return fail(TavrinError::fiff("failed to fill whole buffer"));
      p += r;
      n -= static_cast<std::size_t>(r);
      pos += static_cast<std::uint64_t>(r);
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Bytes 12 to 15 of the header, the next field, are ignored because tags are walked by their
// sizes. Success guarantees a size of at least 0 and a payload that lies within the file, which
// callers rely on when they allocate.
Result<DirEntry> read_header(const File& f, std::uint64_t pos) {
  std::uint8_t h[16];
  if (auto r = f.read_at(pos, h, 16); !r) return fail(r.error());
  DirEntry e{be_i32(h), be_i32(h + 4), be_i32(h + 8), pos};
  if (e.size < 0) return fail(TavrinError::fiff(fmt::format("Tag at {} has a negative size {}", pos, e.size)));
  // Compares against the bytes left after the header, with the subtraction held at 0 or above. In
  // a 100-byte file a tag at 80 leaves 4 bytes, so a size of 5 is refused.
  if (static_cast<std::uint64_t>(e.size) > f.size() - std::min(f.size(), pos + 16))
    return fail(TavrinError::fiff(
        fmt::format("Tag at {} of {} bytes runs past the end of the {}-byte file", pos, e.size, f.size())));
  return e;
}

// Header at the entry's position, then its payload (bounded by the file, checked when scanned).
Result<Tag> read_tag(const File& f, const DirEntry& e) {
  // Kind, type and size come from the header as it stands in the file, not from the entry passed
  // in.
  auto h = read_header(f, e.pos);
  if (!h) return fail(h.error());
  Tag t{h->kind, h->type, std::vector<std::uint8_t>(static_cast<std::size_t>(h->size))};
  if (auto r = f.read_at(e.pos + 16, t.data.data(), t.data.size()); !r) return fail(r.error());
  return t;
}

// Up to 20 headers from the start, stopping at the directory pointer. The sequential scan
// builds the directory either way.
Status probe_directory(const File& f) {
  // Rejects a file that does not begin as a chain of valid tags before the full scan starts. A
  // file that ends within these headers without a directory pointer fails too.
  std::uint64_t pos = 0;
  for (int i = 0; i < 20; ++i) {
    auto h = read_header(f, pos);
    if (!h) return fail(h.error());
    if (h->kind == kDirPointer) return {};
    pos += 16 + static_cast<std::uint64_t>(h->size);
  }
  return {};
}

Result<std::vector<DirEntry>> build_directory(const File& f) {
  std::vector<DirEntry> dir;
  std::uint64_t pos = 0;
  for (;;) {
    // Up to 3 stray bytes at the end are tolerated; 4 to 15 are taken for a header and fail in
    // read_header.
    if (f.size() < pos || f.size() - pos < 4) break;
    auto h = read_header(f, pos);
    if (!h) return fail(h.error());
    dir.push_back(*h);
    // Each step moves at least 16 bytes forward, since sizes are not negative, so even a run of
    // empty tags comes to an end.
    pos += 16 + static_cast<std::uint64_t>(h->size);
    if (pos >= 10'000'000'001ull) break;
  }
  return dir;
}

// Start A, start B, end, end gives blocks A = 0 and B = 1; B joins the children of A when it
// closes, and A then becomes a top block. Start and end tags themselves are not kept as entries.
Result<Tree> build_tree(const File& f, const std::vector<DirEntry>& dir) {
  Tree t;
  // The innermost open block, or kNone (an optional here draws a false maybe-uninitialized warning).
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t open = kNone;
  std::vector<std::size_t> stack;
  for (const auto& e : dir) {
    if (e.kind == kBlockStart) {
      std::uint8_t k[4] = {0, 0, 0, 0};
      std::int32_t kind = 0;
      // A start tag too short to name its kind still opens a block, of kind 0, so that its end tag
      // pairs up.
      if (e.size >= 4) {
        if (auto r = f.read_at(e.pos + 16, k, 4); !r) return fail(r.error());
        kind = be_i32(k);
      }
      t.blocks.push_back(Block{kind, {}, {}});
      if (open != kNone) stack.push_back(open);
      open = t.blocks.size() - 1;
    } else if (e.kind == kBlockEnd) {
      // An end tag with nothing open is ignored. The kind an end tag names is not compared with
      // the block it closes.
      if (open == kNone) continue;
      std::size_t closed = open;
      if (!stack.empty()) {
        open = stack.back();
        stack.pop_back();
        t.blocks[open].children.push_back(closed);
      } else {
        t.top.push_back(closed);
        open = kNone;
      }
    } else if (open != kNone) {
      t.blocks[open].entries.push_back(e);
    } else {
      t.entries.push_back(e);
    }
  }
  // Blocks left open at the end of the file become top blocks, innermost first and without links
  // to their parents, so find_blocks still reaches their entries.
  if (open != kNone) t.top.push_back(open);
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) t.top.push_back(*it);
  return t;
}

// Every block of a kind, depth-first, a block before its children.
std::vector<std::size_t> find_blocks(const Tree& t, std::initializer_list<std::int32_t> kinds) {
  // The list is used as a stack, so blocks are pushed in reverse to be popped in stored order. Top
  // blocks A and B, with A holding C, come out as A, C, B.
  std::vector<std::size_t> out, todo(t.top.rbegin(), t.top.rend());
  while (!todo.empty()) {
    std::size_t b = todo.back();
    todo.pop_back();
    if (std::find(kinds.begin(), kinds.end(), t.blocks[b].kind) != kinds.end()) out.push_back(b);
    const auto& ch = t.blocks[b].children;
    todo.insert(todo.end(), ch.rbegin(), ch.rend());
  }
  return out;
}

// Looks at the block's own entries, not those of its children, and the first match wins.
Result<DirEntry> find_tag(const Block& b, std::int32_t kind) {
  for (const auto& e : b.entries)
    if (e.kind == kind) return e;
  return fail(TavrinError::fiff(fmt::format("Tag kind {} not found", kind)));
}

struct ChannelRecord {
  models::ChannelInfo info;
  // Factor that turns a stored sample into the channel's value.
  double scale = 1.0;
};

const char* kind_word(std::int32_t k) {
  switch (k) {
    case 1: return "MEG";
    case 2: return "EEG";
    case 3: return "STIM";
    case 201: return "MCG";
    case 202: return "EOG";
    case 301: return "REF_MEG";
    case 302: return "EMG";
    case 402: return "ECG";
    case 502: return "MISC";
    case 602: return "RESP";
    default: return "UNKNOWN";
  }
}

// Decodes the fixed record: kind at byte 8, two scale factors at 12 and 16, position at 24 to 35,
// name at 80 to 95. The writer below fills the same offsets, so the two must change together.
Result<ChannelRecord> parse_ch_info(const Tag& t) {
  if (t.type != 30)
    return fail(TavrinError::fiff(fmt::format("FIFF_CH_INFO tag has unexpected type {} (expected {})", t.type, 30)));
  // A longer record is accepted, and what follows the first 96 bytes is ignored.
  if (t.data.size() < 96)
    return fail(TavrinError::fiff(fmt::format("Channel info data too short: {} bytes (expected 96)", t.data.size())));
  const std::uint8_t* p = t.data.data();
  ChannelRecord r;
  std::string_view raw(reinterpret_cast<const char*>(p + 80), 16);
  std::string name = text::utf8_lossy(raw);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  // The unit is set to "V" for every channel; nothing in the record is consulted for it.
  r.info = models::ChannelInfo{std::move(name), kind_word(be_i32(p + 8)), "V", std::nullopt};
  double x = be_f32(p + 24), y = be_f32(p + 28), z = be_f32(p + 32);
  bool any_nan = std::isnan(x) || std::isnan(y) || std::isnan(z);
  // Three zeros mean that no position was recorded, as does a NaN in one of the coordinates.
  if (!any_nan && !(x == 0.0 && y == 0.0 && z == 0.0)) r.info.pos = std::array<double, 3>{x, y, z};
  // The two factors are multiplied as doubles, so a small product does not underflow in 32-bit
  // arithmetic.
  r.scale = static_cast<double>(be_f32(p + 12)) * static_cast<double>(be_f32(p + 16));
  return r;
}

// Sample element size of a data-buffer type, 0 for a type that is not a FIF type at all.
std::size_t element_size(std::int32_t type) {
  switch (type) {
    case 1: return 1;
    case 2:
    case 16: return 2;
    case 3:
    case 4: return 4;
    case 5:
    case 20: return 8;
    case 21: return 16;
    default: return 0;
  }
}

// Element size of a data-buffer type that can hold samples.
Result<std::size_t> sample_size(std::int32_t type) {
  // Separates two errors: a type without a known size, and one with a size that cannot hold real
  // samples here.
  const std::size_t es = element_size(type);
  if (es == 0) return fail(TavrinError::fiff(fmt::format("Unknown FIFF type: {}", type)));
  if (type == 1 || type == 20 || type == 21)
    return fail(TavrinError::fiff(fmt::format("Unsupported data type for samples: {}", type)));
  return es;
}

template <class Decode>
void decode_columns(const std::uint8_t* p, std::size_t es, std::size_t n, std::size_t samples, const double* scale,
                    double* out, std::size_t total, std::size_t col, Decode decode) {
  // Channel by channel: each output row is written sequentially while the (cache-sized)
  // payload is read with a stride; the other way round touches n pages per sample.
  const std::size_t stride = n * es;
  // Output rows are total values apart. With total = 100 and col = 10, channel 1 starts at
  // out[110], and its input starts one element into the payload.
  for (std::size_t c = 0; c < n; ++c) {
    const std::uint8_t* q = p + c * es;
    double* row = out + c * total + col;
    const double k = scale[c];
    for (std::size_t s = 0; s < samples; ++s, q += stride) row[s] = decode(q) * k;
  }
}

// Decodes one interleaved data buffer into columns [col, col + samples) of the channel-major
// matrix `out` (n channels x total), applying each channel's scale.
Result<std::size_t> parse_tag_data(std::int32_t type, std::span<const std::uint8_t> data, std::size_t n,
                                   const std::vector<double>& scale, std::span<double> out, std::size_t total,
                                   std::size_t col) {
  // Needs n > 0, one scale per channel and col no greater than total; otherwise the division or
  // the subtraction below goes wrong.
  auto size = sample_size(type);
  if (!size) return fail(size.error());
  const std::size_t es = *size;
  // A trailing partial group is dropped: 50 bytes of 16-bit samples for 4 channels give 6 samples
  // and leave 2 bytes unused.
  std::size_t samples = std::min(data.size() / (n * es), total - col);
  if (samples == 0) return samples;
  const std::uint8_t* p = data.data();
  double* o = out.data();
  switch (type) {
    case 2:
    case 16:
      // The cast to 16 bits restores the sign: bytes FF FE give -2.
      decode_columns(p, es, n, samples, scale.data(), o, total, col,
                     [](const std::uint8_t* q) { return double(std::int16_t((q[0] << 8) | q[1])); });
      break;
    case 3:
      decode_columns(p, es, n, samples, scale.data(), o, total, col,
                     [](const std::uint8_t* q) { return double(be_i32(q)); });
      break;
    case 4:
      decode_columns(p, es, n, samples, scale.data(), o, total, col,
                     [](const std::uint8_t* q) { return double(be_f32(q)); });
      break;
    // Type 5 is the one left at this point, since sample_size has refused the others.
    default: decode_columns(p, es, n, samples, scale.data(), o, total, col, be_f64); break;
  }
  return samples;
}

}  // namespace fiff

// Any malformed tag that is needed fails the whole load; no partial device is returned. The steps
// depend on each other in order: channel count and scales first, then buffer sizes, then the
// block, then the samples.
Result<models::DeviceMap> load_fif(std::string_view path) {
  using namespace fiff;
  File f;
  if (auto r = f.open(path); !r) return fail(r.error());
  if (auto r = probe_directory(f); !r) return fail(r.error());
  auto dir = build_directory(f);
  if (!dir) return fail(dir.error());
  auto tree = build_tree(f, *dir);
  if (!tree) return fail(tree.error());

  // Here 101 is a block kind, read from the payload of a start tag, and has nothing to do with the
  // directory pointer, a tag kind of the same number.
  auto infos = find_blocks(*tree, {101});
  if (infos.empty()) return fail(TavrinError::fiff("No measurement info found in FIFF file"));
  const Block& info = tree->blocks[infos.front()];

  auto nchan_e = find_tag(info, 200);
  if (!nchan_e) return fail(nchan_e.error());
  auto nchan_t = read_tag(f, *nchan_e);
  if (!nchan_t) return fail(nchan_t.error());
  if (nchan_t->data.size() < 4) return fail(TavrinError::fiff("Tag data too small for i32"));
  // May be zero or negative at this point; it is judged once it is known whether there are data
  // buffers.
  const std::int32_t declared = be_i32(nchan_t->data.data());

  auto sf_e = find_tag(info, 201);
  if (!sf_e) return fail(sf_e.error());
  auto sf_t = read_tag(f, *sf_e);
  if (!sf_t) return fail(sf_t.error());
  if (sf_t->data.size() < 4) return fail(TavrinError::fiff("Tag data too small for f32"));
  const double sfreq = be_f32(sf_t->data.data());

  std::vector<ChannelRecord> chans;
  // The order of the records is the order of the channels within each sample group, so it decides
  // which scale and row each value gets.
  for (const auto& e : info.entries) {
    if (e.kind != 203) continue;
    auto t = read_tag(f, e);
    if (!t) return fail(t.error());
    auto rec = parse_ch_info(*t);
    if (!rec) return fail(rec.error());
    chans.push_back(std::move(*rec));
  }

  // Data buffers, and how many samples each holds, before anything is allocated. Raw data is
  // block 102; some recorders write the continuous-data block 112 instead.
  std::vector<DirEntry> buffers;
  // The file's number of the first sample it holds (a cropped recording's is not 0): onsets and event
  // samples count from the recording's start, the data returned from that first sample.
  std::optional<DirEntry> first_samp_e;
  // Buffers are collected in block order, which becomes their order in time. Each entry belongs to
  // a single block, so nested blocks of both kinds do not list a buffer twice.
  for (std::size_t b : find_blocks(*tree, {102, 112}))
    for (const auto& e : tree->blocks[b].entries) {
      if (e.kind == 300) buffers.push_back(e);
      if (e.kind == 208 && !first_samp_e) first_samp_e = e;
    }
  std::int64_t first_samp = 0;
  if (first_samp_e) {
    auto t = read_tag(f, *first_samp_e);
    if (!t) return fail(t.error());
    if (t->data.size() < 4) return fail(TavrinError::fiff("Tag data too small for i32"));
    first_samp = be_i32(t->data.data());
  }
  // A first sample of 5000 at 1000 Hz gives 5 s, so an onset stored as 7.5 is returned as 2.5.
  // Without a usable rate nothing is shifted.
  const double first_time =
      first_samp != 0 && sfreq > 0.0 && std::isfinite(sfreq) ? static_cast<double>(first_samp) / sfreq : 0.0;
  if (declared <= 0 && !buffers.empty())
    return fail(TavrinError::fiff(fmt::format("FIF declares {} channels but holds data buffers", declared)));
  // When buffers exist n is at least 1 after the check above, which keeps the divisions by n * es
  // valid.
  const std::size_t n = declared > 0 ? static_cast<std::size_t>(declared) : 0;
  if (chans.empty()) {
    // Not one 16-bit sample group of that many channels would fit: the count is corrupt, and
    // naming its channels would allocate far more than the file holds.
    if (n > f.size() / 2)
      return fail(
          TavrinError::fiff(fmt::format("FIF declares {} channels, more than the {}-byte file can hold", n, f.size())));
    // Made-up channels are named CH1, CH2 and so on, with scale 1, so their samples come through
    // unscaled.
    for (std::size_t i = 0; i < n; ++i) chans.push_back({{fmt::format("CH{}", i + 1), "MISC", "V", std::nullopt}, 1.0});
  } else if (chans.size() != n && !buffers.empty()) {
    // Each sample row needs its own channel record and scale.
    return fail(TavrinError::fiff(
        fmt::format("FIF declares {} channels but holds {} channel-information records", n, chans.size())));
  }

  // The sum of whole sample groups, taken from the directory sizes alone. A type of unknown size
  // adds nothing here and is reported when its buffer is read.
  std::size_t total = 0;
  for (const auto& e : buffers) {
    std::size_t es = element_size(e.type);
    if (es) total += static_cast<std::size_t>(e.size) / (n * es);
  }
  models::DeviceData dev;
  dev.id = "default";
  dev.srate = sfreq;
  std::vector<double> scale;
  for (auto& c : chans) {
    scale.push_back(c.scale);
    dev.channels.push_back(std::move(c.info));
  }
  // Written column by column below; columns no buffer reached are zeroed after.
  if (n > 0) dev.data = util::buffer::uninitialised(n * total);
  // Buffers are read a run at a time (about 8 MiB), then decoded side by side: each buffer has
  // its own columns. Types are checked while reading, in file order, as one at a time would.
  struct Piece {
    // Taken from the header read along with the payload, and already accepted by sample_size.
    std::int32_t type;
    // Offset and size are bytes within the run; col is the first output column the buffer fills.
    std::size_t offset, size, col;
  };
  const std::size_t kRun = std::size_t{8} << 20;
  std::size_t col = 0;
  // One block for every run, from the kept blocks: fresh pages each load cost more than decoding.
  std::vector<std::uint8_t, util::buffer::BlockAllocator<std::uint8_t>> run;
  std::size_t largest = 0;
  for (const auto& e : buffers) largest = std::max(largest, static_cast<std::size_t>(e.size));
  // A run takes another buffer while it is below kRun, so it stays under kRun plus the largest
  // buffer. Reserving that much once avoids reallocation between runs.
  run.reserve(kRun + largest);
  std::vector<Piece> pieces;
  for (std::size_t b = 0; b < buffers.size();) {
    pieces.clear();
    std::size_t bytes = 0;
    // With 3 MiB buffers a run closes after the third, at 9 MiB. A buffer larger than kRun is
    // still read whole.
    for (; b < buffers.size() && (pieces.empty() || bytes < kRun); ++b) {
      const auto& e = buffers[b];
      auto h = read_header(f, e.pos);
      if (!h) return fail(h.error());
      const auto size = static_cast<std::size_t>(h->size);
      run.resize(bytes + size);
      if (auto r = f.read_at(e.pos + 16, run.data() + bytes, size); !r) return fail(r.error());
      auto es = sample_size(h->type);
      if (!es) return fail(es.error());
      // This must match the count parse_tag_data works out, since it sets the column where the
      // next buffer starts. The cap keeps col from passing total.
      const std::size_t samples = std::min(size / (n * *es), total - col);
      pieces.push_back({h->type, bytes, size, col});
      col += samples;
      bytes += size;
    }
    // The result can be dropped because the type was checked while reading. Pieces write to
    // separate columns, so running them side by side needs no lock.
    auto decode = [&](std::size_t i) {
      const Piece& pc = pieces[i];
      (void)parse_tag_data(pc.type, {run.data() + pc.offset, pc.size}, n, scale, dev.data, total, pc.col);
    };
    // A single buffer, or less than 1 MiB in all, is decoded on this thread, where handing out
    // tasks would gain little.
    if (pieces.size() > 1 && bytes >= (std::size_t{1} << 20))
      tbb::parallel_for(std::size_t{0}, pieces.size(), decode);
    else
      for (std::size_t i = 0; i < pieces.size(); ++i) decode(i);
  }
  if (col < total)
    for (std::size_t c = 0; c < n; ++c) std::fill_n(dev.data.data() + c * total + col, total - col, 0.0);

  // Onsets, ends and descriptions arrive in separate tags and are matched by index once the whole
  // block has been read.
  for (std::size_t b : find_blocks(*tree, {3810})) {
    std::vector<std::string> desc;
    std::vector<double> onsets, ends;
    for (const auto& e : tree->blocks[b].entries) {
      if (e.kind != 206 && e.kind != 3568 && e.kind != 3574 && e.kind != 3569 && e.kind != 3575) continue;
      auto t = read_tag(f, e);
      if (!t) return fail(TavrinError::fiff(fmt::format("annotation tag read: {}", t.error().message())));
      if (e.kind == 206) {
        std::string s =
            text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(t->data.data()), t->data.size()));
        while (!s.empty() && s.back() == '\0') s.pop_back();
        // A later description tag replaces the earlier one, whereas onset and end values pile up
        // over several tags.
        desc.clear();
        // Splits at each colon and keeps empty parts, so "a::b" gives three descriptions and later
        // ones keep their index.
        for (std::size_t pos = 0;;) {
          auto c = s.find(':', pos);
          desc.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
          if (c == std::string::npos) break;
          pos = c + 1;
        }
      } else {
        auto& dst = (e.kind == 3568 || e.kind == 3574) ? onsets : ends;
        // Values are 4-byte floats; a remainder shorter than that is ignored.
        for (std::size_t i = 0; i + 4 <= t->data.size(); i += 4) dst.push_back(be_f32(t->data.data() + i));
      }
    }
    // The shortest list decides, so entries without a partner in all three are dropped.
    std::size_t m = std::min({onsets.size(), ends.size(), desc.size()});
    // The start offset is taken from the onset alone, as it cancels out in the duration: onset 12,
    // end 12.5 and a first time of 10 give onset 2 and duration 0.5.
    for (std::size_t i = 0; i < m; ++i)
      dev.annotations.push_back({onsets[i] - first_time, ends[i] - onsets[i], desc[i]});
  }

  // The events block: 105 as our older files name it, 115 as the FIF constants do.
  if (!(sfreq <= 0.0)) {
    // These are block kinds; the 105 here is not the block-end tag, although the number is the
    // same.
    const std::vector<std::size_t> order = find_blocks(*tree, {105, 115});
    for (std::size_t b : order) {
      for (const auto& e : tree->blocks[b].entries) {
        if (e.kind != 601) continue;
        auto t = read_tag(f, e);
        if (!t) return fail(TavrinError::fiff(fmt::format("event tag read: {}", t.error().message())));
        // Each event is three 4-byte integers, of which the middle one is not used. An incomplete
        // last triple is ignored.
        for (std::size_t i = 0; i + 12 <= t->data.size(); i += 12) {
          std::int32_t sample = be_i32(t->data.data() + i), after = be_i32(t->data.data() + i + 8);
          // A third value of 0 makes no annotation.
          if (after == 0) continue;
          // Subtracts in 64 bits so that distant sample numbers cannot overflow. Sample 6000 with
          // a first sample of 5000 at 1000 Hz lands at 1 s, with no duration and the code as its
          // label.
          dev.annotations.push_back({static_cast<double>(static_cast<std::int64_t>(sample) - first_samp) / sfreq, 0.0,
                                     fmt::format("{}", after)});
        }
      }
    }
  }

  models::DeviceMap out;
  out.emplace("default", std::move(dev));
  return out;
}

// ---- writer

namespace {
constexpr std::size_t kNameBytes = 15;  // the record's 16 bytes end in a zero
}

Status write_tag(std::FILE* out, std::int32_t kind, std::int32_t type, std::span<const std::uint8_t> payload,
                 std::int32_t next) {
  // The size field is a signed 32-bit number, so a larger payload would be written with a wrong
  // size and break the walk over the tags.
  if (payload.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return fail(TavrinError::fiff("tag payload exceeds the 2 GiB limit of one FIF tag"));
  std::uint8_t h[16];
  put_i32(h, kind);
  put_i32(h + 4, type);
  put_i32(h + 8, static_cast<std::int32_t>(payload.size()));
  put_i32(h + 12, next);
  // An empty payload skips the second write. A short write need not set errno, so EIO stands in
  // when it is 0.
  if (std::fwrite(h, 1, 16, out) != 16 ||
      (!payload.empty() && std::fwrite(payload.data(), 1, payload.size(), out) != payload.size()))
    return fail(TavrinError::fiff(os_text(errno ? errno : EIO)));
  return {};
}

namespace {

// Type 3 is the 32-bit integer that the loader also decodes with be_i32.
Status write_i32_tag(std::FILE* f, std::int32_t kind, std::int32_t v, std::int32_t next = 0) {
  std::uint8_t b[4];
  put_i32(b, v);
  return write_tag(f, kind, 3, b, next);
}

struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

}  // namespace

// Expects channel-major data, n rows of s samples. The tag limit is a parameter so that splitting
// into several buffers can happen at small sizes too. A failure after the file is created leaves
// what was written; nothing here removes it.
Status detail::write_fif_tag_limit(std::string_view path, std::span<const double> data, double srate,
                                   std::span<const models::ChannelInfo> channels, std::size_t max_tag_bytes) {
  const std::size_t n = channels.size();
  // Guarded because it runs before the check that rejects n = 0.
  const std::size_t s = n ? data.size() / n : 0;
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!util::valid_rate(srate)) return fail(TavrinError::invalid_sampling_rate(srate));
  // The file keeps the rate as a 32-bit float: a rate beyond its range would read back as inf, one
  // below its smallest value as 0.
  if (srate > std::numeric_limits<float>::max() || !(static_cast<float>(srate) > 0.0f))
    return fail(TavrinError::invalid_parameter(fmt::format(
        "sampling rate {} Hz does not fit the 32-bit float a FIF file stores it in", util::format_float(srate))));
  if (n && data.size() % n != 0) return fail(TavrinError::dimension_mismatch(data.size(), n));
  // One sample of every channel takes 4 * n bytes and has to fit the signed size field, as a
  // buffer cannot be split below that.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / 4)
    return fail(TavrinError::fiff(fmt::format("{} channels do not fit one FIF sample group", n)));
  // Refused before the file is created: a cut name could merge two channels, and a finite sample
  // past the 32-bit float range would be stored as inf.
  for (const auto& c : channels)
    if (c.name.size() > kNameBytes)
      return fail(TavrinError::invalid_parameter(fmt::format(
          "channel name {:?} is {} bytes; a FIF channel name holds at most {}", c.name, c.name.size(), kNameBytes)));
  // Values that are already infinite or NaN are let through, since a 32-bit float can hold them.
  for (std::size_t c = 0; c < n; ++c) {
    const double* row = data.data() + c * s;
    for (std::size_t i = 0; i < s; ++i)
      if (std::isinf(static_cast<float>(row[i])) && std::isfinite(row[i]))
        return fail(TavrinError::invalid_parameter(
            fmt::format("data value {} of channel {} ({:?}) at sample {} is beyond the 32-bit float range a "
                        "FIF file stores samples in",
                        util::format_float(row[i]), c, channels[c].name, i)));
  }

  auto fd = file::create_for_writing(path);
  if (!fd) return fail(fd.error());
  errno = 0;
  std::FILE* raw = ::fdopen(*fd, "wb");
  if (!raw) {
    // Saved before the descriptor is closed, because close may overwrite errno.
    const int err = errno ? errno : EIO;
    ::close(*fd);
    return fail(TavrinError::io_errno(err));
  }
  FileCloser closer{raw};
  std::vector<char> vbuf(8192);
  std::setvbuf(raw, vbuf.data(), _IOFBF, vbuf.size());

  std::uint8_t id[20] = {};
  put_i32(id, 0x00010001);
  if (auto r = write_tag(raw, 100, 31, id, 0); !r) return r;
  // A pointer of -1 says that the file carries no directory. It is the second tag, so
  // probe_directory stops there when the file is read back.
  if (auto r = write_i32_tag(raw, 101, -1); !r) return r;
  // Opens the outer block 100, which stays open to the end; the info block 101 and the raw block
  // 102 follow each other inside it.
  if (auto r = write_i32_tag(raw, 104, 100); !r) return r;
  if (auto r = write_i32_tag(raw, 104, 101); !r) return r;
  if (auto r = write_i32_tag(raw, 200, static_cast<std::int32_t>(n)); !r) return r;
  std::uint8_t fb[4];
  put_f32(fb, static_cast<float>(srate));
  if (auto r = write_tag(raw, 201, 4, fb, 0); !r) return r;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = channels[i];
    std::uint8_t rec[96] = {};
    put_i32(rec, static_cast<std::int32_t>(i + 1));
    put_i32(rec + 4, static_cast<std::int32_t>(i + 1));
    // Every kind but stim is stored as 2, so a channel marked EOG, for example, reads back as EEG.
    put_i32(rec + 8, text::iequals_ascii(c.kind, "stim") ? 3 : 2);
    // Both factors are 1 because the samples are stored in the units they came in, and the loader
    // multiplies by their product.
    put_f32(rec + 12, 1.0f);
    put_f32(rec + 16, 1.0f);
    put_i32(rec + 20, 1);
    // Without a position the zeros remain, which parse_ch_info reads as no position.
    if (c.pos)
      for (int k = 0; k < 3; ++k) put_f32(rec + 24 + 4 * k, static_cast<float>((*c.pos)[k]));
    put_i32(rec + 72, 107);
    put_i32(rec + 76, 0);
    // The name length was checked above, so the last byte of the zeroed record stays 0 and ends
    // the name.
    std::memcpy(rec + 80, c.name.data(), c.name.size());
    if (auto r = write_tag(raw, 203, 30, rec, 0); !r) return r;
  }
  if (auto r = write_i32_tag(raw, 105, 101); !r) return r;
  if (auto r = write_i32_tag(raw, 104, 102); !r) return r;
  // The first sample is 0, so the loader shifts no times in a file written here.
  if (auto r = write_i32_tag(raw, 208, 0); !r) return r;

  // One data buffer normally; several when the samples would overflow one tag's size field.
  // Whole sample groups per data buffer, within the signed 32-bit size field.
  const std::size_t limit = std::min<std::size_t>(max_tag_bytes, std::numeric_limits<std::int32_t>::max());
  // With 64 channels and the full limit of 2147483647 bytes this is 8388607 samples per tag. A
  // limit below one group still gives 1, so the loop moves forward.
  const std::size_t per_tag = std::max<std::size_t>(1, limit / (4 * n));
  std::size_t done = 0;
  std::vector<std::uint8_t> chunk;
  // Runs at least once, so a recording without samples still gets one empty data buffer.
  do {
    const std::size_t m = std::min(per_tag, s - done);
    std::uint8_t h[16];
    put_i32(h, 300);
    put_i32(h + 4, 4);
    // Fits the signed field, because m is at most per_tag and a single group was checked above.
    put_i32(h + 8, static_cast<std::int32_t>(4 * n * m));
    put_i32(h + 12, 0);
    if (std::fwrite(h, 1, 16, raw) != 16) return fail(TavrinError::fiff(os_text(errno ? errno : EIO)));
    // Interleave in slices so the staging buffer stays small.
    constexpr std::size_t kSlice = 1 << 14;
    // The header has already announced 4 * n * m bytes, so the slices must add up to exactly that.
    // For 64 channels a full slice takes 4 MiB.
    for (std::size_t a = 0; a < m; a += kSlice) {
      const std::size_t len = std::min(kSlice, m - a);
      chunk.resize(len * n * 4);
      std::uint8_t* q = chunk.data();
      // Turns rows into sample groups: for each instant one value of every channel, the reverse of
      // decode_columns.
      for (std::size_t j = 0; j < len; ++j)
        for (std::size_t c = 0; c < n; ++c, q += 4) put_f32(q, static_cast<float>(data[c * s + done + a + j]));
      if (std::fwrite(chunk.data(), 1, chunk.size(), raw) != chunk.size())
        return fail(TavrinError::fiff(os_text(errno ? errno : EIO)));
    }
    done += m;
  } while (done < s);

  if (auto r = write_i32_tag(raw, 105, 102); !r) return r;
  // The last tag has -1 in its next field where the others have 0. The loader here ignores that
  // field and stops at the end of the file.
  if (auto r = write_i32_tag(raw, 105, 100, -1); !r) return r;
  // Buffered bytes may fail only now, for example on a full disk, so both this flush and the close
  // are checked before success is reported.
  if (std::fflush(raw) != 0) return fail(TavrinError::io_errno(errno ? errno : EIO));
  // Cleared first so that the closer does not close the stream a second time.
  closer.f = nullptr;
  if (std::fclose(raw) != 0) return fail(TavrinError::io_errno(errno ? errno : EIO));
  return {};
}

Status write_fif(std::string_view path, std::span<const double> data, double srate,
                 std::span<const models::ChannelInfo> channels) {
  return detail::write_fif_tag_limit(path, data, srate, channels, std::numeric_limits<std::int32_t>::max());
}

// Writes samples, rate and channels; the device's id and annotations are not stored.
Status write_fif(std::string_view path, const models::DeviceData& device) {
  return write_fif(path, device.data, device.srate, device.channels);
}

}  // namespace tavrin::io::fif
