#pragma once
// Request helpers of the backend session: plain and raised-time-out exchanges, tolerant reply
// parsing, probe health, and the start of the database poller thread.
#include "backend/zmq_client/link.hpp"
#include "state/state.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::backend::zmq_client {

using Json = nlohmann::json;
using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

namespace io {

std::optional<std::string> send_and_recv(Link& link, const std::string& request);
// Raises both time-outs for this one exchange, then puts them back.
std::optional<std::string> send_and_recv_with_timeout(Link& link, const std::string& request);
// The parsed reply; an empty object (and one warning per label per process) when it is not JSON.
Json parse_reply(std::string_view label, std::string_view text);

class HeartbeatHealth {
 public:
  void observe(const std::string& probe, bool replied, const state::StateHandle& st);
  void skip(const std::string& probe, const state::StateHandle& st);

 private:
  std::map<std::string, bool> last_;
};

void spawn_db_poller_thread(state::StateHandle st, std::string db_path, Generation counter, std::uint64_t gen);

}  // namespace io
}  // namespace plexa::backend::zmq_client
