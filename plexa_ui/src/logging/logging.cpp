/*
 * Turns log calls into lines in a size-rotated file and, depending on start-up conditions, on
 * standard error. `init_with` fills one shared Logger with the filter and outputs and then marks
 * it running; until that happens `enabled` turns records away. A record that passes the filter is
 * escaped by `write` or `write_lines`, then formatted and written by `emit` under the Logger's
 * mutex. Detached threads flush the file every second and delete old rotations. Destroying the
 * active handle waits briefly for those deletions, then stops the log and closes the file.
 */
#include "logging/logging.hpp"

#include "logging/panic.hpp"
#include "logging/peer_text.hpp"
#include "paths/paths.hpp"
#include "util/text.hpp"
#include "logging/thread_name.hpp"
#include "util/env.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace plexa::logging {

namespace fs = std::filesystem;

namespace {

// Ignores letter case. An empty result lets `Filter::parse` try the same word as a module path.
std::optional<Level> parse_level(std::string_view s) {
  std::string l = util::ascii_lower(s);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

// The parameter is unsigned because `isalnum` is undefined for negative char values. A hyphen
// fails, so "plexa-ui" is no path.
bool valid_module_path(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// Rust-like debug quoting of the filter text for the start record.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Clean-up threads still deleting old rotations; the log's shutdown lets them finish.
std::mutex g_cleanup_mutex;
std::condition_variable g_cleanup_cv;
// Guarded by g_cleanup_mutex.
int g_cleanups_running = 0;

// The current file plus numbered rotations; rotation happens before a write that finds the file
// above the limit.
class RotatingFile {
 public:
  explicit RotatingFile(fs::path dir) : dir_(std::move(dir)) {}
  ~RotatingFile() { close(); }

  bool open() {
    // The log holds recording paths and device names: for the user only, also when an earlier
    // version left it readable by others. Close-on-exec, so xdg-open, zenity and browsers do not
    // inherit it.
    const int fd = ::open((dir_ / "ui_rCURRENT.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    // On success the stream owns the descriptor and `fclose` closes it; only on failure must it be
    // closed here.
    file_ = ::fdopen(fd, "ab");
    if (!file_) {
      ::close(fd);
      return false;
    }
    // The buffer must be set before the first write to the stream. Lines stay in it until it fills
    // or something flushes.
    std::setvbuf(file_, nullptr, _IOFBF, 8192);
    std::error_code ec;
    // The file is appended to across runs, so what it already holds counts towards the rotation
    // limit.
    size_ = fs::file_size(dir_ / "ui_rCURRENT.log", ec);
    if (ec) size_ = 0;
    return true;
  }
  // The size is tested before the record is added, so a file may end up over the limit by one
  // record: at exactly 2097152 bytes a 100-byte line still goes in, and the next write rotates.
  // Callers hold the Logger's mutex.
  void write(std::string_view line) {
    if (!file_) return;
    if (size_ > kRotateAboveBytes) rotate();
    // Rotation reopens the file, and that can fail and leave no stream.
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    size_ += line.size();
  }
  void flush() {
    if (file_) std::fflush(file_);
  }
  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  // Takes exactly "ui_r", five digits and ".log": "ui_r00012.log" gives 12. "ui_rCURRENT.log" has
  // 15 characters and is refused, so the clean-up cannot delete the live file.
  static std::optional<unsigned> rotation_number(const std::string& name) {
    if (name.size() != 13 || name.rfind("ui_r", 0) != 0 || name.substr(9) != ".log") return std::nullopt;
    unsigned n = 0;
    for (std::size_t i = 4; i < 9; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n;
  }
  std::vector<unsigned> rotations() const {
    std::vector<unsigned> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (auto n = rotation_number(e.path().filename().string())) out.push_back(*n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 public:
  // Rotations left by an earlier version that wrote them readable by others.
  void restrict_rotations() const {
    std::error_code ec;
    for (unsigned n : rotations())
      fs::permissions(dir_ / fmt::format("ui_r{:05}.log", n), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace | fs::perm_options::nofollow, ec);
  }

 private:
  // The new rotation gets the highest existing number plus one, so with 3 to 6 present it becomes
  // 00007. Higher numbers are therefore newer, which the clean-up relies on. Closing first puts
  // the buffered lines into the file before it is renamed.
  void rotate() {
    close();
    auto existing = rotations();
    unsigned next = existing.empty() ? 0 : existing.back() + 1;
    std::error_code ec;
    fs::rename(dir_ / "ui_rCURRENT.log", dir_ / fmt::format("ui_r{:05}.log", next), ec);
    open();
    // After a failed rename `open` has reopened the same full file and read its size; keeping that
    // size makes the next write try again.
    if (!ec) size_ = 0;
    // Old rotations go on a clean-up thread so the writer never waits for the deletions.
    fs::path dir = dir_;
    {
      // Counted before the thread starts, so a shutdown in between cannot see zero and skip the
      // wait.
      std::lock_guard lock(g_cleanup_mutex);
      ++g_cleanups_running;
    }
    // Captures a copy of the path and not `this`, since the RotatingFile may be destroyed while
    // the thread still runs.
    std::thread([dir] {
      // Its destructor lowers the count on the early return as well as after the deletions.
      struct Done {
        ~Done() {
          std::lock_guard lock(g_cleanup_mutex);
          --g_cleanups_running;
          g_cleanup_cv.notify_all();
        }
      } done;
      std::vector<unsigned> all;
      std::error_code ec2;
      for (const auto& e : fs::directory_iterator(dir, ec2)) {
        if (auto n = rotation_number(e.path().filename().string())) all.push_back(*n);
      }
      std::sort(all.begin(), all.end());
      if (all.size() <= kKeptRotations) return;
      // The list ascends, so the oldest go first: with six rotations and four kept, indexes 0 and
      // 1 are removed.
      for (std::size_t i = 0; i + kKeptRotations < all.size(); ++i) {
        fs::remove(dir / fmt::format("ui_r{:05}.log", all[i]), ec2);
      }
    }).detach();
  }

  fs::path dir_;
  std::FILE* file_ = nullptr;
  // Bytes in the current file, including those still in the stream's buffer.
  std::uint64_t size_ = 0;
};

// The mutex guards the filter, the stderr level, the file and `stop`. `running` is atomic so that
// `enabled` can test it before locking.
struct Logger {
  std::mutex mutex;
  Filter filter = Filter::default_filter();
  Level stderr_level = Level::Off;
  std::unique_ptr<RotatingFile> file;
  std::atomic<bool> running{false};
  std::condition_variable stop_cv;
  bool stop = false;
};

Logger& logger() {
  static Logger* l = new Logger();  // outlives every thread that may still log at exit
  return *l;
}

// The most verbose level the filter grants to any target. It lets `enabled` reject a record
// without taking the mutex.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

}  // namespace

// "warn,plexa_ui::backend=debug" gives the fallback Warn and one directive. A bare path such as
// "plexa_ui" means Trace for it. One malformed part rejects the whole text, and so does a text
// without any part.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    std::string_view part =
        util::trim_ascii(spec.substr(start, comma == std::string_view::npos ? spec.npos : comma - start));
    // Without a further comma, start moves past the end and stops the loop. A trailing comma
    // yields one last empty part, which is skipped.
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.fallback_ = *lvl;
      } else if (valid_module_path(part)) {
        f.directives_.emplace_back(std::string(part), Level::Trace);
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view name = util::trim_ascii(part.substr(0, eq));
      auto lvl = parse_level(util::trim_ascii(part.substr(eq + 1)));
      if (!lvl || !valid_module_path(name)) return std::nullopt;
      f.directives_.emplace_back(std::string(name), *lvl);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest names come first so that `max_for` can stop at its first match. The stable sort keeps
  // the written order among equal lengths, so of two directives for the same path the earlier one
  // wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

Filter Filter::default_filter() { return *parse(kDefaultFilter); }

// Compares plain leading characters, without regard to "::" boundaries. A target that matches no
// directive gets the fallback, which is Off unless the text set one.
Level Filter::max_for(std::string_view target) const {
  for (const auto& [name, level] : directives_) {
    if (target.substr(0, name.size()) == name) return level;
  }
  return fallback_;
}

Level Filter::most_verbose() const {
  Level m = fallback_;
  for (const auto& d : directives_) m = std::max(m, d.second);
  return m;
}

std::pair<std::string, bool> read_filter_spec() {
  if (auto v = util::env_var("SPDLOG_LEVEL", {.non_empty = true})) return {*v, true};
  return {std::string(kDefaultFilter), false};
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view thread,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // The cast truncates towards zero, which rounds times before 1970 up. Stepping back keeps the
  // milliseconds in 0 to 999: -0.25 s becomes second -1 and 750 ms.
  if (secs > when) secs -= seconds(1);
  auto millis = duration_cast<milliseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // The reentrant form is needed because `emit` formats before it locks, so several threads can be
  // here at once.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03} {:<5} [{}] {}: {}\n", stamp, millis, level_name(level), thread,
                     target.empty() ? std::string_view("<unknown>") : target, message);
}

fs::path current_log_file() { return paths::log_dir() / "ui_rCURRENT.log"; }

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Logger& l = logger();
  if (!l.running.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(l.mutex);
  // Off is 0 and would pass the comparison for every target, so it is excluded by name.
  return level != Level::Off && level <= l.filter.max_for(target);
}

namespace {

// `message` is already one line per line of the record's layout.
void emit(Level level, std::string_view target, std::string_view message) {
  // Does not consult the filter; `log` has done that through `enabled`. The line is built before
  // locking to keep the lock short, and `running` is tested again under it because the log may
  // have stopped since.
  Logger& l = logger();
  const std::string line =
      format_line(std::chrono::system_clock::now(), level, one_line(current_thread_name()), one_line(target), message);
  std::lock_guard lock(l.mutex);
  if (!l.running.load(std::memory_order_relaxed)) return;
  if (l.file) l.file->write(line);
  if (level <= l.stderr_level) std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    // Text from a file, a peer or the environment can reach any message: every record is made one
    // line of valid UTF-8 here, so no caller can forget to and no text can forge a record.
    emit(level, target, capped(one_line(message), kMaxRecordBytes));
  } catch (...) {
    // Logging never takes the program down.
  }
}

// Joins the lines into one message and emits it once, so no other thread's record can land between
// them. Only the first line carries the time and level, and no length cap applies.
void write_lines(Level level, std::string_view target, const std::vector<std::string>& lines) noexcept {
  try {
    std::string message;
    for (std::size_t i = 0; i < lines.size(); ++i) message.append(i ? "\n" : "").append(one_line(lines[i]));
    emit(level, target, message);
  } catch (...) {}
}

void flush() noexcept {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  if (l.file) l.file->flush();
  std::fflush(stderr);
}

LoggerHandle::LoggerHandle() = default;
// The source becomes inactive, so only one of the two handles stops the log.
LoggerHandle::LoggerHandle(LoggerHandle&& o) noexcept : active_(std::exchange(o.active_, false)) {}
LoggerHandle& LoggerHandle::operator=(LoggerHandle&& o) noexcept {
  std::swap(active_, o.active_);
  return *this;
}
LoggerHandle::~LoggerHandle() {
  if (!active_) return;
  {
    // Waits before taking the Logger's mutex, so other threads can go on logging, and gives up
    // after two seconds so that slow deletions cannot hold up the exit.
    std::unique_lock lock(g_cleanup_mutex);
    g_cleanup_cv.wait_for(lock, std::chrono::seconds(2), [] { return g_cleanups_running == 0; });
  }
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  // Cleared under the mutex: an `emit` already inside finishes its line first, and later ones see
  // the log stopped before the file goes away.
  l.running.store(false, std::memory_order_release);
  g_max_level.store(static_cast<int>(Level::Off));
  l.stop = true;
  l.stop_cv.notify_all();
  if (l.file) {
    l.file->flush();
    l.file.reset();
  }
  std::fflush(stderr);
}

// Without a usable directory the log goes to standard error alone, and a filter that does not
// parse is replaced by the default. The result is empty only when the directory is usable but the
// log file cannot be opened.
std::optional<LoggerHandle> init_with(const std::optional<fs::path>& dir, std::string_view filter_spec,
                                      bool filter_from_env) {
  Logger& l = logger();
  bool tty = isatty(STDERR_FILENO) == 1;
  Filter filter = Filter::parse(filter_spec).value_or(Filter::default_filter());
  bool dir_ok = false;
  if (dir) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    dir_ok = !ec && fs::is_directory(*dir, ec);
  }
  {
    std::lock_guard lock(l.mutex);
    l.filter = filter;
    l.file.reset();
    if (dir_ok) {
      auto file = std::make_unique<RotatingFile>(*dir);
      if (file->open()) {
        file->restrict_rotations();
        l.file = std::move(file);
      }
      // With a file in place, standard error is silent unless it is a terminal. There it shows
      // warnings and errors, or all that the filter passes if the user set the filter in the
      // environment.
      l.stderr_level = !tty ? Level::Off : filter_from_env ? Level::Trace : Level::Warn;
    } else {
      l.stderr_level = Level::Trace;  // the filter still decides what reaches it
    }
    if (dir_ok && !l.file) {
      std::fprintf(stderr, "plexa_ui: logger init failed (cannot open %s); continuing without logger\n",
                   (*dir / "ui_rCURRENT.log").c_str());
      return std::nullopt;
    }
    // Must be reset before the flush thread starts, or that thread would end at once after an
    // earlier shutdown. `running` is set last, when the filter and outputs are ready.
    l.stop = false;
    g_max_level.store(static_cast<int>(filter.most_verbose()));
    l.running.store(true, std::memory_order_release);
  }
  // Flush at least once a second.
  std::thread([] {
    Logger& lg = logger();
    std::unique_lock lock(lg.mutex);
    while (!lg.stop) {
      // The wait releases the mutex, so writers are held up only during the flush itself. An early
      // wake-up does no harm, as the loop tests `stop` again.
      lg.stop_cv.wait_for(lock, std::chrono::seconds(1));
      if (lg.file) lg.file->flush();
    }
  }).detach();
  LoggerHandle handle;
  info("plexa_ui::logging", "plexa_ui v{} starting (pid {}, filter {}) \u2192 {}", PLEXA_VERSION, getpid(),
       quoted(filter_spec), dir_ok ? paths::to_lossy_string(*dir / "ui_rCURRENT.log") : std::string("stderr only"));
  return handle;
}

std::optional<LoggerHandle> init() {
  install_panic_hook();
  auto [spec, from_env] = read_filter_spec();
  return init_with(paths::log_dir(), spec, from_env);
}

}  // namespace plexa::logging
