#pragma once
// Start-up: logging, the single-instance lock, the window and the event loop.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>

namespace plexa::app {

// The open, locked lock file; the lock ends when it is closed (or the process ends).
class UiLock {
 public:
  explicit UiLock(int fd) : fd_(fd) {}
  UiLock(UiLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UiLock& operator=(UiLock&&) = delete;
  ~UiLock();

 private:
  int fd_;
};

// Takes plexa_ui.lock in <cache dir>/cvplexa; the error is the text main logs before exiting 2.
std::expected<UiLock, std::string> acquire_ui_lock();
std::expected<UiLock, std::string> acquire_ui_lock_at(const std::filesystem::path& path);
// The "pid=" holder named in a lock file's text (the id may be empty), or none.
std::optional<std::string> lock_holder(std::string_view text);

int run_main();

}  // namespace plexa::app
