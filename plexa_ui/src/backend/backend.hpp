#pragma once
// The handle every view holds: the shared state and the senders of the two command channels.
#include "backend/zmq_client/commands.hpp"
#include "state/state.hpp"

#include <memory>

#include <string>
#include <string_view>
#include <vector>

namespace plexa::backend {

class Backend {
 public:
  state::StateHandle state;
  state::Sender<state::UiCommand> ui_tx;
  state::Sender<state::ChatCommand> chat_tx;
  // Template edits the backend has not answered yet: the editor records them, the link sends them.
  std::shared_ptr<zmq_client::commands::TemplateEdits> template_edits =
      std::make_shared<zmq_client::commands::TemplateEdits>();

  // Creates the shared state, both channels and the threads cv.zmq, cv.blog.fetch and cv.chat.
  // Exits the process with status 2 when cv.zmq cannot be started.
  static Backend create();

  // Queues a user command. On failure stores "Failed to dispatch {action} ({variant})." in
  // ui_command_error and returns false.
  bool send_ui_command(std::string_view action, state::UiCommand command) const;
  // Queues a chat command; a missing chat worker shows "Chat worker is unavailable.".
  void send_chat_command(state::ChatCommand command) const;
  // Publishes the shown view's status lines; takes the write lock only when they changed.
  void set_view_state(std::vector<std::string> lines) const;
};

}  // namespace plexa::backend
