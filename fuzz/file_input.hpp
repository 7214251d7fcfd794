#pragma once
// The file readers take paths: hand them the input as an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct MemFile {
  int fd = -1;
  MemFile(const std::uint8_t* data, std::size_t size) {
    fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    for (std::size_t off = 0; fd >= 0 && off < size;) {
      ssize_t w = ::write(fd, data + off, size - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
  }
  ~MemFile() {
    if (fd >= 0) ::close(fd);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};
