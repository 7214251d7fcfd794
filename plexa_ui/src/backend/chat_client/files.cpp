/*
 * Prepares the chat's private directory and reads and writes files meant for their owner alone.
 * Errors come back as values: ensure_private_dir and write_private return an error code, while
 * read_private pairs the code with a ReadFailure, so a caller can tell an absent file from an
 * unusable one, and describe turns that pair into log text. The history store reads once at
 * construction; for each save it prepares the directory first and then writes.
 */
#include "backend/chat_client/files.hpp"

#include "backend/chat_client/protocol.hpp"
#include "paths/paths.hpp"

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plexa::backend::chat_client::files {

namespace {
std::error_code last_error(int err) { return {err, std::generic_category()}; }
}  // namespace

// An empty path succeeds at once, as the parent of a bare file name is empty. lstat does not
// follow links, so a symbolic link to a directory ends as ENOTDIR.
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
    // EEXIST is accepted because another process may create the directory in between; the second
    // lstat then fills st for the checks below, whoever made it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error(errno));
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(last_error(ENOTDIR));
  // The mask only takes bits away: 0755 becomes 0700 and 0550 becomes 0500. A directory of another
  // owner is left as it is.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return std::unexpected(last_error(errno));
  }
  return {};
}

std::expected<void, std::error_code> write_private(const fs::path& target, std::string_view bytes) {
  return paths::write_atomic(target, bytes, 0600, true);
}

std::expected<std::string, ReadError> read_private(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadError{err == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable, last_error(err)});
  }
  // The caller passes errno as an argument, so it is read before close can overwrite it.
  auto fail = [&](ReadFailure why, int err) {
    ::close(fd);
    return std::unexpected(ReadError{why, last_error(err)});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ReadFailure::Unreadable, errno);
  if (!S_ISREG(st.st_mode)) return fail(ReadFailure::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(ReadFailure::TooLarge, EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // Each read asks for at most one byte beyond the cap. With max_bytes 10 and 10 bytes already
  // read it asks for 1: end of file returns 0, while an eleventh byte gives TooLarge.
  for (;;) {
    // A file that grows while it is read is still held to the cap.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadFailure::Unreadable, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return fail(ReadFailure::TooLarge, EFBIG);
  }
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
  ::close(fd);
  return out;
}

std::string describe(const ReadError& error, std::size_t max_bytes) {
  switch (error.first) {
    case ReadFailure::Missing: return "missing";
    case ReadFailure::NotRegular: return error.second.value() == EISDIR ? "a directory" : "not a regular file";
    case ReadFailure::TooLarge: return "larger than " + std::to_string(max_bytes) + " bytes";
    case ReadFailure::Unreadable: break;
  }
  // O_NOFOLLOW answers a final symbolic link with ELOOP.
  if (error.second.value() == ELOOP) return "it is a symbolic link, which is not followed";
  return error.second.message();
}

}  // namespace plexa::backend::chat_client::files
