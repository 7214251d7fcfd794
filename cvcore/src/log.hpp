// The library's one log, written from every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace cv {

class Log {
 public:
  enum Level : int { Transport = 1, Info = 2, Warning = 3, Error = 4 };

  struct Options {
    uint32_t level = 2;
    bool append = false;
    bool timestamps = true;
    bool autoflush = true;
    bool threadIds = false;
  };

  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Stores the settings; the file itself opens at the next line that passes the filter.
  bool open(const char* path, const Options& options, size_t bufferSize);
  void close();
  void write(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  void closeFileLocked();

  FILE* file_ = nullptr;
  std::mutex mutex_;
  char* buffer_ = nullptr;
  std::string path_;
  size_t bufferSize_ = 0;
  bool openPending_ = false;
  Options options_;
  bool enabled_ = false;
};

extern Log cv_logfile;

}  // namespace cv

#define CV_LOG(level, ...) ::cv::cv_logfile.write(::cv::Log::level, __VA_ARGS__)
