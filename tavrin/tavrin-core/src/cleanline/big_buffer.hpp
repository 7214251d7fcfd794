#pragma once
// Large result blocks: first-touching tens of megabytes in 4 KiB pages costs more than the
// filtering itself on some hosts, so ask for transparent huge pages before the memory is touched
// (as NumPy does for its large arrays).

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrin::clean_detail {

inline std::vector<double> big_zeroed(std::size_t n) {
    std::vector<double> v;
    v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (n * sizeof(double) >= 2 * kHuge) {
        const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t hi = (begin + n * sizeof(double)) & ~(kHuge - 1);
        if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    }
#endif
    v.resize(n, 0.0);
    return v;
}

}  // namespace tavrin::clean_detail
