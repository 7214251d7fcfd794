#include "backend/chat_client/files.hpp"

#include "backend/chat_client/protocol.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plexa::backend::chat_client::files {

namespace {
std::error_code last_error(int err) { return {err, std::generic_category()}; }
}  // namespace

std::expected<void, std::error_code> ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(last_error(errno));
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      std::error_code ec;
      if (!fs::exists(dir.parent_path(), ec)) {
        // Parents are ordinary directories; only the last one holds our files.
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(ec);
      }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error(errno));
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(last_error(ENOTDIR));
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return std::unexpected(last_error(errno));
  }
  return {};
}

std::expected<void, std::error_code> write_private(const fs::path& target, std::string_view bytes) {
  return paths::write_atomic(target, bytes, 0600, true);
}

std::expected<std::string, std::pair<ReadFailure, std::error_code>> read_private(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(std::pair{err == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable, last_error(err)});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(std::pair{ReadFailure::Unreadable, last_error(err)});
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(std::pair{ReadFailure::Unreadable, last_error(err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
  ::close(fd);
  return out;
}

std::expected<fs::path, std::error_code> move_aside(const fs::path& path) {
  std::string stamp = protocol::utc_now_iso();
  std::erase(stamp, ':');
  fs::path bad = path;
  bad += ".bad-" + stamp;
  if (::rename(path.c_str(), bad.c_str()) != 0) return std::unexpected(last_error(errno));
  return bad;
}

}  // namespace plexa::backend::chat_client::files
