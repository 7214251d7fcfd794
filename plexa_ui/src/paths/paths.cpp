/*
 * Works out the program's directories from environment variables and the user database, examines
 * folders a user typed, and reads or replaces whole files through raw descriptors. The home
 * directory feeds the XDG bases, which in turn feed the log, project and recordings folders. Home
 * and bases are resolved on first use and kept in function-local statics, so a later change to the
 * environment has no effect. System call failures come back as return values that the caller has
 * to inspect.
 */
#include "paths/paths.hpp"

#include "logging/log.hpp"
#include "util/env.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>

namespace plexa::paths {

namespace {

// getpwuid returns a pointer into static storage, so the path is copied out at once; the only call
// sits in the static initialiser of real_home, which runs once.
std::optional<fs::path> resolve_home() {
  if (auto h = util::env_var("HOME", {.non_empty = true})) return fs::path(*h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// Unlike home_dir, this stays empty when no home is known, so xdg_dir can answer "none" instead of
// placing files under the working directory.
const std::optional<fs::path>& real_home() {
  static const std::optional<fs::path> home = resolve_home();
  return home;
}

// An XDG base directory: the variable when it holds an absolute path, else home/fallback.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  if (auto v = util::env_var(var, {.non_empty = true}); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (!real_home()) return std::nullopt;
  return *real_home() / fallback;
}

struct BaseDirs {
  std::optional<fs::path> cache, config, data, state;
};

const BaseDirs& base_dirs() {
  static const BaseDirs dirs{xdg_dir("XDG_CACHE_HOME", ".cache"), xdg_dir("XDG_CONFIG_HOME", ".config"),
                             xdg_dir("XDG_DATA_HOME", ".local/share"), xdg_dir("XDG_STATE_HOME", ".local/state")};
  return dirs;
}

// The documents folder as xdg-user-dir reports it: XDG_DOCUMENTS_DIR in user-dirs.dirs, else
// ~/Documents.
fs::path documents_dir() {
  const fs::path& home = home_dir();
  if (base_dirs().config) {
    // Through the bounded reader: a FIFO or a device in its place must not stall start-up.
    std::istringstream in(read_text(*base_dirs().config / "user-dirs.dirs", kMaxSmallFileBytes).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
      // Matches only at the start of the line, so a commented or indented entry is passed over.
      if (line.rfind(key, 0) != 0) continue;
      std::string v = line.substr(key.size());
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // `"$HOME/Papers"` has lost its quotes by now, and dropping the 6 bytes of `$HOME/` leaves
      // `Papers` under home. A value that is neither this form nor absolute is skipped and the
      // search goes on.
      if (v.rfind("$HOME/", 0) == 0) return home / v.substr(6);
      if (!v.empty() && v[0] == '/') return fs::path(v);
    }
  }
  return home / "Documents";
}

// The process id separates running processes and the counter separates calls within one; the
// random number helps against a leftover file from an earlier process with the same id.
std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." + std::to_string(rd());
}

}  // namespace

const fs::path& home_dir() {
  static const fs::path home = real_home().value_or(fs::path("."));
  return home;
}

std::optional<fs::path> user_cache_dir() { return base_dirs().cache; }

fs::path log_dir() {
  if (base_dirs().state) return *base_dirs().state / kAppDirName / "log";
  // Without any home directory this becomes a path relative to the working directory, because
  // home_dir then answers ".".
  return home_dir() / ".local/state" / kAppDirName / "log";
}

const std::optional<ProjectDirs>& project_dirs() {
  static const std::optional<ProjectDirs> dirs = []() -> std::optional<ProjectDirs> {
    const auto& b = base_dirs();
    // All or nothing: without a home directory, each of the three variables must hold an absolute
    // path for the result to exist.
    if (!b.cache || !b.config || !b.data) return std::nullopt;
    return ProjectDirs{*b.cache / kAppDirName, *b.config / kAppDirName, *b.data / kAppDirName, *b.config / kAppDirName};
  }();
  return dirs;
}

fs::path default_recordings_dir() {
  std::error_code ec;
  fs::path docs = documents_dir();
  fs::path base = fs::is_directory(docs, ec) ? docs : home_dir();
  return base / "CorvanaData";
}

fs::path expand_home(std::string_view typed) {
  if (typed == "~") return home_dir();
  // The slash is dropped together with the tilde: joining "/a" as an absolute path would replace
  // the home folder instead of extending it.
  if (typed.starts_with("~/")) return home_dir() / std::string(typed.substr(2));
  return fs::path{std::string(typed)};
}

fs::path existing_dir_or_default(std::string_view typed) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!typed.empty() && is_space(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && is_space(typed.back())) typed.remove_suffix(1);
  std::error_code ec;
  fs::path p = expand_home(typed);
  if (!typed.empty() && fs::is_directory(p, ec)) return p;
  fs::path parent = p.parent_path();
  // With only /data present, "/data/run1" gives "/data". A bare "run1" has an empty parent and
  // goes to the default; `parent != p` covers the root, which is its own parent.
  if (!typed.empty() && !parent.empty() && parent != p && fs::is_directory(parent, ec)) return parent;
  return default_recordings_dir();
}

namespace {
std::optional<bool> may_write_in(const fs::path& dir) {
  // Creating an entry needs search permission on the directory as well as write permission, hence
  // both bits.
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return true;
  if (errno == EACCES || errno == EROFS || errno == EPERM) return false;
  return std::nullopt;
}
}  // namespace

FolderAccess folder_access(const fs::path& p) {
  FolderAccess out;
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (fs::exists(st)) {
    out.kind = fs::is_directory(st) ? FolderAccess::Kind::Directory : FolderAccess::Kind::NotDirectory;
    out.nearest = p;
    out.nearest_is_dir = fs::is_directory(st);
    out.may_write = may_write_in(p);
    return out;
  }
  // Climbs to the closest ancestor: for "/data/a/b" with only /data present it tries "/data/a",
  // then stops at "/data". A relative "a/b" with no "a" ends on the empty path and keeps
  // NoAncestor.
  for (fs::path a = p.parent_path(); !a.empty(); a = a.parent_path()) {
    auto ast = fs::status(a, ec);
    if (fs::exists(ast)) {
      out.kind = FolderAccess::Kind::Missing;
      out.nearest = a;
      out.nearest_is_dir = fs::is_directory(ast);
      out.may_write = may_write_in(a);
      return out;
    }
    // The root is its own parent, so without this the loop would never end.
    if (a == a.parent_path()) break;
  }
  return out;
}

std::optional<std::string> folder_name_problem(const fs::path& dir) {
  // The limit holds for each component separately and counts bytes, not characters: 130 two-byte
  // letters make 260 and are refused.
  for (const auto& part : dir)
    if (part.native().size() > kNameMax)
      return fmt::format(
          "Folder name too long: {} bytes, the file system holds at most {}. Choose a shorter directory.",
          part.native().size(), kNameMax);
  return std::nullopt;
}

std::optional<std::string> path_length_problem(std::size_t bytes) {
  if (bytes <= kPathMax) return std::nullopt;
  return fmt::format("Path too long: {} bytes, the file system holds at most {}. Choose a shorter directory.", bytes,
                     kPathMax);
}

bool log_beside(const fs::path& db) {
  std::error_code ec;
  const auto n = fs::file_size(fs::path(db.native() + "-wal"), ec);
  // On failure file_size returns the largest possible value, so `ec` must be tested as well or a
  // missing log would count as a full one.
  return !ec && n > 0;
}

std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes, unsigned mode,
                                                  bool exact_mode) {
  fs::path tmp = target;
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems.
  tmp.replace_filename(fmt::format(".{}.{}.tmp", target.filename().string(), random_suffix()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Takes the error number as an argument so that it is saved before close and unlink can
  // overwrite errno.
  auto fail = [&](int err) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  // The umask narrows what open sets, 0666 under 022 becoming 0644; fchmod is not subject to it.
  // It runs before the first byte is written, so the content never sits under other permissions.
  if (exact_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  int rc = ::close(fd);
  // Keeps `fail` from closing the number again, which another thread may have been given
  // meanwhile.
  fd = -1;
  // close can report a delayed write error, so it is checked while the old target is still in
  // place.
  if (rc != 0) return fail(errno);
  // Readers find either the old file or the new one. If the target is a symbolic link, the link
  // itself is replaced, not the file it points to.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<std::string, std::string> read_text(const fs::path& file, std::size_t max_bytes) {
  auto fail = [&](const char* what, std::string_view reason) {
    return std::unexpected(fmt::format("cannot {} {}: {}", what, to_lossy_string(file), reason));
  };
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("open", std::strerror(errno));
  // Examines the open descriptor rather than the path, so the file checked is the one that is
  // read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail("read", std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read", S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  auto too_large = [&] {
    ::close(fd);
    return fail("read", fmt::format("larger than {} bytes", max_bytes));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // A file that grows while it is read is still held to the cap.
    std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("read", std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The read asks for up to one byte beyond the cap: with a cap of 10 and 8 bytes held, `want`
    // is 3. An eleventh byte therefore causes an error here instead of a silently shortened text.
    if (out.size() > max_bytes) return too_large();
  }
  ::close(fd);
  return out;
}

std::string to_lossy_string(const fs::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only start an overlong form of an ASCII character.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances a single byte, so valid text right after a broken sequence survives: E2 41
      // becomes U+FFFD followed by "A".
      ++i;
    }
  }
  return out;
}

}  // namespace plexa::paths
