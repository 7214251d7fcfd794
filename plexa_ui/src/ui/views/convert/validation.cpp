#include "ui/views/convert/validation.hpp"

#include "util/text.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace plexa::ui::views::convert::validation {

namespace fs = std::filesystem;

std::string normalized_pattern(std::string_view pattern) {
  std::string_view t = util::trim(pattern);
  return t.empty() ? std::string("*") : std::string(t);
}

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
  return j == p.size();
}

namespace {
bool any_write_bit(const fs::path& p, bool& known) {
  struct stat sb {};
  known = ::stat(p.c_str(), &sb) == 0;
  return !known || (sb.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}
}  // namespace

std::optional<std::string> check_input_dir(std::string_view typed) {
  std::string_view t = util::trim(typed);
  if (t.empty()) return "Input directory is required";
  std::error_code ec;
  if (!fs::is_directory(fs::path(std::string(t)), ec)) return "Input directory does not exist";
  return std::nullopt;
}

std::optional<std::string> check_output_dir(std::string_view typed) {
  std::string_view t = util::trim(typed);
  if (t.empty()) return "Output directory is required";
  fs::path p{std::string(t)};
  std::error_code ec;
  auto st = fs::status(p, ec);
  bool known = false;
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) return "Output path exists but is not a directory";
    if (!any_write_bit(p, known)) return "Output directory is not writable";
    return std::nullopt;
  }
  for (fs::path a = p.parent_path(); !a.empty(); a = a.parent_path()) {
    auto ast = fs::status(a, ec);
    if (fs::exists(ast)) {
      if (!fs::is_directory(ast)) return "Output path parent is not a directory";
      if (!any_write_bit(a, known)) return "No write permission in parent directory";
      return std::nullopt;
    }
    if (a == a.parent_path()) break;
  }
  return "Output directory path is not creatable";
}

}  // namespace plexa::ui::views::convert::validation
