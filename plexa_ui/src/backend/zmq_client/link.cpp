#include "backend/zmq_client/link.hpp"

#include "backend/log.hpp"
#include "backend/zmq_client/wire.hpp"
#include "util/json_limits.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace plexa::backend::zmq_client {
namespace {

// Ten times the reconnect interval (100 ms): a peer that closed the connection shows a retry by then.
constexpr std::chrono::milliseconds kRetrySeen{1000};

std::string monitor_address() {
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("inproc://plexa-link-monitor-{}", next.fetch_add(1));
}

}  // namespace

std::string describe(ExchangeFailure failure, int timeout_ms) {
  switch (failure) {
    case ExchangeFailure::Refused:
      return fmt::format("reply refused: larger than {} bytes or not a valid message (the link dropped it)",
                         util::kMaxReplyBytes);
    case ExchangeFailure::NotUtf8: return "reply is not valid UTF-8";
    case ExchangeFailure::ConnectionLost: return "failed: the backend closed the connection before replying";
    case ExchangeFailure::SendFailed: return fmt::format("request not sent within {} ms", timeout_ms);
    case ExchangeFailure::LinkDown: return "request not sent: the connection to the backend is down";
    case ExchangeFailure::None:
    case ExchangeFailure::TimedOut: break;
  }
  return fmt::format("timed out after {} ms", timeout_ms);
}

ZmqLink::ZmqLink(std::shared_ptr<zmq::context_t> ctx, Timeouts t)
    : ctx_(std::move(ctx)), sock_(*ctx_, zmq::socket_type::req), t_(t), current_ms_(t.normal_ms) {
  sock_.set(zmq::sockopt::rcvtimeo, t_.normal_ms);
  sock_.set(zmq::sockopt::sndtimeo, t_.normal_ms);
  sock_.set(zmq::sockopt::linger, 0);
  sock_.set(zmq::sockopt::req_relaxed, 1);
  sock_.set(zmq::sockopt::req_correlate, 1);
  // The same cap as every other peer's replies: a larger frame drops the connection after its
  // header, before any of it is held.
  sock_.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(util::kMaxReplyBytes));
  sock_.set(zmq::sockopt::reconnect_ivl, 100);
  // That drop shows only as a disconnect that no reconnect attempt follows.
  const std::string addr = monitor_address();
  constexpr int kEvents = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_DELAYED |
                          ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_CLOSED;
  if (zmq_socket_monitor(sock_.handle(), addr.c_str(), kEvents) != 0) throw zmq::error_t();
  monitor_ = zmq::socket_t(*ctx_, zmq::socket_type::pair);
  monitor_.set(zmq::sockopt::linger, 0);
  monitor_.connect(addr);
}

ZmqLink::~ZmqLink() { close(); }

void ZmqLink::close() {
  // The monitor stops before its reader goes: libzmq sends each event blocking, with the socket's lock
  // held, so an event sent to a closed or full reader would hang this close. Reading what is queued
  // first keeps it from being full (a long wait without exchanges piles up retry events).
  if (sock_.handle()) {
    if (monitor_.handle()) drain_events();
    zmq_socket_monitor(sock_.handle(), nullptr, 0);
  }
  if (monitor_.handle()) monitor_.close();
  if (sock_.handle()) sock_.close();
}

void ZmqLink::drain_events() {
  for (;;) {
    zmq::message_t head;
    if (!monitor_.recv(head, zmq::recv_flags::dontwait)) return;
    std::uint16_t id = 0;
    if (head.size() >= sizeof id) std::memcpy(&id, head.data(), sizeof id);
    while (head.more()) {
      zmq::message_t rest;
      if (!monitor_.recv(rest, zmq::recv_flags::dontwait)) break;
      head = std::move(rest);
    }
    if (id == ZMQ_EVENT_DISCONNECTED) {
      if (!dropped_at_) dropped_at_ = std::chrono::steady_clock::now();
      reconnected_ = false;
    } else if (dropped_at_) {
      peer_gone_ = true;
      if (id == ZMQ_EVENT_CONNECTED) reconnected_ = true;
    }
  }
}

bool ZmqLink::down_since_last_exchange() {
  using Clock = std::chrono::steady_clock;
  drain_events();
  if (!dropped_at_ || reconnected_) return false;
  // A backend that restarts is back within the reconnect interval; wait that long for it.
  const auto until = std::max(Clock::now(), *dropped_at_ + kRetrySeen);
  while (!reconnected_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    zmq::pollitem_t items[] = {{monitor_.handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, 1, left);
    drain_events();
  }
  if (reconnected_) return false;
  if (!peer_gone_ && !endpoint_.empty()) {
    // No retry followed the drop: the link itself dropped a late reply past the size limit, and that
    // connection is never retried. Connect again.
    try {
      sock_.disconnect(endpoint_);
    } catch (const zmq::error_t&) {}
    sock_.connect(endpoint_);
    return false;
  }
  return true;
}

std::optional<std::string> ZmqLink::receive() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(current_ms_);
  for (;;) {
    // A connection the peer closed is retried within the reconnect interval; one the link itself
    // dropped for a frame past the size limit never is.
    auto until = deadline;
    if (dropped_at_) until = std::min(until, *dropped_at_ + kRetrySeen);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      if (!dropped_at_) {
        failure_ = ExchangeFailure::TimedOut;
        return std::nullopt;
      }
      failure_ = ExchangeFailure::Refused;
      // That endpoint is given up for good; connect again for the next exchange.
      if (!endpoint_.empty()) {
        try {
          sock_.disconnect(endpoint_);
        } catch (const zmq::error_t&) {}
        sock_.connect(endpoint_);
      }
      return std::nullopt;
    }
    zmq::pollitem_t items[] = {{sock_.handle(), 0, ZMQ_POLLIN, 0}, {monitor_.handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, 2, left);
    if (items[0].revents & ZMQ_POLLIN) {
      zmq::message_t reply;
      if (!sock_.recv(reply, zmq::recv_flags::dontwait)) continue;
      // Only the first frame counts; drain the rest so the next exchange starts clean.
      std::string text = reply.to_string();
      while (reply.more()) {
        zmq::message_t extra;
        if (!sock_.recv(extra, zmq::recv_flags::none)) break;
        reply = std::move(extra);
      }
      if (!wire::valid_utf8(text)) {
        failure_ = ExchangeFailure::NotUtf8;
        return std::nullopt;
      }
      return text;
    }
    if (items[1].revents & ZMQ_POLLIN) {
      drain_events();
      // A peer that answers and then closes: its reply came before the drop, though the monitor
      // may tell of the drop first.
      zmq::pollitem_t reply_ready[] = {{sock_.handle(), 0, ZMQ_POLLIN, 0}};
      if (peer_gone_ && zmq::poll(reply_ready, 1, std::chrono::milliseconds(0)) > 0) continue;
      if (peer_gone_) {
        failure_ = ExchangeFailure::ConnectionLost;
        return std::nullopt;
      }
    }
  }
}

std::optional<std::string> ZmqLink::exchange(const std::string& request) {
  failure_ = ExchangeFailure::None;
  std::optional<std::string> out;
  try {
    // A drop since the last exchange that is not mended yet: the request would wait in the socket and
    // reach a backend that comes back long after this exchange gave up, so it is not sent.
    // Kept until the connection is back, so no later exchange sends into it either.
    const bool down = down_since_last_exchange();
    if (!down) {
      dropped_at_.reset();
      peer_gone_ = false;
      reconnected_ = false;
    }
    if (down)
      failure_ = ExchangeFailure::LinkDown;
    else if (!sock_.send(zmq::buffer(request), zmq::send_flags::none))
      failure_ = ExchangeFailure::SendFailed;
    else
      out = receive();
  } catch (const zmq::error_t&) { failure_ = ExchangeFailure::TimedOut; }
  // One record per kind of failure in a row, however often the peer repeats it.
  if (failure_ != logged_ && (failure_ == ExchangeFailure::Refused || failure_ == ExchangeFailure::NotUtf8))
    log::warn(log::kIo, "backend {}", describe(failure_, current_ms_));
  logged_ = failure_;
  return out;
}

void ZmqLink::set_timeouts(int ms) {
  current_ms_ = ms;
  try {
    sock_.set(zmq::sockopt::rcvtimeo, ms);
  } catch (const zmq::error_t&) {}
  try {
    sock_.set(zmq::sockopt::sndtimeo, ms);
  } catch (const zmq::error_t&) {}
}

}  // namespace plexa::backend::zmq_client
