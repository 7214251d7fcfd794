#pragma once
// Where the program keeps its files (XDG base directories), and atomic writes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace plexa::paths {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppDirName = "cvplexa";

struct ProjectDirs {
  fs::path cache_dir;
  fs::path config_dir;
  fs::path data_dir;
  fs::path preference_dir;
};

// $HOME, else the user database, else ".". Resolved once per process.
const fs::path& home_dir();
// The user's cache directory ($XDG_CACHE_HOME or ~/.cache); none without a home directory.
std::optional<fs::path> user_cache_dir();
// $XDG_STATE_HOME/cvplexa/log (~/.local/state/cvplexa/log).
fs::path log_dir();
// The program's own cache, configuration, data and preference directories.
const std::optional<ProjectDirs>& project_dirs();
// ~/Documents/CorvanaData when Documents exists, else ~/CorvanaData. Never created.
fs::path default_recordings_dir();
// The typed folder when it exists, else its parent when that exists, else the default.
fs::path existing_dir_or_default(std::string_view typed);
// A folder as a user types it: a leading "~" (alone or before "/") stands for the home folder.
fs::path expand_home(std::string_view typed);

// Where a folder the user names for new files stands, as far as this user is concerned.
struct FolderAccess {
  enum class Kind : std::uint8_t {
    Directory,     // the path is a directory
    NotDirectory,  // the path exists and is something else
    Missing,       // the path does not exist; `nearest` is its closest existing ancestor
    NoAncestor,    // the path does not exist and neither does any ancestor (a relative first part)
  };
  Kind kind = Kind::NoAncestor;
  fs::path nearest;             // the path itself (Directory, NotDirectory) or its closest existing ancestor
  bool nearest_is_dir = false;  // whether `nearest` is a directory
  // Whether this user may create entries in `nearest`: access(2) with W_OK | X_OK, so ownership,
  // groups, ACLs, root and read-only mounts all count; none when the question itself failed.
  std::optional<bool> may_write;
};
// The path as given (the caller trims it); touches only the file system's metadata.
FolderAccess folder_access(const fs::path& path);

// NAME_MAX and PATH_MAX of Linux file systems, in bytes.
inline constexpr std::size_t kNameMax = 255, kPathMax = 4095;
// A folder of `dir` longer than a file system holds, in the words every folder field shows; none
// when each fits.
std::optional<std::string> folder_name_problem(const fs::path& dir);
// A path of `bytes` longer than a file system holds, in the same words; none when it fits.
std::optional<std::string> path_length_problem(std::size_t bytes);

// A recording database whose write-ahead log is still beside it with frames in it: its last rows may be
// only in the log, so the database copied alone is not the whole recording. What the lists then say:
bool log_beside(const fs::path& db);
inline constexpr std::string_view kEndInLog = "end in the -wal beside it";
inline constexpr std::string_view kEndInLogTip =
    "The last part of this recording is in its .db-wal file, beside it: copy both files together.";

// Caps by kind of file: far above any real file of that kind, small enough that a hostile one
// costs nothing.
inline constexpr std::size_t kMaxPrefsBytes = std::size_t{4} << 20;      // UI, viewer, record preferences
inline constexpr std::size_t kMaxSmallFileBytes = std::size_t{1} << 20;  // lock, token, discovery file
inline constexpr std::size_t kMaxCacheBytes = std::size_t{8} << 20;      // news cache, local images
inline constexpr std::size_t kMaxHistoryBytes = std::size_t{64} << 20;   // chat history

// The whole file as bytes. Opened without blocking (a FIFO never stalls the caller) and read only when
// it is a regular file of at most `max_bytes`; the error names the path and the reason.
std::expected<std::string, std::string> read_text(const fs::path& file, std::size_t max_bytes);

// Writes through a uniquely named sibling temporary file, then renames it over the target. The file is
// created with `mode` narrowed by the umask; `exact_mode` sets it to `mode` itself (owner-only files).
std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes, unsigned mode = 0666,
                                                  bool exact_mode = false);

// Lossy UTF-8 text of a path (invalid bytes become U+FFFD).
std::string to_lossy_string(const fs::path& path);

}  // namespace plexa::paths
