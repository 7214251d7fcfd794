/*
 * Serves large requests on Linux from 2 MiB-aligned mappings advised for huge pages, and the rest
 * from malloc. A released mapping goes into a small cache that later requests search first. The
 * live table tells release which pointers are mappings, and one mutex guards both table and cache.
 * The size given to release must fall on the same side of kMapAbove as the one given to acquire,
 * or a mapping would reach free.
 */
#include "tavrin/util/buffer.hpp"

#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrin::util::buffer {

#if defined(__linux__) && defined(MADV_HUGEPAGE)

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kMapAbove = 2 * kHuge;
// At most kKept blocks and kKeptBytes are held for reuse; the newest stay. A block larger than the
// budget goes back to the system at once: memory a caller has dropped must not stay resident.
constexpr std::size_t kKept = 4;
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

struct Mapping {
  void* p = nullptr;
  std::size_t len = 0;
};

struct Blocks {
  std::mutex mu;
  std::deque<Mapping> kept;                     // oldest first
  std::unordered_map<void*, std::size_t> live;  // mapping -> its length

  Mapping take(std::size_t len) {
    // Searches newest first and accepts a block up to about twice the request: 8 MiB may reuse 16
    // MiB, but not 18 MiB.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
      if (it->len >= len && it->len / 2 <= len) {
        const Mapping m = *it;
        // A reverse iterator's base() points one past its element, hence the extra step.
        kept.erase(std::next(it).base());
        return m;
      }
    return {};
  }
  // Keeps m, the most likely to be asked for again; returns what no longer fits, oldest first.
  std::vector<Mapping> keep(Mapping m) {
    std::vector<Mapping> out;
    if (m.len > kKeptBytes) {
      out.push_back(m);
      return out;
    }
    kept.push_back(m);
    std::size_t total = 0;
    for (const Mapping& k : kept) total += k.len;
    // Holding 30, 20 and 10 MiB and adding 20 makes 80, so the 30 goes. The new block alone fits
    // the budget, so it is never evicted here.
    while (kept.size() > kKept || total > kKeptBytes) {
      total -= kept.front().len;
      out.push_back(kept.front());
      kept.pop_front();
    }
    return out;
  }
};

Blocks& blocks() {
  static auto* b = new Blocks;  // never destroyed: blocks may be freed during process exit
  return *b;
}

Mapping map_huge(std::size_t len) {
  // The extra 2 MiB guarantees an aligned start. A base at 3 MiB moves to 4 MiB, and 1 MiB is
  // unmapped at each end.
  void* p = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {};
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (base + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
  if (start > base) munmap(p, start - base);
  if (const std::size_t tail = base + kHuge - start; tail) munmap(reinterpret_cast<void*>(start + len), tail);
  madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
  return {reinterpret_cast<void*>(start), len};
}

}  // namespace

void* acquire(std::size_t bytes) {
  // The upper bound keeps both the rounding below and the extra kHuge in map_huge from
  // overflowing.
  if (bytes >= kMapAbove && bytes <= SIZE_MAX - 2 * kHuge) {
    const std::size_t len = (bytes + kHuge - 1) & ~(kHuge - 1);
    Blocks& b = blocks();
    Mapping m;
    {
      std::lock_guard lock(b.mu);
      m = b.take(len);
    }
    // If mapping fails, malloc serves the request; that pointer is not in live, so release passes
    // it to free.
    if (!m.p) m = map_huge(len);
    if (m.p) {
      std::lock_guard lock(b.mu);
      // Records the block's real length, which can exceed len after reuse. A reused block also
      // keeps its old contents.
      b.live.emplace(m.p, m.len);
      return m.p;
    }
  }
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes >= kMapAbove) {
    Blocks& b = blocks();
    std::unique_lock lock(b.mu);
    if (auto it = b.live.find(p); it != b.live.end()) {
      const Mapping m{p, it->second};
      b.live.erase(it);
      const std::vector<Mapping> drop = b.keep(m);
      // Unmapping needs no lock, since the dropped blocks are already out of both kept and live.
      lock.unlock();
      for (const Mapping& d : drop) munmap(d.p, d.len);
      return;
    }
  }
  std::free(p);
}

std::size_t kept_bytes() {
  Blocks& b = blocks();
  std::lock_guard lock(b.mu);
  std::size_t total = 0;
  for (const Mapping& k : b.kept) total += k.len;
  return total;
}

void advise_huge(const double* p, std::size_t n) {
  if (n * sizeof(double) < kMapAbove) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Rounds inward, so the advice covers only addresses within the array and starts on the boundary
  // madvise requires.
  const std::uintptr_t lo = (begin + 4095) & ~std::uintptr_t{4095};
  const std::uintptr_t hi = (begin + n * sizeof(double)) & ~std::uintptr_t{4095};
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

#else

void* acquire(std::size_t bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void release(void* p, std::size_t) noexcept { std::free(p); }
std::size_t kept_bytes() { return 0; }
void advise_huge(const double*, std::size_t) {}

#endif

}  // namespace tavrin::util::buffer
