// Result blocks: large ones on whole huge pages, the last few kept mapped for the next result.
#include "lib/frame.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrin_py {

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr std::size_t kHuge = std::size_t{2} << 20;

// The last few large blocks given back stay mapped for the next result of a similar size:
// a fresh mapping costs its first touch again. At most kKept blocks and kKeptBytes are kept.
constexpr std::size_t kKept = 2;
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

struct Mapping {
    void* p = nullptr;
    std::size_t len = 0;
};

struct KeptMappings {
    std::mutex mu;
    Mapping kept[kKept];

    Mapping take(std::size_t len) {
        std::lock_guard lock(mu);
        for (Mapping& m : kept) {
            if (m.p && m.len >= len && m.len / 2 <= len) return std::exchange(m, Mapping{});
        }
        return {};
    }
    bool give(Mapping m) {
        std::lock_guard lock(mu);
        std::size_t total = m.len;
        for (const Mapping& k : kept) total += k.len;
        if (total > kKeptBytes) return false;
        for (Mapping& k : kept) {
            if (!k.p) {
                k = m;
                return true;
            }
        }
        return false;
    }
};

KeptMappings& kept_mappings() {
    static auto* k = new KeptMappings;  // never destroyed: results may die during interpreter exit
    return *k;
}

Mapping map_huge(std::size_t len) {
    void* p = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (base + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
    if (start > base) munmap(p, start - base);
    if (const std::size_t tail = base + kHuge - start; tail) munmap(reinterpret_cast<void*>(start + len), tail);
    madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
    return {reinterpret_cast<void*>(start), len};
}
#endif

}  // namespace

Block::Block(std::size_t n) : n_(n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(double) >= 2 * kHuge) {
        const std::size_t len = (n * sizeof(double) + kHuge - 1) & ~(kHuge - 1);
        Mapping m = kept_mappings().take(len);
        if (!m.p) m = map_huge(len);
        if (m.p) {
            data_ = static_cast<double*>(m.p);
            mapped_ = m.len;
            return;
        }
    }
#endif
    data_ = static_cast<double*>(std::malloc(std::max<std::size_t>(n, 1) * sizeof(double)));
    if (!data_) throw std::bad_alloc();
}

Block::~Block() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (mapped_) {
        if (!kept_mappings().give({data_, mapped_})) munmap(data_, mapped_);
        return;
    }
#endif
    std::free(data_);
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

}  // namespace tavrin_py
