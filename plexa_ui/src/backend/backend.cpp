/*
 * Starts the worker threads and passes them the interface's commands. Each of the two channels has
 * its sender kept in the handle and its receiver given to one thread, and results and errors come
 * back through the shared state. Sending does not wait for a command to be carried out: a true
 * result only means that it was queued.
 */
#include "backend/backend.hpp"

#include "backend/blog_fetch/fetch.hpp"
#include "backend/chat_client/worker.hpp"
#include "logging/log.hpp"
#include "platform/thread.hpp"

#include "backend/zmq_client/supervisor.hpp"

#include <cstdlib>

namespace plexa::backend {

Backend Backend::create() {
  Backend b;
  b.state = state::make_state();

  auto [ui_tx, ui_rx] = state::channel<state::UiCommand>();
  b.ui_tx = std::move(ui_tx);
  {
    // The shared pointer lets the closure be copied without copying the receiver; the thread moves
    // the receiver out once, when it starts.
    auto rx = std::make_shared<state::Receiver<state::UiCommand>>(std::move(ui_rx));
    auto started = platform::spawn_named("cv.zmq", [shared = b.state, rx, edits = b.template_edits] {
      zmq_client::run_supervisor(shared, std::move(*rx), edits);
    });
    if (!started) {
      logging::error("plexa_ui::backend", "ZMQ supervisor thread failed to spawn: {}", started.error());
      // The process ends on the next line, so the message is flushed first.
      logging::flush();
      std::exit(2);
    }
  }

  blog_fetch::trigger(b.state);

  auto [chat_tx, chat_rx] = state::channel<state::ChatCommand>();
  b.chat_tx = std::move(chat_tx);
  {
    auto rx = std::make_shared<state::Receiver<state::ChatCommand>>(std::move(chat_rx));
    auto started =
        platform::spawn_named("cv.chat", [shared = b.state, rx] { chat_client::run_worker(shared, std::move(*rx)); });
    if (!started) {
      // The receiver dies with the failed closure, so every later chat send reports the worker missing.
      logging::error("plexa_ui::backend", "Chat worker thread failed to spawn: {}", started.error());
    }
  }
  return b;
}

bool Backend::send_ui_command(std::string_view action, state::UiCommand command) const {
  // Copied before the command is moved into the channel, because the error text below still needs
  // the name.
  std::string variant(command.variant_name());
  auto sent = ui_tx.send(std::move(command));
  if (sent) {
    // A successful send clears the error left by an earlier one.
    state::write_state(state)->ui_command_error.reset();
    return true;
  }
  std::string text = fmt::format("Failed to dispatch {} ({}).", action, variant);
  logging::error("plexa_ui::backend", "{}: {}", text, sent.error().to_string());
  state::write_state(state)->ui_command_error = std::move(text);
  return false;
}

void Backend::send_chat_command(state::ChatCommand command) const {
  if (chat_tx.send(std::move(command))) return;
  auto st = state::write_state(state);
  st->chat_state.error = "Chat worker is unavailable.";
  ++st->chat_state.revision;
}

void Backend::set_view_state(std::vector<std::string> lines) const {
  {
    // The inner block releases the read guard before the write guard is requested, so this thread
    // never holds both.
    auto st = state::read_state(state);
    if (st->view_state == lines) return;
  }
  state::write_state(state)->view_state = std::move(lines);
}

}  // namespace plexa::backend
