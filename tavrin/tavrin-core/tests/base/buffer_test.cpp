#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "tavrin/util/buffer.hpp"

namespace buffer = tavrin::util::buffer;

namespace {
long resident_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
}  // namespace

#if defined(__linux__)
TEST(BlockAllocator, FreedLargeBlocksAreReusedAndSmallOnesAreNot) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::size_t before = buffer::kept_bytes();
  void* a = buffer::acquire(40 * mib);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % (2 * mib), 0u);  // whole huge pages
  std::memset(a, 1, 40 * mib);
  buffer::release(a, 40 * mib);
  EXPECT_EQ(buffer::kept_bytes(), before + 40 * mib);
  // A block of a similar size takes the same (already touched) pages; a much smaller one does not.
  void* small = buffer::acquire(8 * mib);
  EXPECT_NE(small, a);
  void* b = buffer::acquire(39 * mib);
  EXPECT_EQ(b, a);
  EXPECT_EQ(buffer::kept_bytes(), before);
  buffer::release(small, 8 * mib);
  buffer::release(b, 39 * mib);

  // A vector of samples gives its block back when it dies.
  const double* first;
  {
    buffer::Samples s = buffer::samples(5 * mib);
    first = s.data();
    EXPECT_EQ(s[5 * mib - 1], 0.0);
  }
  buffer::Samples again = buffer::samples(5 * mib);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.front(), 0.0);

  // Over the budget the newest blocks stay: the next block of the same size finds the newest.
  void* blocks[4];
  for (void*& p : blocks) p = buffer::acquire(30 * mib);
  for (void* p : blocks) buffer::release(p, 30 * mib);
  EXPECT_LE(buffer::kept_bytes(), 64 * mib);
  void* newest = buffer::acquire(30 * mib);
  EXPECT_EQ(newest, blocks[3]);
  buffer::release(newest, 30 * mib);
  EXPECT_LE(buffer::kept_bytes(), 64 * mib);

  // A block larger than the budget (a whole recording) leaves nothing resident once freed.
  const long rss_before = resident_kib();
  void* big = buffer::acquire(200 * mib);
  std::memset(big, 1, 200 * mib);
  EXPECT_GE(resident_kib() - rss_before, 190 * 1024);
  buffer::release(big, 200 * mib);
  EXPECT_LE(buffer::kept_bytes(), 64 * mib);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow of the touched range (an eighth of it) stays resident.
  const long slack_kib = 10 * 1024 + 200 * 1024 / 8;
#else
  const long slack_kib = 10 * 1024;
#endif
  EXPECT_LT(resident_kib() - rss_before, slack_kib);

  void* tiny = buffer::acquire(100);
  buffer::release(tiny, 100);  // heap, not kept
  EXPECT_EQ(buffer::kept_bytes() % (2 * mib), 0u);
  EXPECT_THROW(buffer::BlockAllocator<double>().allocate(SIZE_MAX / 4), std::bad_alloc);
}
#endif
