/*
 * Keeps a backend session running for as long as the program does. Each round runs one session,
 * clears the session state, fails the waiting commands and then waits, longer after each short
 * session in a row. The loop reaches clock, session and state only through hooks, which
 * run_supervisor binds to the real ones. Shutdown is checked before the first session, after each
 * one and during the wait.
 */
#include "backend/zmq_client/supervisor.hpp"

#include "backend/log.hpp"
#include "backend/zmq_client/session.hpp"
#include "backend/zmq_client/telemetry.hpp"

#include <exception>
#include <thread>

namespace plexa::backend::zmq_client {
namespace {
namespace L = log;
using namespace std::chrono_literals;

void exiting() { L::info(L::kSession, "ZMQ supervisor: shutdown flag observed, exiting"); }
}  // namespace

// Gives 2000 ms for n of 0 or 1, 3400 for 2, 5780 for 3 and about 28397 for 6. At 7 the product
// passes 30000 and is capped; the loop also stops there, so a huge n costs no more steps.
std::chrono::milliseconds backoff_delay(std::uint32_t n) {
  double p = 1.0;
  for (std::uint32_t i = 1; i < n && p < 16.0; ++i) p *= 1.7;
  double d = 2000.0 * p;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(d, 30000.0)));
}

void supervise(const SupervisorHooks& h) {
  if (h.shutdown()) return exiting();
  std::uint32_t n = 0;
  for (;;) {
    auto began = h.clock.now();
    try {
      h.run_session();
    } catch (const std::exception& e) {
      L::error(L::kSession, "ZMQ session panicked (caught): {}; supervisor will retry", e.what());
    } catch (...) {
      L::error(L::kSession, "ZMQ session panicked (caught): {}; supervisor will retry", "<non-string panic payload>");
    }
    // Reached after a thrown session too, so a failure cannot leave the state showing a live
    // connection.
    h.reset_state();
    h.refuse_waiting();
    if (h.shutdown()) return exiting();
    auto ended = h.clock.now();
    // Three short sessions give n = 3; one of 12 s then sets it back to 1 and the delay to 2000
    // ms. A clock that ran backwards counts as short.
    bool short_session = ended < began || ended - began < 10s;
    n = short_session ? (n == UINT32_MAX ? n : n + 1) : 1;
    auto delay = backoff_delay(n);
    L::warn(L::kSession, "ZMQ session ended — retrying in {} ms", delay.count());
    auto until = h.clock.now() + delay;
    for (;;) {
      if (h.shutdown()) return exiting();
      h.refuse_waiting();
      auto now = h.clock.now();
      if (now >= until) break;
      // Naps of at most 250 ms keep shutdown and command refusal prompt. The extra 1 ms makes up
      // for truncation: with 0.4 ms left the cast gives 0, and the loop would spin.
      h.clock.sleep(std::min<std::chrono::milliseconds>(
          250ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms));
    }
  }
}

void run_supervisor(state::StateHandle st, state::Receiver<state::UiCommand> commands,
                    std::shared_ptr<commands::TemplateEdits> edits) {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  L::info(L::kSession, "ZMQ supervisor started; libzmq {}.{}.{}", major, minor, patch);
  telemetry::trigger_cvinfo_probe(st, "startup", std::nullopt);
  auto ctx = std::make_shared<zmq::context_t>();
  SupervisorHooks h;
  h.clock.now = [] { return std::chrono::steady_clock::now(); };
  h.clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  session::SessionConfig cfg;
  cfg.edits = edits.get();
  // The hooks capture locals by reference, which holds because supervise runs on this thread and
  // returns before they go out of scope. The context is shared by all sessions.
  h.run_session = [&] { session::run_session(ctx, st, commands, cfg); };
  h.reset_state = [&] {
    auto g = state::write_state(st);
    session::reset_session_state(*g, state::Clock::now());
  };
  h.shutdown = [] { return state::shutdown_requested(); };
  h.refuse_waiting = [&] { session::refuse_waiting(st, commands, edits.get()); };
  supervise(h);
}

}  // namespace plexa::backend::zmq_client
