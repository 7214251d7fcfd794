#include "platform/opener.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "platform/thread.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace plexa::platform {

namespace {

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
  int rc = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::mutex g_dialog_mutex;
SaveDialogFn g_dialog;

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, nullptr);
  if (!pid) return std::unexpected(pid.error());
  pid_t child = *pid;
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
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::expected<void, std::string> open_url(const std::string& url) { return spawn_detached({"xdg-open", url}); }

void set_save_dialog(SaveDialogFn fn) {
  std::lock_guard lock(g_dialog_mutex);
  g_dialog = std::move(fn);
}

std::optional<std::filesystem::path> save_file_dialog(const SaveDialogRequest& request) {
  SaveDialogFn override_fn;
  {
    std::lock_guard lock(g_dialog_mutex);
    override_fn = g_dialog;
  }
  if (override_fn) return override_fn(request);
  // zenity runs as its own process, so the dialog does not need the GUI thread.
  auto out = run_capture({"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=" + request.title,
                          "--filename=" + request.default_name,
                          "--file-filter=" + request.filter_name + " | *." + request.extension});
  if (!out || out->status != 0) return std::nullopt;
  std::string path = out->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

void reveal_in_file_manager(const std::filesystem::path& path) {
  auto started = platform::spawn_named("cv.reveal", [path] {
    std::error_code ec;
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
