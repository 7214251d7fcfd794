#pragma once
// Large result blocks: the pages of a fresh block are asked to be backed by huge pages before the
// first touch, which turns thousands of page faults into a handful on big channel blocks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrin::util::buffer {

inline void advise_huge(const double* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(double) < (std::size_t{4} << 20)) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (begin + 4095) & ~std::uintptr_t{4095};
    const std::uintptr_t hi = (begin + n * sizeof(double)) & ~std::uintptr_t{4095};
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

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
