/*
 * Makes a terminating program leave an error record with its cause and a backtrace before it dies.
 * `install_panic_hook` puts `on_terminate` in place; this reads the active exception, has
 * `report_panic` log and flush, and then passes control to the handler that was installed before.
 */
#include "logging/panic.hpp"

#include "logging/log.hpp"
#include "logging/thread_name.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace plexa::logging {

namespace {

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) { out += fmt::format("  {:>2}: {}\n", i, symbols ? symbols[i] : "?"); }
  // The symbols are one allocated block, so a single `free` releases all the strings.
  std::free(symbols);
  if (!out.empty()) out.pop_back();
  return out;
}

std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
  std::optional<std::string> payload;
  std::string location = "<unknown>:0:0";
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing is how the exception's type is found. Panic derives from std::exception and
      // must be caught first to keep its location; other types leave the payload empty.
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      payload = p.what();
      location = fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column());
    } catch (const std::exception& ex) { payload = ex.what(); } catch (...) {
    }
  } else {
    payload = "terminate called without an active exception";
  }
  report_panic(payload, location);
  if (g_previous) g_previous();
  // Reached when there is no previous handler or it returns, since a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

std::string format_panic_report(std::string_view thread, std::string_view location,
                                const std::optional<std::string>& payload, std::string_view backtrace) {
  return fmt::format("panic in thread '{}' at {}: {}\n{}", thread, location,
                     payload ? std::string_view(*payload) : std::string_view("<non-string panic payload>"), backtrace);
}

void report_panic(const std::optional<std::string>& payload, std::string_view location) {
  if (enabled(Level::Error, "plexa_ui::logging")) {
    // The payload may quote outside text: only the report's own line feeds may break the record.
    std::vector<std::string> lines{format_panic_report(current_thread_name(), location, payload, "")};
    // The empty backtrace leaves the report ending in a line feed, which would otherwise be
    // escaped and shown as \n.
    lines.front().pop_back();
    const std::string bt = capture_backtrace();
    for (std::size_t at = 0; at < bt.size();) {
      const std::size_t end = std::min(bt.find('\n', at), bt.size());
      lines.emplace_back(bt.substr(at, end - at));
      at = end + 1;
    }
    write_lines(Level::Error, "plexa_ui::logging", lines);
  }
  // Runs even when the record is filtered out, because `abort` need not write out earlier buffered
  // lines.
  flush();
}

void install_panic_hook() {
  static bool installed = false;
  // A second installation would store `on_terminate` as its own predecessor and make it call
  // itself without end.
  if (installed) return;
  installed = true;
  g_previous = std::set_terminate(on_terminate);
}

}  // namespace plexa::logging
