/*
 * Writes a zip archive with a diagnostics report and the log files of one or more folders.
 * exported_files lists and filters a folder; export_logs merges the lists, opens each file and
 * hands it to libzip, which reads the contents only in zip_close. Until then the archive owns the
 * open files, so each exit after zip_open has to close or discard it. Files that vanish after the
 * listing are passed over, while other errors on opening end the export with a message.
 */
#include "logging/export.hpp"

#include "paths/paths.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace plexa::logging {

namespace fs = std::filesystem;

// Packs the fields as zip stores them, seconds in steps of two. 2024-03-15 10:30:45 gives the date
// 44*512 + 3*32 + 15 = 22639 and the time 10*2048 + 30*32 + 22 = 21462. The year has seven bits,
// hence 1980 to 2107; fields out of range give 1980-01-01 00:00.
DosTime zip_time_fields(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays; the order of these conditions matters.
  bool valid = year >= 1980 && year <= 2107 && month >= 1 && month <= 12 && day >= 1 &&
               day <= (month == 2 ? (leap ? 29 : 28) : kDays[month - 1]) && hour >= 0 && hour < 24 && minute >= 0 &&
               minute < 60 && second >= 0 && second <= 60;
  if (!valid) return {static_cast<std::uint16_t>((1 << 5) | 1), 0};
  // A leap second of 60 would be stored as 30, beyond the 29 that a minute allows.
  second = std::min(second, 58);
  return {static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day),
          static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2)};
}

DosTime zip_time(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The zeros fail the range check and so select the fallback date.
  if (!localtime_r(&t, &tm)) return zip_time_fields(0, 0, 0, 0, 0, 0);
  return zip_time_fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Accepts current and numbered logs: "a.log" and "a.log.3" pass, "a.log." and "a.log.gz" do not.
bool exported_name(const std::string& name) {
  if (name == "utils.json" || name == "lsl_api.cfg") return true;
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) return true;
  auto pos = name.rfind(".log.");
  if (pos == std::string::npos || pos + 5 >= name.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(pos + 5), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

namespace {
std::string zip_error_text(zip_t* za) { return zip_strerror(za); }
}  // namespace

std::expected<std::vector<std::string>, std::string> exported_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(paths::to_lossy_string(dir) + ": " + ec.message());
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    // Names are stored in the archive flagged as UTF-8, so others are left out.
    if (!util::valid_utf8(name) || !exported_name(name)) continue;
    // The link test is needed because is_regular_file follows links.
    if (!e.is_symlink(ec) && e.is_regular_file(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::size_t, std::string> export_logs(const fs::path& dest, const std::string& report,
                                                    const fs::path& log_dir) {
  return export_logs(dest, report, std::vector<fs::path>{log_dir});
}

// The first folder must be readable; later ones may fail. When two folders hold the same name, the
// one listed earlier supplies the file. Returns the number of entries, including the report.
std::expected<std::size_t, std::string> export_logs(const fs::path& dest, const std::string& report,
                                                    const std::vector<fs::path>& dirs) {
  if (dirs.empty()) return std::unexpected(std::string("no log directory"));
  // (folder, name) in archive order; a folder listed twice or a name seen before is skipped.
  std::vector<std::pair<fs::path, std::string>> files;
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::error_code ec;
    bool repeated = false;
    // `equivalent` recognises one folder under two spellings; the plain comparison covers folders
    // that do not exist, for which it reports an error.
    for (std::size_t j = 0; j < i; ++j)
      repeated = repeated || fs::equivalent(dirs[i], dirs[j], ec) || dirs[i] == dirs[j];
    if (repeated) continue;
    auto names = exported_files(dirs[i]);
    if (!names) {
      if (i == 0) return std::unexpected(names.error());
      continue;  // the backend's folder may not exist yet
    }
    for (auto& n : *names) {
      if (std::find(taken.begin(), taken.end(), n) != taken.end()) continue;
      taken.push_back(n);
      files.emplace_back(dirs[i], std::move(n));
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // The logs hold recording paths and device names: the archive is for the user only. It is made
  // before the writer opens it, whose replacement file takes its mode.
  if (const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600); fd >= 0) {
    struct stat st {};
    // The mode given to open applies only to a new file, so one that already exists is narrowed
    // here.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
    ::close(fd);
  }
  int err = 0;
  zip_t* za = zip_open(dest.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(paths::to_lossy_string(dest) + ": " + msg);
  }
  // Once zip_file_add succeeds the archive owns the source; on failure it is still ours and must
  // be freed.
  auto add_source = [&](const std::string& name, zip_source_t* src, DosTime when) -> std::expected<void, std::string> {
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return std::unexpected(zip_error_text(za));
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), when.time, when.date, 0);
    return {};
  };
  // Discarding drops the archive without writing it and releases the sources already added.
  auto fail = [&](const std::string& msg) -> std::expected<std::size_t, std::string> {
    zip_discard(za);
    return std::unexpected(msg);
  };
  {
    // Allocated with malloc because the last argument of zip_source_buffer makes libzip free it.
    // At least one byte is asked for, since malloc(0) may return null and would look like a lack
    // of memory.
    void* buf = std::malloc(std::max<std::size_t>(report.size(), 1));
    if (!buf) return fail("out of memory");
    std::memcpy(buf, report.data(), report.size());
    zip_source_t* src = zip_source_buffer(za, buf, report.size(), 1);
    if (!src) {
      std::free(buf);
      return fail(zip_error_text(za));
    }
    if (auto r = add_source("diagnostics.txt", src, zip_time(std::chrono::system_clock::now())); !r)
      return fail(r.error());
  }
  std::size_t written = 1;
  // Entries are read from their open files while the archive is written (zip_close), so no log is
  // ever held in memory whole; the length is fixed at open, a log growing meanwhile is cut there.
  for (const auto& [dir, name] : files) {
    fs::path file = dir / name;
    // Non-blocking: a FIFO put in a log's place since the listing must not stall the export.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      // A link put in the file's place fails with ELOOP under O_NOFOLLOW and so ends the export,
      // unlike a missing file.
      if (errno == ENOENT) continue;  // removed since the listing
      return fail(paths::to_lossy_string(file) + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first, as close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(paths::to_lossy_string(file) + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {  // replaced since the listing
      ::close(fd);
      continue;
    }
    DosTime when = zip_time(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
      int e = errno;
      ::close(fd);
      return fail(paths::to_lossy_string(file) + ": " + std::strerror(e));
    }
    zip_source_t* src = zip_source_filep(za, f, 0, static_cast<zip_int64_t>(st.st_size));
    if (!src) {
      // After fdopen the stream owns the descriptor, so fclose replaces close from here on.
      std::fclose(f);
      return fail(paths::to_lossy_string(file) + ": " + zip_error_text(za));
    }
    if (auto r = add_source(name, src, when); !r) return fail(r.error());
    ++written;
  }
  if (zip_close(za) != 0) {
    std::string msg = paths::to_lossy_string(dest) + ": " + zip_error_text(za);
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(za);
    return std::unexpected(msg);
  }
  std::error_code ec;
  // Passing `ec` keeps this call from throwing; the archive is already written and its count is
  // returned either way.
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace | fs::perm_options::nofollow, ec);
  return written;
}

std::expected<std::size_t, std::string> export_logs(const fs::path& dest, const std::string& report) {
  return export_logs(dest, report, paths::log_dir());
}

// Uses local time and yields, for example, "plexa-logs-20240315-103045.zip", 30 characters that
// fit the buffer.
std::string default_archive_name(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "plexa-logs-%Y%m%d-%H%M%S.zip", &tm);
  return buf;
}

}  // namespace plexa::logging
