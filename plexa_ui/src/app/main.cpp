/*
 * Starts the UI process and keeps a second instance from running on the same lock file. run_main
 * sets up logging and curl, takes the lock, runs the event loop while holding it, and returns 0
 * after a normal end, 1 if the loop failed and 2 if the lock was not obtained. The lock is an
 * flock tied to the descriptor inside UiLock. The pid written to the file only serves the message
 * a second instance prints; it does not decide who holds the lock.
 */
#include "app/main.hpp"

#include "app/plexa_app.hpp"
#include "logging/logging.hpp"
#include "paths/paths.hpp"
#include "platform/curl_init.hpp"
#include "platform/thread.hpp"
#include "platform/window_shell.hpp"
#include "ui/components/item_probe.hpp"
#include "util/text.hpp"
#include "util/env.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plexa::app {

namespace fs = std::filesystem;

UiLock::~UiLock() {
  // Closing the descriptor releases the flock. The kernel does the same when the process dies, so
  // a file left behind by a crash does not block the next start.
  if (fd_ >= 0) ::close(fd_);
}

// Returns the trimmed text after the first line starting with "pid=", without checking that it is
// a number. "pid=4312\r\n" gives "4312", a bare "pid=" gives an empty string, and no such line
// gives nullopt.
std::optional<std::string> lock_holder(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 4) == "pid=") return std::string(util::trim(line.substr(4)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::expected<UiLock, std::string> acquire_ui_lock_at(const fs::path& path) {
  std::error_code ec;
  fs::path dir = path.parent_path();
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("failed to create lock dir " + paths::to_lossy_string(dir) + ": " + ec.message());
  const std::string shown = paths::to_lossy_string(path);
  // Never through a link, never blocking on a FIFO or device: only a plain file of our own is
  // locked and then rewritten.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected("lock file " + shown + " is a symbolic link; remove it and start again");
    return std::unexpected("failed to open lock file " + shown + ": " + std::strerror(errno));
  }
  // From here on lock owns the descriptor, so every early return below closes it.
  UiLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("failed to open lock file " + shown + ": " + std::strerror(errno));
  // With a second hard link, the rewrite below would also change the file under its other name.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
    return std::unexpected("lock file " + shown +
                           (S_ISREG(st.st_mode) ? " has other hard links" : " is not a regular file") +
                           "; remove it and start again");
  // LOCK_NB makes a second instance fail at once instead of waiting for the first to quit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because reading the file below can overwrite errno. That read works despite the lock,
    // since flock is advisory.
    int err = errno;
    auto holder = lock_holder(paths::read_text(path, paths::kMaxSmallFileBytes).value_or(""));
    std::string reason = err == EWOULDBLOCK ? "lock acquisition failed because the operation would block"
                                            : "lock acquisition failed due to I/O error";
    return std::unexpected("plexa_ui is already running" + (holder ? " (pid=" + *holder + ")" : std::string()) +
                           "; lock: " + shown + " (" + reason + ")");
  }
  // Must come after the lock is held, or a second instance would wipe the holder's pid. Emptying
  // the file also keeps a shorter new line from leaving old digits behind.
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return std::unexpected("failed to truncate lock file " + shown + ": " + std::strerror(errno));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return std::unexpected("failed to seek lock file " + shown + ": " + std::strerror(errno));
  }
  std::string line = "pid=" + std::to_string(::getpid()) + "\n";
  std::size_t done = 0;
  // write may store only part of the line or be interrupted by a signal, so it continues from done
  // until all bytes are written.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("failed to write lock file " + shown + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return lock;
}

std::expected<UiLock, std::string> acquire_ui_lock() {
  auto cache = paths::user_cache_dir();
  if (!cache) return std::unexpected(std::string("could not resolve user cache directory"));
  return acquire_ui_lock_at(*cache / "cvplexa" / "plexa_ui.lock");
}

int run_main() {
  platform::set_main_thread();
  std::optional<logging::LoggerHandle> logger = logging::init();
  // Before any worker thread can race for it.
  platform::curl_init_once();
  // Held in this function until run_native returns, so it covers the whole life of the window.
  auto lock = acquire_ui_lock();
  if (!lock) {
    logging::error("plexa_ui", "{}", lock.error());
    logging::flush();
    // The log mirrors to a terminal only; a launcher's log keeps standard error.
    if (!logger || ::isatty(STDERR_FILENO) != 1) std::fprintf(stderr, "plexa_ui: %s\n", lock.error().c_str());
    return 2;
  }
  platform::NativeOptions options;
  options.title = "Corvana Plexa";
  options.app_id = kStorageName;
  options.inner_size = kWindowSize;
  options.min_inner_size = ImVec2(1024, 600);
  options.persistence = true;
  // Window tests find their click targets in this file instead of at fixed points.
  if (auto probe_log = util::env_var("PLEXA_UI_PROBE_LOG", {.non_empty = true})) {
    if (!ui::components::item_probe::log_to_file(*probe_log))
      logging::warn("plexa_ui", "probe log {} not opened", *probe_log);
  }
  auto result = platform::run_native(options, [](platform::CreationContext& cc) -> std::unique_ptr<platform::App> {
    return PlexaApp::app_creator(cc);
  });
  { UiLock released = std::move(*lock); }
  if (!result) {
    logging::error("plexa_ui", "event loop failed: {}", result.error());
    logger.reset();
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  logger.reset();
  return 0;
}

}  // namespace plexa::app
