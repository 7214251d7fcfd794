#pragma once
// A chat worker on its own thread with its own shutdown flag and configuration directory.
#include "backend/chat_client/worker.hpp"
#include "chat_env.hpp"

#include <atomic>
#include <thread>

namespace plexa::chat_test {

class RunningWorker {
 public:
  explicit RunningWorker(backend::chat_client::worker::Options options = {}, const std::string& tag = "worker") {
    config_dir = fresh_dir(tag) / "cvplexa";
    options.config_dir = config_dir;
    options.shutdown = &stop;
    options.receive_wait = std::chrono::milliseconds(50);
    options.after_command = [this] { ++done; };
    options.session.tick = std::chrono::milliseconds(100);
    if (!options.session.shutdown) options.session.shutdown = &stop;
    auto [t, r] = state::channel<state::ChatCommand>();
    tx = std::move(t);
    thread = std::thread([this, r = std::move(r), options]() mutable {
      backend::chat_client::worker::run(st, std::move(r), options);
      exited = true;
    });
    wait([](const backend::chat_client::ChatState& c) { return c.revision > 0; });
  }
  ~RunningWorker() {
    stop = true;
    tx = {};
    if (thread.joinable()) thread.join();
  }
  backend::chat_client::ChatState chat() const { return state::read_state(st)->chat_state; }
  void send(state::ChatCommand c) { (void)tx.send(std::move(c)); }
  // Waits (bounded, generous) until the published chat state satisfies `pred`.
  bool wait(const std::function<bool(const backend::chat_client::ChatState&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_for([&] { return pred(chat()); }, limit);
  }
  // Sends the command and waits until the worker has run it.
  void run(state::ChatCommand c) {
    std::uint64_t target = done.load() + 1;
    send(std::move(c));
    wait_for([&] { return done.load() >= target; }, std::chrono::seconds(120));
  }

  state::StateHandle st = state::make_state();
  std::filesystem::path config_dir;
  std::atomic<bool> stop{false};
  std::atomic<bool> exited{false};
  std::atomic<std::uint64_t> done{0};
  state::Sender<state::ChatCommand> tx;
  std::thread thread;
};

}  // namespace plexa::chat_test
