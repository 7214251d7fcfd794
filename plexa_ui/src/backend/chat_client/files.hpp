#pragma once
// Owner-only files of the chat (sign-in tokens, conversation history).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace plexa::backend::chat_client::files {

namespace fs = std::filesystem;

// Creates the directory and its missing parents (mode 0700) and narrows the directory itself to
// 0700 when it is wider.
std::expected<void, std::error_code> ensure_private_dir(const fs::path& dir);

// Writes through a uniquely named sibling (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), then renames
// it over the target.
std::expected<void, std::error_code> write_private(const fs::path& target, std::string_view bytes);

enum class ReadFailure { Missing, Unreadable, NotRegular, TooLarge };
using ReadError = std::pair<ReadFailure, std::error_code>;
// Reads a regular file of at most `max_bytes` without following a final symlink and without
// blocking on a FIFO; a file readable by others is narrowed to 0600 after reading.
std::expected<std::string, ReadError> read_private(const fs::path& path, std::size_t max_bytes);
// Why a read failed, for the log ("it is a symbolic link", "not a regular file", ...).
std::string describe(const ReadError& error, std::size_t max_bytes);

}  // namespace plexa::backend::chat_client::files
