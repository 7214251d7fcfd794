/*
 * Puts a screenshot on the clipboard by encoding it as PNG and piping the bytes into an xclip
 * process. copy_image_to_clipboard first tries the replacement, then checks for an image and for
 * xclip on the caller's thread, and leaves encoding and run_xclip to a worker whose failures are
 * logged. The mutex guards just the replacement function.
 */
#include "platform/image_clipboard.hpp"

#include "logging/log.hpp"
#include "platform/png.hpp"
#include "platform/thread.hpp"
#include "util/env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

extern char** environ;

namespace plexa::platform {

namespace {
constexpr const char* kTarget = "plexa_ui::platform::image_clipboard";
std::mutex g_mutex;
ImageClipboardFn g_override;

std::string errno_text(int e) { return std::strerror(e); }
}  // namespace

std::optional<std::filesystem::path> find_xclip() {
  const auto path = util::env_var("PATH");
  std::string_view rest = path ? std::string_view(*path) : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty entries are skipped, so they do not stand for the current folder: "/opt/bin::/usr/bin"
    // tries two folders. For the last entry colon is npos, which makes substr take the whole rest.
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(std::string(dir)) / "xclip";
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> encode_png(const Screenshot& image) {
  return encode_png(image.width, image.height, image.rgba.data(), image.rgba.size());
}

std::expected<void, std::string> run_xclip(const std::filesystem::path& xclip, const std::string& png) {
  int fds[2];
  // Close-on-exec keeps the write end out of xclip; if the child held it, its standard input would
  // never reach end of file. The dup2 below gives the child a stdin copy without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // xclip stays behind to serve the selection: it must not hold our output streams.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "xclip";
  std::string a1 = "-selection", a2 = "clipboard", a3 = "-t", a4 = "image/png";
  char* argv[] = {arg0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, xclip.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our read end closed, xclip's early death turns a write into EPIPE instead of a block on a
  // full pipe.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return std::unexpected("xclip could not be started: " + errno_text(rc));
  }
  // A reader that dies early must give EPIPE here, not end the program.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t off = 0;
  int write_error = 0;
  while (off < png.size()) {
    ssize_t n = write(fds[1], png.data() + off, png.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      write_error = n < 0 ? errno : EIO;
      break;
    }
  }
  // End of file tells xclip the image is complete, so this must come before the waitpid below.
  close(fds[1]);
  // The blocked SIGPIPE is still pending on this thread; it is taken here, without waiting,
  // because restoring the mask would otherwise deliver it.
  if (write_error == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // The exit status is reported ahead of a write error, since a broken pipe can be just the
  // consequence of xclip ending early.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("xclip failed") +
                           (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")" : ""));
  if (write_error != 0) return std::unexpected("writing to xclip: " + errno_text(write_error));
  return {};
}

std::expected<void, std::string> copy_image_to_clipboard(std::shared_ptr<const Screenshot> image) {
  ImageClipboardFn fn;
  {
    std::lock_guard lock(g_mutex);
    fn = g_override;
  }
  if (fn) return fn(std::move(image));
  if (!image) return std::unexpected(std::string("no image"));
  auto xclip = find_xclip();
  if (!xclip) return std::unexpected(std::string(kImageCopyUnavailable));
  // The lambda shares ownership of the pixels, so the caller may drop its pointer at once.
  auto started = spawn_named("cv.clipboard", [image, path = *xclip] {
    auto png = encode_png(*image);
    if (!png) {
      logging::warn(kTarget, "clipboard image not copied: {}", png.error());
      return;
    }
    if (auto r = run_xclip(path, *png); !r) logging::warn(kTarget, "clipboard image not copied: {}", r.error());
  });
  if (!started) return std::unexpected("clipboard copy could not be started: " + started.error());
  return {};
}

void set_image_clipboard(ImageClipboardFn fn) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(fn);
}

}  // namespace plexa::platform
