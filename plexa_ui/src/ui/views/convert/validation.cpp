/*
 * Turns what is typed into the Convert fields into a usable pattern, a folder path or a message
 * saying what is wrong. Both folder checks trim, expand ~, and test for a full path and for length
 * before they ask the file system, so the first problem met is the one reported; none means the
 * folder is acceptable.
 */
#include "ui/views/convert/validation.hpp"

#include "paths/paths.hpp"
#include "util/text.hpp"

#include <filesystem>

namespace plexa::ui::views::convert::validation {

namespace fs = std::filesystem;

std::string normalized_pattern(std::string_view pattern) {
  std::string_view t = util::trim(pattern);
  return t.empty() ? std::string("*") : std::string(t);
}

// Greedy match that remembers only the last "*": star is its place in the pattern, mark the end of
// the run it has taken so far. On a mismatch that run grows by one byte and matching resumes after
// the star. For "abb" against "*b" the star first takes "a", then "ab" when a byte is left over,
// and the last "b" matches.
bool glob_match(std::string_view n, std::string_view p) {
  std::size_t i = 0, j = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (i < n.size()) {
    if (j < p.size() && (p[j] == '?' || (p[j] != '*' && p[j] == n[i]))) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == '*') {
      star = j++;
      mark = i;
    } else if (star != std::string_view::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == '*') ++j;
  // The name is used up here; anything but stars left in the pattern means the name was too short.
  return j == p.size();
}

namespace {
// Record's rule for its directory: every folder a name the file system holds, the path too.
std::optional<std::string> length_problem(const fs::path& dir) {
  // Each folder name is tested first, then the whole path by its size in bytes.
  if (auto p = paths::folder_name_problem(dir)) return p;
  return paths::path_length_problem(dir.native().size());
}
}  // namespace

std::string resolved_dir(std::string_view typed) { return paths::expand_home(util::trim(typed)).string(); }

std::optional<std::string> check_input_dir(std::string_view typed) {
  std::string_view t = util::trim(typed);
  if (t.empty()) return "Input directory is required";
  const fs::path dir = paths::expand_home(t);
  if (!dir.is_absolute()) return "Input directory must be a full path, starting with / or ~/";
  if (auto p = length_problem(dir)) return p;
  std::error_code ec;
  // Follows links, so a link to a folder passes; failures land in ec instead of being thrown.
  const auto st = fs::status(dir, ec);
  if (fs::is_directory(st)) return std::nullopt;
  if (fs::exists(st)) return "Input path exists but is not a directory";
  // Missing is only what the system says is missing; anything else is said in its words.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return "Input directory cannot be read: " + ec.message();
  return "Input directory does not exist";
}

std::optional<std::string> check_output_dir(std::string_view typed) {
  std::string_view t = util::trim(typed);
  if (t.empty()) return "Output directory is required";
  const fs::path dir = paths::expand_home(t);
  if (!dir.is_absolute()) return "Output directory must be a full path, starting with / or ~/";
  if (auto p = length_problem(dir)) return p;
  using K = paths::FolderAccess::Kind;
  auto a = paths::folder_access(dir);
  switch (a.kind) {
    case K::Directory:
      if (a.may_write == false) return "Output directory is not writable";
      return std::nullopt;
    case K::NotDirectory: return "Output path exists but is not a directory";
    case K::Missing:
      // A missing output folder is acceptable as long as the nearest existing ancestor is a
      // directory and is not known to refuse writing.
      if (!a.nearest_is_dir) return "Output path parent is not a directory";
      if (a.may_write == false) return "No write permission in parent directory";
      return std::nullopt;
    case K::NoAncestor: break;
  }
  return "Output directory path is not creatable";
}

}  // namespace plexa::ui::views::convert::validation
