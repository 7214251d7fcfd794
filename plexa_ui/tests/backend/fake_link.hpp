/*
 * Lets tests drive client code without a backend: exchange() logs each request, asks the
 * replaceable answer function for the reply, and sets what last_failure() reports.
 */
#pragma once
// A Link that answers from a script and records what was sent.
#include "backend/zmq_client/link.hpp"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct FakeLink : plexa::backend::zmq_client::Link {
  std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string&) {
    return std::optional<std::string>(R"({"command":"ok","data":{}})");
  };
  std::vector<std::string> sent;
  // Runs parallel to sent, so a test can see a temporary time-out, such as 12000, even after
  // current is back at 6000.
  std::vector<int> timeouts_at_send;
  plexa::backend::zmq_client::Timeouts t;
  int current = 6000;

  plexa::backend::zmq_client::ExchangeFailure failure = plexa::backend::zmq_client::ExchangeFailure::None;

  // A missing reply is a time-out, as on the real link.
  std::optional<std::string> exchange(const std::string& r) override {
    // Logged before answer runs, so a callback that inspects sent already finds its own request
    // last.
    sent.push_back(r);
    timeouts_at_send.push_back(current);
    auto reply = answer(r);
    failure = reply ? plexa::backend::zmq_client::ExchangeFailure::None
                    : plexa::backend::zmq_client::ExchangeFailure::TimedOut;
    return reply;
  }
  plexa::backend::zmq_client::ExchangeFailure last_failure() const override { return failure; }
  void set_timeouts(int ms) override { current = ms; }
  const plexa::backend::zmq_client::Timeouts& timeouts() const override { return t; }
};
