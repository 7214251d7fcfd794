/*
 * Starts helper programs through posix_spawnp and collects what they leave behind: output through
 * a pipe, and the exit status, which must be reaped so that no zombie stays. spawn is the common
 * base; spawn_detached hands the reaping to a thread, while run_capture and run_dialog read to end
 * of file and then wait themselves. Save dialogs are also entered in a shared pid set, which
 * end_dialogs uses to terminate them at exit.
 */
#include "platform/opener.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "platform/thread.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

namespace plexa::platform {

namespace {

// Everything a child writes to its end of the pipe, until it closes it; closes our end.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file and a read error end the loop alike, so the caller gets whatever had arrived.
      break;
    }
  }
  close(fd);
  return out;
}

// Builds the null-terminated pointer array posix_spawnp expects. The pointers borrow from argv's
// strings, so argv must outlive the result and stay unchanged.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  if (argv.empty()) return std::unexpected(std::string("empty command"));
  auto args = c_argv(argv);
  pid_t pid = 0;
  // posix_spawnp returns its error code rather than setting errno, hence strerror(rc).
  int rc = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

std::mutex g_dialog_mutex;
SaveDialogFn g_dialog;

// Dialog processes still running, so that the exit can end them. A pid leaves the set before it is
// reaped, so a kill never reaches a reused pid.
std::mutex g_children_mutex;
std::set<pid_t> g_children;
// Guarded by g_children_mutex like the set; once true it stays true.
bool g_dialogs_ended = false;

struct DialogRun {
  int status = -1;  // exit status, -1 when ended by a signal
  std::string out;
};

std::expected<DialogRun, std::string> run_dialog(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::expected<pid_t, std::string> pid;
  {
    // Flag check, start and insert share one lock: end_dialogs either finds the pid in the set or
    // has set the flag before the start, so no save dialog slips through in between.
    std::lock_guard lock(g_children_mutex);
    if (g_dialogs_ended) {
      pid = std::unexpected(std::string("the program is exiting"));
    } else {
      pid = spawn(argv, &actions);
      if (pid) g_children.insert(*pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go first, or read_to_end would wait forever for end of file.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return std::unexpected(pid.error());
  }
  DialogRun result;
  // Read before waiting: a child that fills the pipe would block on its write and never exit.
  result.out = read_to_end(fds[0]);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the zombie, which keeps the pid taken until it is out of
  // the set; the waitpid below then frees it.
  while (waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  {
    std::lock_guard lock(g_children_mutex);
    g_children.erase(*pid);
  }
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, nullptr);
  if (!pid) return std::unexpected(pid.error());
  pid_t child = *pid;
  // Without a thread the child is reaped here, so the call then blocks until the program ends.
  if (!spawn_named("cv.reap", [child] { reap(child); })) reap(child);
  return {};
}

std::expected<ProgramOutput, std::string> run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  auto pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return std::unexpected(pid.error());
  }
  ProgramOutput result;
  result.out = read_to_end(fds[0]);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
  // A child killed by a signal has no exit status and gives -1, which callers see as non-zero.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::expected<void, std::string> open_url(const std::string& url) { return spawn_detached({"xdg-open", url}); }

void set_save_dialog(SaveDialogFn fn) {
  std::lock_guard lock(g_dialog_mutex);
  g_dialog = std::move(fn);
}

SaveDialogResult save_file_dialog(const SaveDialogRequest& request) {
  SaveDialogFn override_fn;
  {
    std::lock_guard lock(g_dialog_mutex);
    override_fn = g_dialog;
  }
  if (override_fn) return override_fn(request);
  // zenity runs as its own process, so the dialog does not need the GUI thread.
  auto out = run_dialog({"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=" + request.title,
                         "--filename=" + request.default_name,
                         "--file-filter=" + request.filter_name + " | *." + request.extension});
  if (!out) return std::unexpected("zenity could not be started: " + out.error());
  {
    // Checked before the status, since a dialog ended by SIGTERM has status -1 and would be
    // reported as an error below.
    std::lock_guard lock(g_children_mutex);
    if (g_dialogs_ended) return std::optional<std::filesystem::path>();  // closed by the exit, as if dismissed
  }
  // zenity answers 0 with a choice and 1 when dismissed; anything else means it could not show the
  // dialog (no display, exec failure in the child: 127).
  if (out->status == 1) return std::optional<std::filesystem::path>();
  if (out->status != 0) {
    if (out->status < 0) return std::unexpected(std::string("zenity ended by a signal"));
    return std::unexpected(fmt::format("zenity failed (exit status {})", out->status));
  }
  std::string path = out->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::filesystem::path(path));
}

void end_dialogs() {
  std::lock_guard lock(g_children_mutex);
  g_dialogs_ended = true;
  // This only sends the signal and does not wait; the threads inside run_dialog reap the processes
  // afterwards.
  for (pid_t pid : g_children) kill(pid, SIGTERM);
}

void reveal_in_file_manager(const std::filesystem::path& path) {
  auto started = platform::spawn_named("cv.reveal", [path] {
    std::error_code ec;
    // canonical resolves links but fails for a path that does not exist; absolute then merely
    // joins it to the current folder, so a missing file still gets as far as xdg-open.
    std::filesystem::path abs = std::filesystem::canonical(path, ec);
    if (ec) abs = std::filesystem::absolute(path, ec);
    if (ec || !abs.is_absolute()) {
      logging::warn("plexa_ui::paths", "reveal: open failed for {}: {}", paths::to_lossy_string(path),
                    "path cannot be made absolute");
      return;
    }
    if (auto r = platform::spawn_detached({"xdg-open", abs.string()}); !r) {
      logging::warn("plexa_ui::paths", "reveal: open failed for {}: {}", paths::to_lossy_string(abs), r.error());
    }
  });
  if (!started) logging::warn("plexa_ui::paths", "reveal: thread spawn failed: {}", started.error());
}

}  // namespace plexa::platform
