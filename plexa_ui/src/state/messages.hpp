#pragma once
// The two messages that travel from the views to the background threads.
#include "state/chat.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace plexa::state {

// A user command for the backend link. Variant numbers are the positions in `Value`.
struct UiCommand {
  struct ConnectDevice {
    std::string template_name;
    std::string port;
    std::string device_type;
    ConnectMode mode = ConnectMode::Signal;
    bool digital_input = false;
  };
  struct LaunchPlugin {
    std::string title;
    std::optional<std::string> device_id;
  };
  struct DisconnectDevice {
    std::string port;
  };
  struct RefreshLslStreams {};
  struct StartRecording {
    std::string dir;
    std::string session;
    std::string subject;
    std::string task;
    std::string run;
  };
  struct StopRecording {};
  struct AddMarker {
    std::string text;
  };
  struct UpdateTemplate {
    std::string template_name;
    nlohmann::json template_;  // `template` is a C++ keyword
  };
  struct CreateTemplate {
    nlohmann::json template_;
  };
  struct DeleteTemplate {
    std::string template_name;
    std::optional<std::string> device_type;
  };
  struct ConvertInfo {};
  struct ConvertStart {
    std::string input_dir;
    std::string output_dir;
    std::string pattern;
    bool include_db = false;
    bool include_bdf = false;
    std::vector<std::string> selected_files;
    std::string to_format;
    bool synchronize_start_time = false;
    std::string bids_task;
    std::optional<std::uint32_t> bids_line_freq;  // hertz
  };
  struct ConvertStatus {};
  struct ConvertCancel {};
  struct FirmwareUpdate {
    std::string port;
    std::string key;
  };
  struct SetDebugMode {
    bool enabled = false;
  };

  using Value = std::variant<ConnectDevice, LaunchPlugin, DisconnectDevice, RefreshLslStreams, StartRecording,
                             StopRecording, AddMarker, UpdateTemplate, CreateTemplate, DeleteTemplate, ConvertInfo,
                             ConvertStart, ConvertStatus, ConvertCancel, FirmwareUpdate, SetDebugMode>;
  Value value;
  // When it was pressed: it belongs to the link session up then, and no later session sends it.
  Instant pressed = Clock::now();

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, UiCommand>) UiCommand(T v)
      : value(std::move(v)) {}  // NOLINT: implicit from any variant
  std::size_t index() const { return value.index(); }
  // The variant's name ("ConnectDevice", …).
  std::string_view variant_name() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

inline constexpr std::size_t kUiCommandVariants = std::variant_size_v<UiCommand::Value>;
static_assert(kUiCommandVariants == 16);

// A command for the chat worker; the variant number is its one-byte tag.
struct ChatCommand {
  struct SwitchEnvironment {
    chat::ChatEnvironment environment = chat::ChatEnvironment::Production;
  };
  struct Ask {
    std::string prompt;
    std::vector<chat::ChatFileAttachment> attachments;
  };
  struct ReportIssue {
    std::string description;
    std::vector<chat::ChatFileAttachment> attachments;
  };
  struct NewConversation {};
  struct SelectConversation {
    std::string session_id;
  };
  struct DeleteConversation {
    std::string session_id;
  };
  struct Login {
    std::string email;
    std::string password;
  };
  struct Logout {};
  struct Refresh {};

  using Value = std::variant<SwitchEnvironment, Ask, ReportIssue, NewConversation, SelectConversation,
                             DeleteConversation, Login, Logout, Refresh>;
  Value value;

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, ChatCommand>) ChatCommand(T v)
      : value(std::move(v)) {}  // NOLINT: implicit from any variant
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  std::string_view variant_name() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

static_assert(std::variant_size_v<ChatCommand::Value> == 9);

}  // namespace plexa::state
