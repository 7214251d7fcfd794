#include "backend/zmq_client/link.hpp"

#include "backend/zmq_client/wire.hpp"

namespace plexa::backend::zmq_client {

ZmqLink::ZmqLink(std::shared_ptr<zmq::context_t> ctx, Timeouts t)
    : ctx_(std::move(ctx)), sock_(*ctx_, zmq::socket_type::req), t_(t) {
  sock_.set(zmq::sockopt::rcvtimeo, t_.normal_ms);
  sock_.set(zmq::sockopt::sndtimeo, t_.normal_ms);
  sock_.set(zmq::sockopt::linger, 0);
  sock_.set(zmq::sockopt::req_relaxed, 1);
  sock_.set(zmq::sockopt::req_correlate, 1);
}

std::optional<std::string> ZmqLink::exchange(const std::string& request) {
  try {
    auto sent = sock_.send(zmq::buffer(request), zmq::send_flags::none);
    if (!sent) return std::nullopt;
    zmq::message_t reply;
    auto got = sock_.recv(reply, zmq::recv_flags::none);
    if (!got) return std::nullopt;
    // Only the first frame counts; drain the rest so the next exchange starts clean.
    std::string text = reply.to_string();
    while (reply.more()) {
      zmq::message_t extra;
      if (!sock_.recv(extra, zmq::recv_flags::none)) break;
      reply = std::move(extra);
    }
    if (!wire::valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const zmq::error_t&) { return std::nullopt; }
}

void ZmqLink::set_timeouts(int ms) {
  try {
    sock_.set(zmq::sockopt::rcvtimeo, ms);
  } catch (const zmq::error_t&) {}
  try {
    sock_.set(zmq::sockopt::sndtimeo, ms);
  } catch (const zmq::error_t&) {}
}

}  // namespace plexa::backend::zmq_client
