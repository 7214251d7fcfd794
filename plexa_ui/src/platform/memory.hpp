#pragma once
// Large freed buffers go back to the system. Once the first buffer of a few MiB has been freed the
// allocator serves such sizes from its heap, and the small blocks that stay between them keep the
// freed pages there: a session that keeps replacing pictures or screenshots would grow by each one.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace plexa::platform {

// `bytes` of large buffers were just freed (by any thread): once 1 MiB has gone since the last time,
// every free page of the allocator is returned.
void give_back_freed(std::size_t bytes);

// Pixels (or other bytes) of one large image: its pages are given back when it is freed, on whichever
// thread lets go of it last.
class GivenBackBytes : public std::vector<std::uint8_t> {
 public:
  using std::vector<std::uint8_t>::vector;
  GivenBackBytes() = default;
  GivenBackBytes(std::vector<std::uint8_t> bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
  GivenBackBytes(const GivenBackBytes&) = default;
  GivenBackBytes(GivenBackBytes&&) noexcept = default;
  GivenBackBytes& operator=(const GivenBackBytes&) = default;
  // The buffer replaced by a move is freed here, not in a destructor: it is given back the same way.
  GivenBackBytes& operator=(GivenBackBytes&& other) noexcept {
    if (this == &other) return *this;
    const std::size_t n = capacity();
    std::vector<std::uint8_t>::operator=(std::move(other));
    give_back_freed(n);
    return *this;
  }
  ~GivenBackBytes() {
    const std::size_t n = capacity();
    std::vector<std::uint8_t>().swap(*this);
    give_back_freed(n);
  }
};

}  // namespace plexa::platform
