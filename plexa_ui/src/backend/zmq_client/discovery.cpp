#include "backend/zmq_client/discovery.hpp"

#include "backend/log.hpp"
#include "backend/text.hpp"
#include "paths/paths.hpp"
#include "util/json_limits.hpp"
#include "util/env.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace plexa::backend::zmq_client::discovery {
namespace {

struct Remembered {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
};
Remembered& remembered() {
  static Remembered r;
  return r;
}

// Warn once per path and reason, not on every 100 ms retry.
void warn_untrusted(const std::filesystem::path& p, std::string_view why) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::string key = p.string() + '\n' + std::string(why);
  {
    std::lock_guard lk(mu);
    if (!seen.insert(key).second) return;
  }
  log::warn(log::kSession, "ZMQ session: ignoring {} ({})", p.string(), why);
}

// What a file looked like when it was last read, and what it held: discovery asks every 100 ms, so an
// unchanged file is answered from here without reading it again.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::optional<nlohmann::json> value;
  bool same(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

struct SeenFiles {
  std::mutex mu;
  std::map<std::filesystem::path, Seen> files;
};
SeenFiles& seen_files() {
  static SeenFiles* s = new SeenFiles;  // read by detached threads until the process ends
  return *s;
}

// Reads the file only when it is a regular file owned by us and not writable by others; checked on
// the open descriptor so the file cannot be swapped between check and read.
std::optional<nlohmann::json> read_trusted_json(const std::filesystem::path& p) {
  const util::UniqueFd file(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid()) {
    warn_untrusted(p, "not owned by the current user");
    return std::nullopt;
  }
  // Group-writable is what a backend under umask 002 leaves; only others must not be able to write.
  if (st.st_mode & S_IWOTH) {
    warn_untrusted(p, "writable by others");
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > paths::kMaxSmallFileBytes) {
    warn_untrusted(p, fmt::format("larger than {} bytes", paths::kMaxSmallFileBytes));
    return std::nullopt;
  }
  SeenFiles& seen = seen_files();
  {
    std::lock_guard lk(seen.mu);
    if (auto it = seen.files.find(p); it != seen.files.end() && it->second.same(st)) return it->second.value;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > paths::kMaxSmallFileBytes) return std::nullopt;  // grew while read: next time
  }
  std::optional<nlohmann::json> value;
  if (auto v = util::parse_json(text)) value = std::move(*v);
  std::lock_guard lk(seen.mu);
  seen.files[p] = Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, value};
  return value;
}

}  // namespace

std::optional<std::uint16_t> parse_env_port(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = text::trim_ascii(*value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> env_port() {
  auto v = util::env_var("CVPLEXA_ZMQ_PORT");
  if (!v) return std::nullopt;
  return parse_env_port(*v);
}

std::optional<UtilsTarget> parse_utils(const nlohmann::json& u) {
  if (!u.is_object()) return std::nullopt;
  auto p = u.find("socket_port");
  auto f = u.find("current_save_file");
  if (p == u.end() || f == u.end() || !p->is_number_unsigned() || !f->is_string()) return std::nullopt;
  return UtilsTarget{p->get<std::uint64_t>(), f->get<std::string>()};
}

std::vector<std::filesystem::path> utils_candidates() {
  std::vector<std::filesystem::path> out;
  // A home that is not UTF-8 is not offered: the folders found here are named to the user.
  auto home = util::env_var("HOME", {.utf8 = true, .non_empty = true});
  bool have_home = home.has_value();
  if (have_home) out.push_back(std::filesystem::path(*home) / ".cache/cvplexa/log/utils.json");
  if (have_home) out.push_back(std::filesystem::path(*home) / "Library" / "Logs" / "cvplexa" / "utils.json");
  if (const auto& dirs = paths::project_dirs()) {
    out.push_back(dirs->data_dir / "log" / "utils.json");
    out.push_back(dirs->data_dir / "Logs" / "utils.json");
  }
  return out;
}

std::optional<std::filesystem::path> backend_files_dir() {
  if (auto last = detail::remembered_utils_path()) return last->parent_path();
  auto candidates = utils_candidates();
  std::error_code ec;
  for (const auto& c : candidates)
    if (std::filesystem::exists(c, ec)) return c.parent_path();
  if (candidates.empty()) return std::nullopt;
  return candidates.front().parent_path();
}

std::optional<nlohmann::json> get_utils_dict_from(const std::vector<std::filesystem::path>& candidates) {
  auto& r = remembered();
  std::optional<std::filesystem::path> last;
  {
    std::lock_guard lk(r.mu);
    last = r.path;
  }
  if (last) {
    if (auto v = read_trusted_json(*last)) return v;
  }
  std::vector<std::filesystem::path> tried;
  for (const auto& c : candidates) {
    bool dup = false;
    for (const auto& t : tried) dup = dup || t == c;
    if (dup) continue;
    tried.push_back(c);
    if (auto v = read_trusted_json(c)) {
      std::lock_guard lk(r.mu);
      r.path = c;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::json> get_utils_dict() { return get_utils_dict_from(utils_candidates()); }

namespace detail {
void forget_remembered_utils_path() {
  std::lock_guard lk(remembered().mu);
  remembered().path.reset();
}
std::optional<std::filesystem::path> remembered_utils_path() {
  std::lock_guard lk(remembered().mu);
  return remembered().path;
}
}  // namespace detail

}  // namespace plexa::backend::zmq_client::discovery
