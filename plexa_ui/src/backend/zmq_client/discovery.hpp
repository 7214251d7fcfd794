#pragma once
// Finding the backend: the port from CVPLEXA_ZMQ_PORT, else the backend's discovery file utils.json.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::backend::zmq_client::discovery {

// CVPLEXA_ZMQ_PORT value: trimmed, an optional single '+', decimal digits, 1..65535.
std::optional<std::uint16_t> parse_env_port(std::optional<std::string_view> value);
std::optional<std::uint16_t> env_port();

struct UtilsTarget {
  std::uint64_t port = 0;
  std::string db_path;  // current_save_file, may be empty
};
// socket_port must be a non-negative JSON integer and current_save_file a string.
std::optional<UtilsTarget> parse_utils(const nlohmann::json& utils);

// Candidate locations of utils.json, in search order.
std::vector<std::filesystem::path> utils_candidates();

// Where the backend keeps its own files (utils.json, backend.log, launcher.log): beside the
// utils.json last read, else beside the first candidate that exists, else the first candidate's
// folder; none without any candidate.
std::optional<std::filesystem::path> backend_files_dir();

// Reads and parses utils.json: the remembered path first, then the candidates. Files that are not
// owned by this user, or that others may write, are skipped with a warning: any local user could
// plant one and choose the peer.
std::optional<nlohmann::json> get_utils_dict();
std::optional<nlohmann::json> get_utils_dict_from(const std::vector<std::filesystem::path>& candidates);

namespace detail {
void forget_remembered_utils_path();
std::optional<std::filesystem::path> remembered_utils_path();
}  // namespace detail

}  // namespace plexa::backend::zmq_client::discovery
