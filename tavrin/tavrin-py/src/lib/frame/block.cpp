// Result blocks from the library's block allocator, shared with the readers' recordings: huge
// pages, and the last few freed blocks kept mapped for the next result.
#include "lib/frame.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include <tavrin/util/buffer.hpp>

namespace tavrin_py::lib::frame {

Block::Block(std::size_t n) : n_(n) {
  if (n > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
  data_ = static_cast<double*>(tavrin::util::buffer::acquire(std::max<std::size_t>(n, 1) * sizeof(double)));
}

Block::~Block() {
  if (data_) tavrin::util::buffer::release(data_, std::max<std::size_t>(n_, 1) * sizeof(double));
}

Block Channels::to_block() const {
  Block b(size());
  // Large copies in slices on the worker pool: one thread does not reach the memory bandwidth.
  constexpr std::size_t kSlice = std::size_t{1} << 17;
  const std::size_t slices = (size() + kSlice - 1) / kSlice;
  auto copy = [&](std::size_t k) {
    const std::size_t lo = k * kSlice, n = std::min(kSlice, size() - lo);
    std::memcpy(b.data() + lo, data + lo, n * sizeof(double));
  };
  if (slices > 4) {
    tbb::parallel_for(std::size_t{0}, slices, copy);
  } else {
    for (std::size_t k = 0; k < slices; ++k) copy(k);
  }
  return b;
}

}  // namespace tavrin_py::lib::frame
