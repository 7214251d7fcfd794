#pragma once
// The discrete wavelets of PyWavelets by name, and full wavelet-packet decomposition into a node
// tree with its reconstruction.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin::wavelet {

inline constexpr std::size_t kWaveletCount = 106;

// An index into the table of filter banks ("bior1.1" first, "db3" at 34).
class Wavelet {
 public:
  // ASCII case-insensitive exact match on the table names.
  static Result<Wavelet> from_name(std::string_view name);
  static Wavelet at(std::size_t index);  // index < kWaveletCount

  std::size_t index() const { return index_; }
  std::string_view name() const;
  std::size_t filter_len() const;
  std::span<const double> dec_lo() const;
  std::span<const double> dec_hi() const;
  std::span<const double> rec_lo() const;
  std::span<const double> rec_hi() const;

  bool operator==(const Wavelet&) const = default;

 private:
  explicit Wavelet(std::size_t i) : index_(i) {}
  std::size_t index_;
};

// PyWavelets' deepest useful level: 0 when data_len < F - 1, else floor(log2(data_len / (F - 1))).
std::size_t dwt_max_level(std::size_t data_len, const Wavelet& w);

struct PacketNode {
  std::size_t offset = 0;
  std::size_t len = 0;  // 0: never created
  bool is_leaf = false;
};

class WaveletPacket {
 public:
  explicit WaveletPacket(Wavelet w) : wavelet(w) {}

  // Deepest max_level accepted for a signal of data_len samples: the node table has
  // 2^(L+1) - 1 entries, so it is bounded by max(20, bit width of data_len + 1), at most 40.
  static std::size_t max_supported_level(std::size_t data_len);

  // Replaces the content with the decomposition of data to depth max_level; nodes shorter than
  // the filter are not split. A max_level above max_supported_level is refused before anything
  // is allocated or changed.
  Status decompose(std::span<const double> data, std::size_t max_level);
  // Rebuilds the signal from the current node values (leaf edits show in the result).
  Status reconstruct(std::span<double> out) const;
  // Coefficients of the created nodes of one level, in position order; empty above max_level.
  std::vector<double> get_coefficients_at_level(std::size_t level) const;

  std::vector<double> storage;      // the signal, then every node's coefficients
  std::vector<PacketNode> nodes;    // breadth-first: (level i, position j) at 2^i - 1 + j
  std::vector<std::size_t> leaves;  // leaf nodes with coefficients, increasing index
  std::size_t max_level = 0;
  std::size_t data_len = 0;
  Wavelet wavelet;
};

}  // namespace tavrin::wavelet
