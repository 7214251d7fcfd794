#pragma once
// The diagnostics archive: the report plus the log directory's files, as one ZIP.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace plexa::logging {

struct DosTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  bool operator==(const DosTime&) const = default;
};

// Local time as an MS-DOS date and time; outside 1980-2107 it is 1980-01-01 00:00:00.
DosTime zip_time(std::chrono::system_clock::time_point when);
DosTime zip_time_fields(int year, int month, int day, int hour, int minute, int second);

// Whether a log-directory file name goes into the archive.
bool exported_name(const std::string& name);
// The kept names of `dir` (regular files only, not links), in ascending byte order.
std::expected<std::vector<std::string>, std::string> exported_files(const std::filesystem::path& dir);

// Writes the archive to `dest`; answers the number of entries written (the report included).
std::expected<std::size_t, std::string> export_logs(const std::filesystem::path& dest, const std::string& report,
                                                    const std::filesystem::path& log_dir);
// The same over several folders (our log directory first, then the backend's): only the first must
// be listable; a name already taken from an earlier folder is not added again.
std::expected<std::size_t, std::string> export_logs(const std::filesystem::path& dest, const std::string& report,
                                                    const std::vector<std::filesystem::path>& dirs);
std::expected<std::size_t, std::string> export_logs(const std::filesystem::path& dest, const std::string& report);

// "plexa-logs-%Y%m%d-%H%M%S.zip" in local time.
std::string default_archive_name(std::chrono::system_clock::time_point when);

}  // namespace plexa::logging
