#pragma once
// Logging for the backend link and the poller: every record carries its module path as target.
#include "logging/log.hpp"
#include "logging/peer_text.hpp"

#include <string_view>

namespace plexa::backend::log {

inline constexpr std::string_view kSession = "plexa_ui::backend::zmq_client::session";
inline constexpr std::string_view kIo = "plexa_ui::backend::zmq_client::io";
inline constexpr std::string_view kCommands = "plexa_ui::backend::zmq_client::commands";
inline constexpr std::string_view kHeartbeat = "plexa_ui::backend::zmq_client::heartbeat";
inline constexpr std::string_view kRotation = "plexa_ui::backend::zmq_client::heartbeat::rotation";
inline constexpr std::string_view kDevices = "plexa_ui::backend::zmq_client::heartbeat::devices";
inline constexpr std::string_view kBtScan = "plexa_ui::backend::zmq_client::heartbeat::bt_scan";
inline constexpr std::string_view kTelemetry = "plexa_ui::backend::zmq_client::telemetry";
inline constexpr std::string_view kPoller = "plexa_ui::backend::db_poller::worker";

using logging::debug;
using logging::error;
using logging::info;
using logging::warn;
// Every text a peer sent goes into a record through this, capped.
using logging::peer;

inline bool debug_enabled(std::string_view target) { return logging::enabled(logging::Level::Debug, target); }

}  // namespace plexa::backend::log
