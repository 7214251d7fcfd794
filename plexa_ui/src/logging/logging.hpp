#pragma once
// Start-up of the application log: a size-rotated file in the per-user log directory, optionally
// mirrored to standard error, one fixed line format for both.
#include "logging/log.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::logging {

inline constexpr std::string_view kDefaultFilter = "plexa_ui=info";
inline constexpr std::uint64_t kRotateAboveBytes = 2ull * 1024 * 1024;
inline constexpr std::size_t kKeptRotations = 4;

// Module-level filter: "path=level" directives and an optional bare default level.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view spec);
  static Filter default_filter();
  Level max_for(std::string_view target) const;
  Level most_verbose() const;

 private:
  Level fallback_ = Level::Off;
  std::vector<std::pair<std::string, Level>> directives_;  // longest prefix wins
};

// The filter text and whether it came from SPDLOG_LEVEL.
std::pair<std::string, bool> read_filter_spec();

// One record as a line (with the line feed).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view thread,
                        std::string_view target, std::string_view message);

std::filesystem::path current_log_file();

// Dropping the handle flushes and stops the log.
class LoggerHandle {
 public:
  LoggerHandle();
  LoggerHandle(LoggerHandle&&) noexcept;
  LoggerHandle& operator=(LoggerHandle&&) noexcept;
  ~LoggerHandle();

 private:
  bool active_ = true;
};

std::optional<LoggerHandle> init();

// For tests and the bench: route everything to a file sink in `dir` with the given filter.
std::optional<LoggerHandle> init_with(const std::optional<std::filesystem::path>& dir, std::string_view filter_spec,
                                      bool filter_from_env);

}  // namespace plexa::logging
