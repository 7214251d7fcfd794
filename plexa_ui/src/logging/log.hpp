#pragma once
// The application's logging facade: every record carries the module path of the code that logs
// ("plexa_ui::backend::zmq_client::session"), which the filter matches by prefix.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when a record of this level and module path passes the active filter.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one record (already formatted message) to every output of the log.
void write(Level level, std::string_view target, std::string_view message) noexcept;
// One record laid out over several lines (the panic report), each escaped as `write` escapes a message.
void write_lines(Level level, std::string_view target, const std::vector<std::string>& lines) noexcept;
// Forces buffered output to disk.
void flush() noexcept;

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace plexa::logging
