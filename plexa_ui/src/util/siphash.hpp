#pragma once
// SipHash-1-3 with zero keys over a byte stream: the 64-bit cache keys of the viewer and the chat.
// Values are fed as their little-endian bytes, texts as their bytes and one 0xFF byte, so the key of
// one input sequence never depends on how it was split into writes.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace plexa::util {

class SipHasher13 {
 public:
  void write(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    len_ += n;
    while (n > 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
      --n;
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }
  void write_u8(std::uint8_t v) { write(&v, 1); }
  void write_u64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
  }
  void write_f64(double v) { write_u64(std::bit_cast<std::uint64_t>(v)); }
  void write_str(std::string_view s) {
    write(s.data(), s.size());
    write_u8(0xFF);
  }
  void write_bool(bool b) { write_u8(b ? 1 : 0); }

  std::uint64_t finish() const {
    SipHasher13 h = *this;
    std::uint64_t b = (static_cast<std::uint64_t>(len_ & 0xFF) << 56) | h.tail_;
    h.compress(b);
    h.v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // Zero keys: the initial words are the constants alone.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t len_ = 0;
  int ntail_ = 0;
};

// The hash of one text: its UTF-8 bytes and one 0xFF byte.
inline std::uint64_t hash_text(std::string_view s) {
  SipHasher13 h;
  h.write_str(s);
  return h.finish();
}

}  // namespace plexa::util
