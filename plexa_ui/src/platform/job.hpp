#pragma once
// One piece of work on a named thread whose result the GUI thread picks up in a later frame. The
// thread asks for a repaint when it is done, so that frame comes at once.
#include "platform/repaint.hpp"
#include "platform/thread.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace plexa::platform {

template <class T>
class Job {
 public:
  // Runs `work` on a thread called `name`. The error is the system's reason when no thread started.
  // A result not yet taken is dropped.
  std::expected<void, std::string> start(std::string name, std::function<T()> work,
                                         std::optional<RepaintHandle> repaint) {
    auto slot = std::make_shared<Slot>();
    auto started = spawn_named(std::move(name), [slot, work = std::move(work), repaint = std::move(repaint)] {
      T value = work();
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(value);
      }
      if (repaint) repaint->request_repaint();
    });
    if (!started) return started;
    slot_ = std::move(slot);
    return {};
  }

  // Started (or finished) and its result not taken yet.
  bool running() const { return slot_ != nullptr; }

  // The result once the work is done; each result is given out once.
  std::optional<T> take() {
    if (!slot_) return std::nullopt;
    std::optional<T> out;
    {
      std::lock_guard lock(slot_->mutex);
      out = std::exchange(slot_->result, std::nullopt);
    }
    if (out) slot_.reset();
    return out;
  }

  // Hands in a result as the thread would (tests drive the GUI side with it).
  void finish(T value) {
    auto slot = std::make_shared<Slot>();
    slot->result = std::move(value);
    slot_ = std::move(slot);
  }

 private:
  // Shared with the thread, so the thread may outlive the Job.
  struct Slot {
    std::mutex mutex;
    std::optional<T> result;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace plexa::platform
