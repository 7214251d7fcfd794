/*
 * Looks up wavelet filters in a constant table and uses them for a wavelet packet transform. The
 * packet tree is a flat array in heap order: level i starts at index 2^i - 1, and node j there has
 * children 2j and 2j + 1 on the next level. Nodes hold offsets into one shared storage vector.
 * decompose fills nodes, storage and leaves, which reconstruct and get_coefficients_at_level then
 * read, so it must run first, and the wavelet must not change before reconstruct.
 */
#include "tavrin/wavelet/wavelet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tavrin/util/ascii.hpp"
#include "tavrin/util/num.hpp"
#include "wavelet/banks.hpp"

namespace tavrin::wavelet {

// from_name loops to one constant and at() clamps with the other, so the two must agree for
// indexes to stay inside the table.
static_assert(banks::kCount == kWaveletCount);

namespace {
const banks::Bank& row(std::size_t i) { return banks::kTable[i]; }
}  // namespace

// The search compares the lowercased input exactly, so table names must be lowercase to be found.
// The error quotes the caller's own spelling.
Result<Wavelet> Wavelet::from_name(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  for (std::size_t i = 0; i < banks::kCount; ++i) {
    if (lower == row(i).name) return Wavelet(i);
  }
  return fail(TavrinError::invalid_parameter(
      "unknown wavelet '" + std::string(name) +
      "'; expected a pywt discrete wavelet name (e.g. db3, db4, sym4, coif1, bior2.2, rbio3.5, dmey, haar)"));
}

Wavelet Wavelet::at(std::size_t index) { return Wavelet(std::min(index, kWaveletCount - 1)); }

std::string_view Wavelet::name() const { return row(index_).name; }
std::size_t Wavelet::filter_len() const { return row(index_).len; }
// The filter spans view the constant table, so they stay valid after the Wavelet itself is gone.
std::span<const double> Wavelet::dec_lo() const { return {row(index_).dec_lo, row(index_).len}; }
std::span<const double> Wavelet::dec_hi() const { return {row(index_).dec_hi, row(index_).len}; }
std::span<const double> Wavelet::rec_lo() const { return {row(index_).rec_lo, row(index_).len}; }
std::span<const double> Wavelet::rec_hi() const { return {row(index_).rec_hi, row(index_).len}; }

// Gives the floor of log2(data_len / (f - 1)): 100 samples and 8 taps give 100 / 7 = 14, bit width
// 4, level 3. The guard prevents a division by zero and keeps the quotient at least 1, without
// which the final subtraction would wrap.
std::size_t dwt_max_level(std::size_t data_len, const Wavelet& w) {
  const std::size_t f = w.filter_len();
  if (f < 2 || data_len < f - 1) return 0;
  return static_cast<std::size_t>(std::bit_width(data_len / (f - 1))) - 1;
}

// Limits the size of the node table rather than the useful depth: 1000 samples still allow level
// 20, though nodes shorter than the filter are not split.
std::size_t WaveletPacket::max_supported_level(std::size_t data_len) {
  // The cap keeps every 1 << (L + 1) well inside the word.
  return std::min<std::size_t>(40, std::max<std::size_t>(20, static_cast<std::size_t>(std::bit_width(data_len)) + 1));
}

namespace {

// Half-sample symmetric extension, reflecting again while out of range.
inline std::size_t reflect(std::ptrdiff_t i, std::ptrdiff_t v) {
  // With v = 3, index -1 maps to 0 and 3 maps to 2, while -5 becomes 4 and then 1. v must be
  // positive, or the loop would not end.
  while (i < 0 || i >= v) {
    if (i < 0) i = -1 - i;
    if (i >= v) i = 2 * v - 1 - i;
  }
  return static_cast<std::size_t>(i);
}

// Convolves x with both filters and keeps every second result, output m being the sum of x[2m + 1
// - t] times tap t. The outputs must not overlap x or each other, as __restrict promises the
// compiler.
__attribute__((optimize("O3"))) void analyse(const double* __restrict x, std::size_t v, std::span<const double> lo,
                                             std::span<const double> hi, double* __restrict approx,
                                             double* __restrict detail, std::size_t n_out) {
  const std::size_t F = lo.size();
  const auto vv = static_cast<std::ptrdiff_t>(v);
  auto edge = [&](std::size_t m) {
    const std::ptrdiff_t top = static_cast<std::ptrdiff_t>(2 * m + 1);
    double a = 0.0, d = 0.0;
    for (std::size_t t = 0; t < F; ++t) {
      const double s = x[reflect(top - static_cast<std::ptrdiff_t>(t), vv)];
      a += s * lo[t];
      d += s * hi[t];
    }
    approx[m] = a;
    detail[m] = d;
  };
  // Outputs whose taps all fall inside the node: 2m + 1 - (F - 1) >= 0 and 2m + 1 < v.
  const std::size_t m_lo = F >= 2 ? (F - 1) / 2 : 0;
  const std::size_t m_hi = std::min(n_out, v / 2);  // exclusive: 2m + 1 < v
  // For v = 10 and F = 8, n_out is 8 and only outputs 3 and 4 avoid the borders. Short nodes may
  // have no interior at all, so every output then goes through edge.
  if (m_lo >= m_hi) {
    for (std::size_t m = 0; m < n_out; ++m) edge(m);
    return;
  }
  for (std::size_t m = 0; m < m_lo; ++m) edge(m);
  // Interior: taps outer, outputs inner, so the compiler can run several outputs at once; every
  // output still sums its taps in increasing t from +0.0.
  for (std::size_t m = m_lo; m < m_hi; ++m) approx[m] = detail[m] = 0.0;
  for (std::size_t t = 0; t < F; ++t) {
    const double l = lo[t], h = hi[t];
    const double* p = x + 1 - static_cast<std::ptrdiff_t>(t);
    for (std::size_t m = m_lo; m < m_hi; ++m) {
      const double s = p[2 * m];
      approx[m] += s * l;
      detail[m] += s * h;
    }
  }
  for (std::size_t m = m_hi; m < n_out; ++m) edge(m);
}

}  // namespace

Status WaveletPacket::decompose(std::span<const double> data, std::size_t L) {
  // Checked before any member changes, so a rejected call leaves the previous decomposition
  // intact.
  if (L > max_supported_level(data.size())) {
    return fail(TavrinError::invalid_parameter("max_level " + std::to_string(L) + " is too deep for " +
                                               std::to_string(data.size()) + " samples (at most " +
                                               std::to_string(max_supported_level(data.size())) + ")"));
  }
  const std::size_t F = wavelet.filter_len();
  max_level = L;
  data_len = data.size();
  storage.clear();
  leaves.clear();
  nodes.assign((std::size_t{1} << (L + 1)) - 1, PacketNode{});
  std::size_t cap = 0;
  // The reserve only saves reallocations. If the estimate overflows it is skipped, and resize
  // grows storage as needed.
  if (util::checked_mul(L, F, cap) && util::checked_add(cap, data_len, cap) && util::checked_mul(cap, L + 1, cap)) {
    storage.reserve(cap);
  }
  storage.insert(storage.end(), data.begin(), data.end());
  nodes[0] = {0, data_len, true};
  const auto lo = wavelet.dec_lo(), hi = wavelet.dec_hi();
  for (std::size_t i = 0; i < L; ++i) {
    const std::size_t first = (std::size_t{1} << i) - 1;
    for (std::size_t j = 0; j < (std::size_t{1} << i); ++j) {
      PacketNode& node = nodes[first + j];
      const std::size_t v = node.len;
      // Such a node stays a leaf, and the positions beneath it keep their default PacketNode.
      if (v < F || v == 0) continue;
      // Each child is longer than half its parent because of the border outputs: 10 samples and 8
      // taps give two children of 8.
      const std::size_t n_out = (v + F - 1) / 2;
      const std::size_t off = storage.size();
      // resize can move the buffer, so the pointers for analyse are taken after it and nodes store
      // offsets.
      storage.resize(off + 2 * n_out, 0.0);
      analyse(storage.data() + node.offset, v, lo, hi, storage.data() + off, storage.data() + off + n_out, n_out);
      node.is_leaf = false;
      const std::size_t child = (std::size_t{1} << (i + 1)) - 1 + 2 * j;
      nodes[child] = {off, n_out, true};
      nodes[child + 1] = {off + n_out, n_out, true};
    }
  }
  // Leaves are listed by rising node index, that is by level and then left to right, not in signal
  // or frequency order.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (nodes[k].is_leaf && nodes[k].len > 0) leaves.push_back(k);
  }
  return {};
}

// Rebuilds split nodes from the deepest level up, so children are ready before their parent. It
// overwrites those nodes in a copy, leaving storage unchanged; only leaf coefficients therefore
// influence the result. With max_level 0 the loop is skipped and the stored input is returned.
Status WaveletPacket::reconstruct(std::span<double> out) const {
  if (out.size() != data_len) return fail(TavrinError::dimension_mismatch(out.size(), data_len));
  std::vector<double> work(storage);
  const auto rl = wavelet.rec_lo(), rh = wavelet.rec_hi();
  const std::size_t half = wavelet.filter_len() / 2;
  for (std::size_t n = max_level; n >= 1; --n) {
    const std::size_t first = (std::size_t{1} << (n - 1)) - 1;
    for (std::size_t j = 0; j < (std::size_t{1} << (n - 1)); ++j) {
      const PacketNode& node = nodes[first + j];
      if (node.is_leaf || node.len == 0) continue;
      const std::size_t child = (std::size_t{1} << n) - 1 + 2 * j;
      const double* cA = work.data() + nodes[child].offset;
      const double* cD = work.data() + nodes[child + 1].offset;
      double* dst = work.data() + node.offset;
      for (std::size_t k = 0; k < node.len; ++k) {
        const std::size_t q = k / 2, p = k % 2;
        double sum = 0.0;
        for (std::size_t jj = 0; jj < half; ++jj) {
          // Even k uses the even taps and odd k the odd ones, which relies on an even filter
          // length. With 8 taps, k = 5 gives q = 2 and p = 1, pairing entries 5, 4, 3, 2 with taps
          // 1, 3, 5, 7.
          const std::size_t idx = q + half - 1 - jj;
          sum = (sum + cA[idx] * rl[2 * jj + p]) + cD[idx] * rh[2 * jj + p];
        }
        dst[k] = sum;
      }
    }
  }
  // The root sits at offset 0, so the first data_len values are the rebuilt signal.
  std::copy(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(data_len), out.begin());
  return {};
}

// Joins the nodes of one level from left to right. Branches that stopped splitting higher up add
// nothing, so the result may describe only part of the signal.
std::vector<double> WaveletPacket::get_coefficients_at_level(std::size_t level) const {
  std::vector<double> out;
  if (level > max_level || nodes.empty()) return out;
  const std::size_t first = (std::size_t{1} << level) - 1;
  std::size_t total = 0;
  for (std::size_t j = 0; j < (std::size_t{1} << level); ++j) total += nodes[first + j].len;
  out.reserve(total);
  for (std::size_t j = 0; j < (std::size_t{1} << level); ++j) {
    const PacketNode& node = nodes[first + j];
    if (node.len == 0) continue;
    out.insert(out.end(), storage.begin() + static_cast<std::ptrdiff_t>(node.offset),
               storage.begin() + static_cast<std::ptrdiff_t>(node.offset + node.len));
  }
  return out;
}

}  // namespace tavrin::wavelet
