#pragma once
// Turning picked paths into chat attachments: size limit, MIME type by extension, notices.
#include "backend/chat_client/types.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::backend::chat_client::attachments {

inline constexpr std::uint64_t kMaxBytes = 10'000'000;

// By the text after the last dot, ASCII-lower-cased; application/octet-stream otherwise.
std::string mime_for(std::string_view file_name);
// "512 B", "1.5 KB", "2.0 MB".
std::string size_text(std::uint64_t bytes);

struct PickedFiles {
  std::vector<ChatFileAttachment> attachments;
  std::vector<std::string> too_large;  // names of files over the limit
  std::vector<std::string> skipped;    // displayed paths that are not readable regular files
};

// Adds the path to `out` as an attachment, or to one of its skip lists.
void collect_file(const std::filesystem::path& path, PickedFiles& out);
PickedFiles collect_files(const std::vector<std::filesystem::path>& paths);
// "Skipped files over 10 MB: a, b" and/or "Could not attach: c"; none when nothing was skipped.
std::optional<std::string> notice_for(const PickedFiles& picked);

}  // namespace plexa::backend::chat_client::attachments
