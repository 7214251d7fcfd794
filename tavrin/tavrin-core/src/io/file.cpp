#include "io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace tavrin::io::file {

namespace {

// A read-only, non-blocking descriptor and what it names.
Result<int> open_nonblocking(std::string_view path, struct stat& st) {
  const std::string p(path);
  int fd = -1;
  do { fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(TavrinError::io_errno(errno));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(TavrinError::io_errno(err));
  }
  return fd;
}

TavrinError not_regular(std::string_view path) {
  return TavrinError::io(
      IoError{std::make_error_code(std::errc::invalid_argument), fmt::format("{} is not a regular file", path)});
}

}  // namespace

Status check_regular(std::string_view path) {
  // A look, not an open: closing any descriptor on a database drops every lock this process holds
  // on it, the engine's own connections' included.
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(TavrinError::io_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(TavrinError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  return {};
}

Result<int> open_regular(std::string_view path) {
  // Looked at before the open: opening a socket fails (ENXIO, "No such device or address") before
  // its type could be seen, and opening a device may act on it.
  if (auto s = check_regular(path); !s) return fail(s.error());
  struct stat st {};
  auto fd = open_nonblocking(path, st);
  if (!fd) return fail(fd.error());
  auto refuse = [fd = *fd](TavrinError e) {
    ::close(fd);
    return fail(std::move(e));
  };
  // What the look saw may have been replaced since.
  if (S_ISDIR(st.st_mode)) return refuse(TavrinError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse(not_regular(path));
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(TavrinError::io_errno(errno));
  return *fd;
}

Result<int> create_for_writing(std::string_view path) {
  const std::string p(path);
  int fd = -1;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(TavrinError::io_errno(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(TavrinError::io_errno(err));
  }
  return fd;
}

}  // namespace tavrin::io::file
