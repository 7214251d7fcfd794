#include "tavrin/ica/block.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The vector helpers are always inlined into the clones: no call passes a vector.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin::ica::block {

namespace {

// Four doubles; with the AVX2 clone one register, otherwise two. No FMA: the clones must agree.
using v4 = double __attribute__((vector_size(32), aligned(8)));
using v4i = std::int64_t __attribute__((vector_size(32), aligned(8)));

inline __attribute__((always_inline)) v4 load(const double* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline __attribute__((always_inline)) void store(double* p, v4 v) { std::memcpy(p, &v, sizeof v); }
inline __attribute__((always_inline)) v4 splat(double x) { return v4{x, x, x, x}; }

}  // namespace

#define TAVRIN_CLONES __attribute__((target_clones("avx2", "default")))

namespace {

// Row r of a is row_of(r); with `ahead`, the rows of the pair after next are prefetched (scattered
// rows would otherwise stall on every first touch).
template <bool ahead, class RowOf>
inline __attribute__((always_inline)) void multiply_rows(RowOf row_of, std::size_t rows, std::size_t k, const double* b,
                                                         std::size_t n, const double* add, double* out) {
  if (ahead)
    for (std::size_t r = 0; r < std::min<std::size_t>(rows, 4); ++r)
      for (std::size_t q = 0; q < k; q += 8) __builtin_prefetch(row_of(r) + q);
  for (std::size_t r = 0; r < rows; r += 2) {
    if (ahead)
      for (std::size_t p = r + 4; p < std::min(rows, r + 6); ++p)
        for (std::size_t q = 0; q < k; q += 8) __builtin_prefetch(row_of(p) + q);
    // Two rows share each load of b.
    const bool two = r + 1 < rows;
    const double* a0 = row_of(r);
    const double* a1 = two ? row_of(r + 1) : a0;
    double* o0 = out + r * n;
    double* o1 = two ? o0 + n : o0;
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
      v4 c00{}, c01{}, c02{}, c03{}, c10{}, c11{}, c12{}, c13{};
      for (std::size_t q = 0; q < k; ++q) {
        const double* br = b + q * n + j;
        const v4 b0 = load(br), b1 = load(br + 4), b2 = load(br + 8), b3 = load(br + 12);
        const v4 x0 = splat(a0[q]), x1 = splat(a1[q]);
        c00 += x0 * b0, c01 += x0 * b1, c02 += x0 * b2, c03 += x0 * b3;
        c10 += x1 * b0, c11 += x1 * b1, c12 += x1 * b2, c13 += x1 * b3;
      }
      if (add) {
        const v4 d0 = load(add + j), d1 = load(add + j + 4), d2 = load(add + j + 8), d3 = load(add + j + 12);
        c00 += d0, c01 += d1, c02 += d2, c03 += d3;
        c10 += d0, c11 += d1, c12 += d2, c13 += d3;
      }
      store(o0 + j, c00), store(o0 + j + 4, c01), store(o0 + j + 8, c02), store(o0 + j + 12, c03);
      if (two) store(o1 + j, c10), store(o1 + j + 4, c11), store(o1 + j + 8, c12), store(o1 + j + 12, c13);
    }
    for (; j + 4 <= n; j += 4) {
      v4 c0{}, c1{};
      for (std::size_t q = 0; q < k; ++q) {
        const v4 bv = load(b + q * n + j);
        c0 += splat(a0[q]) * bv, c1 += splat(a1[q]) * bv;
      }
      if (add) c0 += load(add + j), c1 += load(add + j);
      store(o0 + j, c0);
      if (two) store(o1 + j, c1);
    }
    for (; j < n; ++j) {
      double c0 = 0.0, c1 = 0.0;
      for (std::size_t q = 0; q < k; ++q) c0 += a0[q] * b[q * n + j], c1 += a1[q] * b[q * n + j];
      if (add) c0 += add[j], c1 += add[j];
      o0[j] = c0;
      if (two) o1[j] = c1;
    }
  }
}

}  // namespace

TAVRIN_CLONES
void multiply(const double* a, std::size_t rows, std::size_t k, const double* b, std::size_t n, const double* add,
              double* out) {
  multiply_rows<false>([=](std::size_t r) { return a + r * k; }, rows, k, b, n, add, out);
}

TAVRIN_CLONES
void multiply_picked(const double* z, const std::size_t* picked, std::size_t rows, std::size_t k, const double* b,
                     std::size_t n, const double* add, double* out) {
  multiply_rows<true>([=](std::size_t r) { return z + picked[r] * k; }, rows, k, b, n, add, out);
}

void transpose(const double* a, std::size_t rows, std::size_t cols, double* out) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = a[r * cols + c];
}

namespace {

// tanh near zero as a rational function (Cephes); elsewhere 1 − 2/(e^{2|x|} + 1) with e^x by
// Cephes' reduction (x = n ln 2 + r, Padé form in r). |x| is capped at 20, where tanh is 1.
inline __attribute__((always_inline)) v4 tanh4(v4 x) {
  const v4i sign_bit = v4i{} + INT64_MIN;
  const v4 a = (v4)((v4i)x & ~sign_bit);
  const v4 s = x * x;
  const v4 p = (s * -9.64399179425052238628e-1 - 9.92877231001918586564e1) * s - 1.61468768441708447952e3;
  const v4 q = ((s + 1.12811678491632931402e2) * s + 2.23548839060100448583e3) * s + 4.84406305325125486048e3;
  const v4 small = x + x * s * (p / q);

  const v4i big = a > 20.0;
  v4 t = (v4)(((v4i)(a * 2.0) & ~big) | ((v4i)splat(40.0) & big));
  const double magic = 6755399441055744.0;  // 1.5 · 2^52: adding it rounds to an integer
  const v4 shifted = t * 1.4426950408889634073599 + magic;
  const v4i n = (v4i)shifted - (v4i)splat(magic);
  const v4 fx = shifted - magic;
  t = t - fx * 0.693145751953125;
  t = t - fx * 1.42860682030941723212e-6;
  const v4 z = t * t;
  const v4 px = t * ((z * 1.26177193074810590878e-4 + 3.02994407707441961300e-2) * z + 9.99999999999999999910e-1);
  const v4 qx = ((z * 3.00198505138664455042e-6 + 2.52448340349684104192e-3) * z + 2.27265548208155028766e-1) * z +
                2.00000000000000000009e0;
  const v4 r = (px / (qx - px)) * 2.0 + 1.0;
  const v4 e = (v4)((v4i)r + (n << 52));
  const v4 mag = 1.0 - 2.0 / (e + 1.0);
  const v4 large = (v4)((v4i)mag | ((v4i)x & sign_bit));

  const v4i near = a < 0.625;
  // tanh is odd: the sign of x (this keeps −0 as −0)
  v4 y = (v4)(((v4i)small & near) | ((v4i)large & ~near) | ((v4i)x & sign_bit));
  // NaN stays NaN.
  const v4i nan = x != x;
  return (v4)(((v4i)y & ~nan) | ((v4i)x & nan));
}

}  // namespace

TAVRIN_CLONES
void tanh(const double* x, std::size_t len, double* y) {
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) store(y + i, tanh4(load(x + i)));
  if (i < len) {
    double in[4] = {0.0, 0.0, 0.0, 0.0}, res[4];
    std::memcpy(in, x + i, (len - i) * sizeof(double));
    store(res, tanh4(load(in)));
    std::memcpy(y + i, res, (len - i) * sizeof(double));
  }
}

}  // namespace tavrin::ica::block
