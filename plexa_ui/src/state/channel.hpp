#pragma once
// Unbounded multi-producer, single-consumer channel. A send never waits; it fails (and hands the
// value back) once the receiving end is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace plexa::state {

template <class T>
struct SendError {
  T value;
  static constexpr std::string_view to_string() { return "sending on a disconnected channel"; }
};

enum class RecvError { Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  bool receiver_alive = true;
  std::size_t senders = 0;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  std::expected<void, SendError<T>> send(T value) const {
    if (!core_) return refused(std::move(value));
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return refused(std::move(value));
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return {};
  }
  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  // Out of line: inlined into a caller, the value's move into the error lets GCC 12 at -O2 warn that
  // the strings of a variant command may be used uninitialized (-Wmaybe-uninitialized, a false
  // positive), and the refusal is the rare path anyway.
  [[gnu::noinline, gnu::cold]] static std::expected<void, SendError<T>> refused(T&& value) {
    return std::unexpected(SendError<T>{std::move(value)});
  }
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->ready.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Takes the next value without waiting; Timeout when the queue is empty.
  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(core_->mutex);
    return pop_locked();
  }
  // Waits up to `timeout` for a value.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }
  // Waits until a value arrives or every sender is gone.
  std::expected<T, RecvError> recv() {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }
  bool valid() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::expected<T, RecvError> pop_locked() {
    if (!core_->queue.empty()) {
      T v = std::move(core_->queue.front());
      core_->queue.pop_front();
      return v;
    }
    return std::unexpected(core_->senders == 0 ? RecvError::Disconnected : RecvError::Timeout);
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace plexa::state
