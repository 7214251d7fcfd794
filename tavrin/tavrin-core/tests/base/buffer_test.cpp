#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tavrin/util/buffer.hpp"

namespace buffer = tavrin::util::buffer;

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

  // Over the budget the newest block stays: the next load of the same size finds it.
  void* blocks[3];
  for (void*& p : blocks) p = buffer::acquire(100 * mib);
  for (void* p : blocks) buffer::release(p, 100 * mib);
  void* newest = buffer::acquire(100 * mib);
  EXPECT_EQ(newest, blocks[2]);
  buffer::release(newest, 100 * mib);

  void* tiny = buffer::acquire(100);
  buffer::release(tiny, 100);  // heap, not kept
  EXPECT_EQ(buffer::kept_bytes() % (2 * mib), 0u);
  EXPECT_THROW(buffer::BlockAllocator<double>().allocate(SIZE_MAX / 4), std::bad_alloc);
}
#endif
