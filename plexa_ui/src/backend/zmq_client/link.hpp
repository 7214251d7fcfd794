#pragma once
// The session's one REQ socket, behind a small interface so the request helpers can be exercised
// without a peer.
#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plexa::backend::zmq_client {

struct Timeouts {
  int normal_ms = 6000;   // every probe
  int raised_ms = 12000;  // user commands, runtime context, conversion status, scan
};

class Link {
 public:
  virtual ~Link() = default;
  // One request frame out, one reply frame back under the current time-outs; none on any failure.
  virtual std::optional<std::string> exchange(const std::string& request) = 0;
  virtual void set_timeouts(int ms) = 0;
  virtual const Timeouts& timeouts() const = 0;
};

class ZmqLink final : public Link {
 public:
  // Creates the socket and applies the settings in order; throws zmq::error_t on failure.
  ZmqLink(std::shared_ptr<zmq::context_t> ctx, Timeouts t = {});
  void connect(const std::string& endpoint) { sock_.connect(endpoint); }
  std::optional<std::string> exchange(const std::string& request) override;
  void set_timeouts(int ms) override;
  const Timeouts& timeouts() const override { return t_; }
  void close() { sock_.close(); }

 private:
  std::shared_ptr<zmq::context_t> ctx_;
  zmq::socket_t sock_;
  Timeouts t_;
};

}  // namespace plexa::backend::zmq_client
