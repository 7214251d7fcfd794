#pragma once
// The constant table of wavelet filter banks (generated source in banks.cpp).

#include <cstddef>

namespace tavrin::wavelet::banks {

struct Bank {
  const char* name;
  std::size_t len;
  const double* dec_lo;
  const double* dec_hi;
  const double* rec_lo;
  const double* rec_hi;
};

inline constexpr std::size_t kCount = 106;
extern const Bank kTable[kCount];

}  // namespace tavrin::wavelet::banks
