/*
 * Sorts picked paths into attachments, files over the limit and paths that cannot be attached, and
 * words a notice about the last two. collect_files sends each path through collect_file, which
 * adds it to exactly one list of the PickedFiles it is given; notice_for then reads the two skip
 * lists. File contents are not opened here: the type comes from the name and the size from the
 * file system.
 */
#include "backend/chat_client/attachments.hpp"

#include "paths/paths.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

namespace plexa::backend::chat_client::attachments {

namespace {
// Keys are lower case and without the dot, as mime_for looks them up. The count must match the
// entries: a spare empty slot would match a name ending in a dot and give it an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kMime = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"rtf", "application/rtf"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"gz", "application/gzip"},
    {"xml", "application/xml"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"json", "application/json"},
    {"jsonl", "application/json"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
}};

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}
}  // namespace

std::string mime_for(std::string_view name) {
  auto dot = name.rfind('.');
  // A leading dot alone marks a hidden name such as ".bashrc", not an extension. ".." needs its
  // own test because its last dot is at 1.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  for (auto [e, m] : kMime)
    if (e == ext) return std::string(m);
  return "application/octet-stream";
}

// Units are powers of 1024: 1536 gives "1.5 KB". The limit kMaxBytes is decimal, so a file of
// exactly 10,000,000 bytes reads "9.5 MB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1'048'576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

void collect_file(const std::filesystem::path& path, PickedFiles& out) {
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file is accepted; directories and
  // devices are skipped.
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    out.skipped.push_back(paths::to_lossy_string(path));
    return;
  }
  auto size = std::filesystem::file_size(path, ec);
  // The file may have vanished since the check above.
  if (ec) {
    out.skipped.push_back(paths::to_lossy_string(path));
    return;
  }
  std::string name = path.has_filename() ? paths::to_lossy_string(path.filename()) : paths::to_lossy_string(path);
  // A file of exactly kMaxBytes is still accepted.
  if (size > kMaxBytes) {
    out.too_large.push_back(name);
    return;
  }
  out.attachments.push_back({paths::to_lossy_string(path), name, mime_for(name), size});
}

PickedFiles collect_files(const std::vector<std::filesystem::path>& paths) {
  PickedFiles out;
  for (const auto& p : paths) collect_file(p, out);
  return out;
}

std::optional<std::string> notice_for(const PickedFiles& picked) {
  std::vector<std::string> parts;
  if (!picked.too_large.empty()) parts.push_back("Skipped files over 10 MB: " + join(picked.too_large));
  if (!picked.skipped.empty()) parts.push_back("Could not attach: " + join(picked.skipped));
  if (parts.empty()) return std::nullopt;
  // With both kinds present they are joined as "Skipped files over 10 MB: a. Could not attach: b".
  return parts.size() == 1 ? parts[0] : parts[0] + ". " + parts[1];
}

}  // namespace plexa::backend::chat_client::attachments
