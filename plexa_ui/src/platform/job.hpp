#pragma once
// One piece of work on a named thread whose result the GUI thread picks up in a later frame. The
// thread asks for a repaint when it is done, so that frame comes at once.
#include "logging/log.hpp"
#include "platform/repaint.hpp"
#include "platform/thread.hpp"

#include <exception>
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
  // The work's value, or why it failed (what the work threw).
  using Outcome = std::expected<T, std::string>;

  // Runs `work` on a thread called `name`. The error is the system's reason when no thread started.
  // A result not yet taken is dropped. Work that throws ends the job with its reason, logged once.
  std::expected<void, std::string> start(std::string name, std::function<T()> work,
                                         std::optional<RepaintHandle> repaint) {
    auto slot = std::make_shared<Slot>();
    auto started = spawn_named(name, [slot, name, work = std::move(work), repaint = std::move(repaint)] {
      Outcome outcome = run(name, work);
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(outcome);
      }
      if (repaint) repaint->request_repaint();
    });
    if (!started) return started;
    slot_ = std::move(slot);
    return {};
  }

  // Started (or finished) and its result not taken yet.
  bool running() const { return slot_ != nullptr; }

  // The outcome once the work is done; each is given out once.
  std::optional<Outcome> take() {
    if (!slot_) return std::nullopt;
    std::optional<Outcome> out;
    {
      std::lock_guard lock(slot_->mutex);
      out = std::exchange(slot_->result, std::nullopt);
    }
    if (out) slot_.reset();
    return out;
  }

  // Hands in an outcome as the thread would (tests drive the GUI side with it).
  void finish(Outcome outcome) {
    auto slot = std::make_shared<Slot>();
    slot->result = std::move(outcome);
    slot_ = std::move(slot);
  }

 private:
  // Shared with the thread, so the thread may outlive the Job.
  struct Slot {
    std::mutex mutex;
    std::optional<Outcome> result;
  };

  static Outcome run(const std::string& name, const std::function<T()>& work) {
    std::string reason;
    try {
      return work();
    } catch (const std::exception& e) { reason = e.what(); } catch (...) {
      reason = "unknown error";
    }
    logging::error("plexa_ui::platform::job", "{} failed: {}", name, reason);
    return std::unexpected(std::move(reason));
  }

  std::shared_ptr<Slot> slot_;
};

}  // namespace plexa::platform
