#pragma once
// The session's one REQ socket, behind a small interface so the request helpers can be exercised
// without a peer.
#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plexa::backend::zmq_client {

struct Timeouts {
  int normal_ms = 6000;   // every probe
  int raised_ms = 12000;  // user commands, runtime context, conversion status, scan
};

// Why the last exchange gave no reply.
enum class ExchangeFailure : std::uint8_t {
  None,
  TimedOut,
  Refused,         // the reply passed the size limit (or was no valid message): the link dropped it
  ConnectionLost,  // the backend closed the connection before it replied
  NotUtf8,
  SendFailed,
  LinkDown,  // the connection dropped since the last exchange and is not back: nothing was sent
};

// "timed out after N ms", "reply refused: …", "reply is not valid UTF-8", …
std::string describe(ExchangeFailure failure, int timeout_ms);

class Link {
 public:
  virtual ~Link() = default;
  // One request frame out, one reply frame back under the current time-outs; none on any failure.
  virtual std::optional<std::string> exchange(const std::string& request) = 0;
  virtual void set_timeouts(int ms) = 0;
  virtual const Timeouts& timeouts() const = 0;
  virtual ExchangeFailure last_failure() const { return ExchangeFailure::TimedOut; }
};

class ZmqLink final : public Link {
 public:
  // Creates the socket and applies the settings in order; throws zmq::error_t on failure.
  ZmqLink(std::shared_ptr<zmq::context_t> ctx, Timeouts t = {});
  ~ZmqLink() override;
  void connect(const std::string& endpoint) {
    sock_.connect(endpoint);
    endpoint_ = endpoint;
  }
  std::optional<std::string> exchange(const std::string& request) override;
  void set_timeouts(int ms) override;
  const Timeouts& timeouts() const override { return t_; }
  ExchangeFailure last_failure() const override { return failure_; }
  void close();

 private:
  std::optional<std::string> receive();
  // Reads every pending event of the socket's monitor into dropped_at_ and peer_gone_.
  void drain_events();
  // Whether the connection dropped since the last exchange and has not come back (after a short wait).
  bool down_since_last_exchange();

  std::shared_ptr<zmq::context_t> ctx_;
  zmq::socket_t sock_;
  zmq::socket_t monitor_;
  Timeouts t_;
  int current_ms_;
  ExchangeFailure failure_ = ExchangeFailure::None;
  ExchangeFailure logged_ = ExchangeFailure::None;
  std::string endpoint_;
  std::optional<std::chrono::steady_clock::time_point> dropped_at_;
  bool peer_gone_ = false;
  bool reconnected_ = false;
};

}  // namespace plexa::backend::zmq_client
