// The SipHash-1-3 cache keys (viewer and chat) against CPython's own hash() of bytes, which is
// SipHash-1-3 with an all-zero key under PYTHONHASHSEED=0.
#include "support/trees.hpp"
#include "util/siphash.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using plexa::util::SipHasher13;

namespace {

std::uint64_t hash_bytes(const std::string& s) {
  SipHasher13 h;
  h.write(s.data(), s.size());
  return h.finish();
}

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out.empty() ? "-" : out;
}

// CPython's hash() of each byte string, as an unsigned 64-bit value.
std::vector<std::uint64_t> cpython_hashes(const std::vector<std::string>& inputs) {
  std::string lines;
  for (const auto& s : inputs) lines += hex(s) + "\n";
  ::setenv("PYTHONHASHSEED", "0", 1);
  std::istringstream out(
      plexa::test::python({"-c",
                           "import sys\n"
                           "for line in sys.stdin.read().split():\n"
                           "    print(hash(b'' if line == '-' else bytes.fromhex(line)) % (1 << 64))\n"},
                          lines));
  std::vector<std::uint64_t> want(inputs.size());
  for (auto& w : want) out >> w;
  return want;
}

}  // namespace

TEST(SipHash, MatchesCpythonBytesHashUnderZeroSeed) {
  // Every tail length around the 8-byte blocks. CPython hashes b"" as 0 and turns -1 into -2; the
  // empty input is left out and -1 is never met.
  std::vector<std::string> inputs;
  for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 63, 64, 100}) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + n) & 0xFF));
    inputs.push_back(s);
  }
  auto want = cpython_hashes(inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(hash_bytes(inputs[i]), want[i]) << "length " << inputs[i].size();
}

TEST(SipHash, TextHashIsTheBytesAndOneFfByte) {
  // The chat's keys: message texts and plot data URLs (UTF-8), the empty text included.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "Hello, Mirel",
                                          "Ünïcödé — ☑ 🗑",
                                          "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ",
                                          std::string(1000, 'x')};
  std::vector<std::string> inputs;
  for (const auto& t : texts) inputs.push_back(t + '\xFF');
  auto want = cpython_hashes(inputs);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(plexa::util::hash_text(texts[i]), want[i]) << texts[i].substr(0, 20);
    SipHasher13 h;
    h.write_str(texts[i]);
    EXPECT_EQ(h.finish(), want[i]);
  }
  EXPECT_NE(plexa::util::hash_text("ab"), plexa::util::hash_text("ab "));
}

TEST(SipHash, SplitWritesGiveTheSameKey) {
  SipHasher13 a, b;
  a.write_str("EEG_1");
  a.write_u64(42);
  a.write_f64(2.5);
  std::string all = std::string("EEG_1") + '\xFF';
  b.write(all.data(), 3);
  b.write(all.data() + 3, all.size() - 3);
  unsigned char v[8] = {42, 0, 0, 0, 0, 0, 0, 0};
  b.write(v, 8);
  double d = 2.5;
  b.write(&d, 8);
  EXPECT_EQ(a.finish(), b.finish());
}
