/*
 * Names the active alternative of each command by using the variant's index as a position in a
 * fixed table.
 */
#include "state/messages.hpp"

#include <array>

namespace plexa::state {

// The table must keep the order of `Value`: StopRecording is alternative 5 and so reads names[5].
// The array's type fixes its size, not its order.
std::string_view UiCommand::variant_name() const {
  static constexpr std::array<std::string_view, kUiCommandVariants> names = {
      "ConnectDevice", "LaunchPlugin",   "DisconnectDevice", "RefreshLslStreams", "StartRecording", "StopRecording",
      "AddMarker",     "UpdateTemplate", "CreateTemplate",   "DeleteTemplate",    "ConvertInfo",    "ConvertStart",
      "ConvertStatus", "ConvertCancel",  "FirmwareUpdate",   "SetDebugMode"};
  return names[value.index()];
}

std::string_view ChatCommand::variant_name() const {
  static constexpr std::array<std::string_view, 9> names = {
      "SwitchEnvironment",  "Ask",   "ReportIssue", "NewConversation", "SelectConversation",
      "DeleteConversation", "Login", "Logout",      "Refresh"};
  return names[value.index()];
}

}  // namespace plexa::state
