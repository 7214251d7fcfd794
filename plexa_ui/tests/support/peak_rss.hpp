#pragma once
// The process's peak resident size, for tests that check an input cannot make it grow.
#include <cstddef>
#include <fstream>
#include <string>

namespace plexa::test {

// VmHWM of /proc/self/status, in bytes (0 when unknown).
inline std::size_t peak_rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// VmRSS of /proc/self/status: what the process holds now, in bytes (0 when unknown).
inline std::size_t current_rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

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
