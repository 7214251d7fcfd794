#pragma once
// Large sample matrices (internal).

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::io {

// n zeros in `v`, backed by transparent huge pages where the kernel offers them on request: a
// whole recording otherwise costs one page fault per 4 KiB, which dominates reading it.
inline void assign_zeros_large(std::vector<double>& v, std::size_t n) {
    v.clear();
    v.reserve(n);
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const std::size_t bytes = n * sizeof(double);
    if (bytes >= 4 * huge) {
        auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + huge - 1) & ~(huge - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(v.data()) + bytes) & ~(huge - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    v.resize(n);
}

}  // namespace tavrin::io
