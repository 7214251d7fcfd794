#pragma once
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plexa::logging {

// An exception that knows where it was raised, so its panic report can name the place.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// "panic in thread '<thread>' at <file>:<line>:<column>: <payload>" and the backtrace, at error
// level, then a flush. A payload that is not text shows "<non-string panic payload>".
void report_panic(const std::optional<std::string>& payload, std::string_view location = "<unknown>:0:0");
std::string format_panic_report(std::string_view thread, std::string_view location,
                                const std::optional<std::string>& payload, std::string_view backtrace);

// Keeps the previous terminate handler and installs one that reports the failure first.
void install_panic_hook();

}  // namespace plexa::logging
