#include "io/db/readahead.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavrin::io::db::readahead {

namespace {

// One system call per this many bytes of a run; larger windows stop paying off where a worker's
// pages are not strictly in file order.
constexpr std::size_t kWindow = std::size_t{256} << 10;
// Page reads only: anything larger goes straight to the engine's own file.
constexpr int kMaxServed = 64 << 10;

sqlite3_vfs* g_root = nullptr;

// Our part first, the engine's own file right behind it (the engine aligns files to 8 bytes).
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  int fd;  // our own descriptor of the same file, or -1: no read-ahead
  unsigned char* buf;
  sqlite3_int64 off;
  std::size_t len;
};
static_assert(sizeof(File) % 8 == 0 && alignof(File) <= 8);

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }
const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }
// Every lock change may start a new snapshot: what the window holds is no longer known to be current.
void forget(sqlite3_file* f) { self(f)->len = 0; }

int x_close(sqlite3_file* f) {
  File* p = self(f);
  int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
  if (p->fd >= 0) ::close(p->fd);
  std::free(p->buf);
  p->fd = -1;
  p->buf = nullptr;
  return rc;
}

ssize_t pread_full(int fd, unsigned char* out, std::size_t n, sqlite3_int64 off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(off + static_cast<sqlite3_int64>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Within one read transaction the pages the engine takes from the database file do not change: a
// checkpoint only writes pages whose newer copy the reader would take from the log instead. So a
// window filled inside the transaction serves it; every lock change empties it.
int x_read(sqlite3_file* f, void* out, int amt, sqlite3_int64 off) {
  File* p = self(f);
  if (p->fd >= 0 && amt > 0 && amt <= kMaxServed && off >= 0) {
    const auto n = static_cast<std::size_t>(amt);
    if (p->len > 0 && off >= p->off && static_cast<std::size_t>(off - p->off) + n <= p->len) {
      std::memcpy(out, p->buf + (off - p->off), n);
      return SQLITE_OK;
    }
    if (!p->buf) p->buf = static_cast<unsigned char*>(std::malloc(kWindow));
    p->len = 0;
    if (p->buf) {
      ssize_t got = pread_full(p->fd, p->buf, kWindow, off);
      if (got >= amt) {
        p->off = off;
        p->len = static_cast<std::size_t>(got);
        std::memcpy(out, p->buf, n);
        return SQLITE_OK;
      }
    }
    // Short (the end of the file) or failed: the engine's own read gives its exact answer.
  }
  return m(f)->xRead(real(f), out, amt, off);
}

int x_write(sqlite3_file* f, const void* b, int amt, sqlite3_int64 off) {
  forget(f);
  return m(f)->xWrite(real(f), b, amt, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  forget(f);
  return m(f)->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) { return m(f)->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) {
  forget(f);
  return m(f)->xLock(real(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
  forget(f);
  return m(f)->xUnlock(real(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return m(f)->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  return m(f)->xShmMap(real(f), region, size, extend, pp);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  forget(f);
  return m(f)->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { m(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return m(f)->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) { return m(f)->xFetch(real(f), off, amt, pp); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return m(f)->xUnfetch(real(f), off, p); }

// One table per method version, so nothing is forwarded that the engine's own file lacks.
sqlite3_io_methods g_methods[3];

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* p = self(f);
  p->real = reinterpret_cast<sqlite3_file*>(p + 1);
  p->fd = -1;
  p->buf = nullptr;
  p->off = 0;
  p->len = 0;
  p->base.pMethods = nullptr;
  // Our descriptor must name the file the engine opens: the path names one file before our open,
  // after the engine's, and that is the file our descriptor holds.
  struct stat before {
  }, mine{}, after{};
  int fd = -1;
  const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) && name && ::stat(name, &before) == 0;
  if (main_db) fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The engine's own open would block on a FIFO that took the file's place.
  if (fd >= 0 && (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode))) {
    ::close(fd);
    return SQLITE_CANTOPEN;
  }
  std::memset(p->real, 0, static_cast<std::size_t>(g_root->szOsFile));
  int rc = g_root->xOpen(g_root, name, p->real, flags, out_flags);
  if (rc != SQLITE_OK || !p->real->pMethods) {
    if (fd >= 0) ::close(fd);
    return rc;
  }
  if (fd >= 0 && (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || ::stat(name, &after) != 0 ||
                  !same_file(before, mine) || !same_file(mine, after))) {
    ::close(fd);
    fd = -1;
  }
  p->fd = fd;
  const int version = std::clamp(p->real->pMethods->iVersion, 1, 3);
  p->base.pMethods = &g_methods[version - 1];
  return SQLITE_OK;
}

sqlite3_vfs g_vfs;

void install() {
  g_root = sqlite3_vfs_find(nullptr);
  if (!g_root) return;
  for (int v = 1; v <= 3; ++v) {
    sqlite3_io_methods& t = g_methods[v - 1];
    t = {};
    t.iVersion = v;
    t.xClose = x_close;
    t.xRead = x_read;
    t.xWrite = x_write;
    t.xTruncate = x_truncate;
    t.xSync = x_sync;
    t.xFileSize = x_file_size;
    t.xLock = x_lock;
    t.xUnlock = x_unlock;
    t.xCheckReservedLock = x_check_reserved;
    t.xFileControl = x_file_control;
    t.xSectorSize = x_sector_size;
    t.xDeviceCharacteristics = x_device;
    if (v >= 2) {
      t.xShmMap = x_shm_map;
      t.xShmLock = x_shm_lock;
      t.xShmBarrier = x_shm_barrier;
      t.xShmUnmap = x_shm_unmap;
    }
    if (v >= 3) {
      t.xFetch = x_fetch;
      t.xUnfetch = x_unfetch;
    }
  }
  g_vfs = *g_root;
  g_vfs.iVersion = std::min(g_root->iVersion, 3);
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_root->szOsFile;
  g_vfs.zName = "tavrin-readahead";
  g_vfs.pNext = nullptr;
  g_vfs.xOpen = x_open;
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_root = nullptr;
}

}  // namespace

const char* vfs_name() {
  static std::once_flag once;
  std::call_once(once, install);
  return g_root ? g_vfs.zName : nullptr;
}

}  // namespace tavrin::io::db::readahead
