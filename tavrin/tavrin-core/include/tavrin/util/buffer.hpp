#pragma once
// Large result blocks. A block of 4 MiB or more is a whole 2 MiB-aligned mapping asked to be backed
// by huge pages before its first touch (thousands of page faults become a handful), and the last
// few blocks given back, at most 64 MiB of them, stay mapped for the next block of a similar size: a
// fresh mapping pays its first touch again, which on big channel blocks costs more than the work done
// in them. Larger blocks are unmapped when freed. The library's results and the Python module's
// arrays share these blocks.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::util::buffer {

// At least `bytes` (> 0), aligned for any scalar; throws std::bad_alloc. Give it back with release.
void* acquire(std::size_t bytes);
void release(void* p, std::size_t bytes) noexcept;

// Bytes of freed large blocks held for reuse right now (for tests and benchmarks).
std::size_t kept_bytes();

template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(acquire(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release(p, n * sizeof(T)); }
  // An element made without a value is left uninitialised (see uninitialised below).
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A channel block of samples in such blocks.
using Samples = std::vector<double, BlockAllocator<double>>;

inline Samples samples(std::size_t n) { return Samples(n, 0.0); }
// For a reader that writes every value: no pass over the block before the real one.
inline Samples uninitialised(std::size_t n) { return Samples(n); }

void advise_huge(const double* p, std::size_t n);

inline std::vector<double> zeros(std::size_t n) {
  std::vector<double> v;
  v.reserve(n);
  advise_huge(v.data(), n);
  v.resize(n, 0.0);
  return v;
}

inline std::vector<double> copy_of(std::span<const double> x) {
  std::vector<double> v;
  v.reserve(x.size());
  advise_huge(v.data(), x.size());
  v.assign(x.begin(), x.end());
  return v;
}

}  // namespace tavrin::util::buffer
