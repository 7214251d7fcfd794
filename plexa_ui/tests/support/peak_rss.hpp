#pragma once
// The process's peak resident size, for tests that check an input cannot make it grow.
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace plexa::test {

// A size line ("VmHWM:", "VmRSS:") of /proc/self/status, in bytes (0 when unknown).
inline std::size_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

// VmHWM: the peak resident size.
inline std::size_t peak_rss_bytes() { return status_bytes("VmHWM:"); }

// How far the peak rose above `before`. The kernel's resident counters are per-thread caches folded in
// lazily, so a peak read soon after a reset can lie a few pages below it: that is no growth, not 2^64.
inline std::size_t peak_rss_growth(std::size_t before) {
  const std::size_t peak = peak_rss_bytes();
  return peak > before ? peak - before : 0;
}

// VmRSS: what the process holds now.
inline std::size_t current_rss_bytes() { return status_bytes("VmRSS:"); }

// Starts a new peak at the current resident size, so earlier tests of the binary do not hide what the
// next step costs. Returns the new peak.
inline std::size_t reset_peak_rss() {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  return peak_rss_bytes();
}

}  // namespace plexa::test
