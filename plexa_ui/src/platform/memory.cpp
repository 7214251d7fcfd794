#include "platform/memory.hpp"

#include <atomic>
#include <malloc.h>

namespace plexa::platform {

namespace {
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;
std::atomic<std::size_t> g_freed{0};
}  // namespace

void give_back_freed(std::size_t bytes) {
  if (bytes == 0) return;
  std::size_t total = g_freed.fetch_add(bytes) + bytes;
  if (total < kTrimAfterBytes) return;
  // The thread that takes the whole count trims; one that added meanwhile tries again itself.
  if (!g_freed.compare_exchange_strong(total, 0)) return;
  malloc_trim(0);
}

}  // namespace plexa::platform
