/*
 * Writes filtered lines to standard output and to a log file through one global object. Log::open
 * only stores the path and options; the first line that passes the level filter opens the file,
 * and a failure there turns logging off until the next Log::open. Settings, file and buffer are
 * guarded by one mutex, which write takes twice and releases while it formats the text.
 */
#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace cv {

Log cv_logfile;

namespace {

thread_local char currentThreadIdField[40] = {0};

// The log path comes from the caller's configuration: never follow a planted symlink, and keep
// the file private to the user.
FILE* openLogFile(const std::string& path, bool append) {
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  // The "w+" mode does not truncate a descriptor that is already open; O_TRUNC above does that.
  FILE* f = ::fdopen(fd, append ? "a+" : "w+");
  // When fdopen fails the descriptor is still ours to close.
  if (!f) ::close(fd);
  return f;
}

}  // namespace

Log::~Log() {
  enabled_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  openPending_ = false;
  closeFileLocked();
}

// The caller holds mutex_. The buffer was given to the stream with setvbuf, so it may be freed
// only after fclose.
void Log::closeFileLocked() {
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  std::free(buffer_);
  buffer_ = nullptr;
}

bool Log::open(const char* path, const Options& options, size_t bufferSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeFileLocked();
  openPending_ = false;
  enabled_ = false;
  if (!path) return false;
  try {
    path_ = path;
  } catch (...) { return false; }
  bufferSize_ = bufferSize;
  options_ = options;
  openPending_ = true;
  enabled_ = true;
  return true;
}

void Log::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = false;
  openPending_ = false;
  closeFileLocked();
}

void Log::write(Level level, const char* format, ...) {
  Options opts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || static_cast<int>(level) < static_cast<int>(options_.level)) return;
    opts = options_;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, and the second pass needs a fresh one.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    return;
  }
  std::vector<char> message(static_cast<size_t>(n) + 1);
  std::vsnprintf(message.data(), message.size(), format, args);
  va_end(args);

  char stamp[48] = {0};
  if (opts.timestamps) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03lld] ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  }
  const char* tid = "";
  if (opts.threadIds) {
    if (currentThreadIdField[0] == 0) {
      char num[24];
      std::snprintf(num, sizeof num, "%lld", static_cast<long long>(::syscall(SYS_gettid)));
      // The id is padded to six places, so 1234 gives "[tid   1234] "; the field is built once per
      // thread and reused.
      std::snprintf(currentThreadIdField, sizeof currentThreadIdField, "[tid %*s] ", 6, num);
    }
    tid = currentThreadIdField;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because close may have run on another thread while the text was being formatted.
  if (!enabled_) return;
  if (!file_) {
    if (!openPending_) return;
    openPending_ = false;
    file_ = openLogFile(path_, options_.append);
    if (!file_) {
      enabled_ = false;
      return;
    }
    // The buffer must be set before the first output to the stream; if malloc fails, the stream
    // keeps its default one.
    if (bufferSize_ != 0 && !options_.autoflush) {
      buffer_ = static_cast<char*>(std::malloc(bufferSize_));
      if (buffer_) std::setvbuf(file_, buffer_, _IOFBF, bufferSize_);
    }
  }
  std::fprintf(stdout, "%s%s%s\n", stamp, tid, message.data());
  std::fprintf(file_, "%s%s%s\n", stamp, tid, message.data());
  if (options_.autoflush) std::fflush(file_);
}

}  // namespace cv
