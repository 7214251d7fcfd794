/*
 * Carries one prompt over a WebSocket connection of its own and returns the final reply or a typed
 * error. submit_prompt parses the URL, connects, performs the TLS and WebSocket handshakes and
 * hands the stream to Exchange, which sends and receives the messages in their fixed order. The
 * calling thread drives all of it: operations are started asynchronously and pump runs the io
 * context in short slices, so that the shutdown flag is noticed during any wait. Completion
 * handlers write into locals or members by reference, which is why pending operations are
 * finished, or the context no longer run, before those go away.
 */
#include "backend/chat_client/ws.hpp"

#include "state/shutdown.hpp"
#include "util/json_limits.hpp"
#include "util/env.hpp"
#include "util/json_field.hpp"
#include "util/text.hpp"
#include "util/json_limits.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <variant>

namespace plexa::backend::chat_client::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

// Upper bound of one read, so the size check in read_json runs at least once per 64 KiB received.
constexpr std::size_t kReadPiece = 64 * 1024;

PromptError other(std::string text) { return {ServerErrorKind::Other, std::move(text)}; }

struct ParsedUrl {
  bool tls = true;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;
};

std::expected<ParsedUrl, PromptError> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected(other("bad WS url: out of memory"));
  // Frees the handle on each of the early returns below.
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  // The flag makes libcurl accept schemes it has no support for, since ws and wss depend on how it
  // was built. The scheme is therefore checked below.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return std::unexpected(other("bad WS url: no host"));
  if (rc != CURLUE_OK) return std::unexpected(other(std::string("bad WS url: ") + curl_url_strerror(rc)));
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  ParsedUrl out;
  std::string scheme = part(CURLUPART_SCHEME).value_or("");
  if (scheme == "ws")
    out.tls = false;
  else if (scheme != "wss")
    return std::unexpected(other("bad WS url: URL scheme not supported"));
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(other("bad WS url: no host"));
  out.host = *host;
  // libcurl keeps the brackets of an IPv6 literal, but the resolver and the certificate check need
  // the bare address. ws_handshake puts them back for the Host header.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = part(CURLUPART_PORT).value_or(out.tls ? "443" : "80");
  out.target = part(CURLUPART_PATH).value_or("/");
  if (out.target.empty()) out.target = "/";
  if (auto q = part(CURLUPART_QUERY)) out.target += "?" + *q;
  // Plain ws would carry the token and the prompt unencrypted, so it is accepted only when the
  // host is this computer.
  if (!out.tls && !protocol::is_loopback_host(out.host))
    return std::unexpected(other("bad WS url: plain ws is allowed only to this computer"));
  return out;
}

enum class Wait { Done, Shutdown, Deadline };

// Runs the io context until `done`, looking at the shutdown flag every tick. On shutdown the
// socket is closed and the pending operations drained; at the deadline the operation stays pending.
template <class Lowest>
Wait pump(asio::io_context& ioc, const bool& done, const PromptConfig& cfg, Lowest& lowest,
          std::optional<Steady::time_point> deadline = std::nullopt) {
  const std::atomic<bool>& flag = cfg.shutdown ? *cfg.shutdown : state::SHUTDOWN;
  while (!done) {
    // An io context that has run out of work is stopped, and run_one_for then returns at once.
    // Without the restart, a later operation would never complete and this loop would spin.
    if (ioc.stopped()) ioc.restart();
    auto slice = std::chrono::duration_cast<Steady::duration>(cfg.tick);
    // The slice shrinks to the time left: with a tick of 200 ms and 50 ms to go it is 50 ms. A
    // deadline already past gives zero, not a negative wait.
    if (deadline) slice = std::max(Steady::duration::zero(), std::min(slice, *deadline - Steady::now()));
    ioc.run_one_for(slice);
    if (done) break;
    if (flag.load(std::memory_order_acquire)) {
      lowest.close();
      // The handler still refers to the caller's `done` and result, so it has to run before this
      // returns. Closing makes the operation end with an error.
      while (!done) {
        if (ioc.stopped()) ioc.restart();
        ioc.run_one_for(std::chrono::milliseconds(100));
      }
      return Wait::Shutdown;
    }
    // Reports the deadline without cancelling, so a caller that passes one must keep the handler's
    // targets alive. read_json does so by using members.
    if (deadline && Steady::now() >= *deadline) return Wait::Deadline;
  }
  return Wait::Done;
}

// One conversation over a stream that is already connected. Stream, io context and config are held
// by reference and must outlive it. A read may still be pending when run returns; the caller must
// not run the io context after that, because the handler points into this object.
template <class WsStream>
class Exchange {
 public:
  Exchange(asio::io_context& ioc, WsStream& ws, const PromptConfig& cfg) : ioc_(ioc), ws_(ws), cfg_(cfg) {}

  // nothing = the deadline passed; Json = a text message; error otherwise. A read still pending at
  // the deadline carries over to the next call, so the connection survives a short wait.
  std::expected<std::optional<Json>, PromptError> read_json(Steady::time_point deadline) {
    for (;;) {
      // Skipped when an earlier call left its read pending: a second read on the same stream at
      // the same time is not allowed.
      if (!reading_) {
        reading_ = true;
        read_done_ = false;
        // The buffer is emptied only between messages. Within one, the pieces must add up until
        // the message is complete.
        if (message_done_) read_buf_.clear();
        message_done_ = false;
        // Piece by piece, so a message is refused by the size its frame header announces rather
        // than after it has been read (the stream's own limit would first wait for a closing
        // handshake the sender may never finish).
        ws_.read_message_max(0);
        ws_.async_read_some(read_buf_, kReadPiece, [this](error_code e, std::size_t) {
          read_ec_ = e;
          read_done_ = true;
        });
      }
      Wait w = pump(ioc_, read_done_, cfg_, beast::get_lowest_layer(ws_), deadline);
      if (w == Wait::Shutdown) return std::unexpected(other("shutting down"));
      // reading_ stays true here, which is what makes the next call wait for the same read.
      if (w == Wait::Deadline) return std::optional<Json>();
      reading_ = false;
      error_code ec = read_ec_;
      if (ec == websocket::error::closed) return std::unexpected(other("server closed the connection"));
      if (ec) return std::unexpected(other("read failed: " + ec.message()));
      // Size of the message as far as it is known: with 65,536 bytes buffered and 1,000,000 still
      // to come in the frame, 1,065,536 is compared with the limit.
      std::uint64_t known = read_buf_.size();
      // What the current frame still announces (1 between frames, which says nothing).
      if (!ws_.is_message_done())
        if (std::size_t rest = ws_.read_size_hint(1); rest > 1) known += rest;
      if (known > util::kMaxReplyBytes) {
        // The socket is shut down directly and no closing handshake is tried, so the rest of the
        // message need not be read.
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        return std::unexpected(other(util::reply_too_large(static_cast<std::size_t>(known))));
      }
      if (!ws_.is_message_done()) continue;
      message_done_ = true;
      // A binary message is dropped whole. message_done_ is already set, so the next read clears
      // it from the buffer. The deadline is not extended.
      if (!ws_.got_text()) continue;
      std::string text = beast::buffers_to_string(read_buf_.data());
      auto parsed = util::parse_json(text);
      if (!parsed) return std::unexpected(other("invalid JSON from server: " + parsed.error()));
      return std::optional<Json>(std::move(*parsed));
    }
  }

  // Sends one text message, limited by the stream's own timer and not by a deadline for pump. On
  // time-out the timer ends the write and its handler runs before this returns; leaving earlier
  // would let the handler write to `done` and `ec` after they are gone.
  std::expected<void, PromptError> send_bounded(const std::string& text, Steady::time_point deadline,
                                                const std::string& label) {
    bool done = false;
    error_code ec;
    ws_.text(true);
    beast::get_lowest_layer(ws_).expires_at(deadline);
    ws_.async_write(asio::buffer(text), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    Wait w = pump(ioc_, done, cfg_, beast::get_lowest_layer(ws_));
    // The stream's expiry would otherwise also end the read that stays pending.
    beast::get_lowest_layer(ws_).expires_never();
    if (w == Wait::Shutdown) return std::unexpected(other("shutting down"));
    if (ec == beast::error::timeout) return std::unexpected(other(label + " timed out"));
    if (ec) return std::unexpected(other(label + " failed: " + ec.message()));
    return {};
  }

  // The final reply has been received by now, so a failed close is ignored and the wait is limited
  // to twice the tick.
  void close_quietly() {
    bool done = false;
    beast::get_lowest_layer(ws_).expires_after(cfg_.tick * 2);
    ws_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
    (void)pump(ioc_, done, cfg_, beast::get_lowest_layer(ws_));
  }

  // Goes through four steps in order, each with its own deadline. Messages of other types are
  // skipped and do not extend the wait; one whose type begins with "error." ends the exchange in
  // any step.
  std::expected<protocol::FinalResponse, PromptError> run(const std::string& prompt, const Json& context,
                                                          const std::optional<Json>& raw_window,
                                                          const std::vector<Json>& attachments,
                                                          const std::function<void(const std::string&)>& progress) {
    auto type_of = [](const Json& m) { return util::json_text(m, "type").value_or(std::string()); };
    // 1. Announcement.
    {
      auto deadline = Steady::now() + cfg_.timeout;
      for (;;) {
        auto m = read_json(deadline);
        if (!m) return std::unexpected(m.error());
        if (!*m) return std::unexpected(other("timed out waiting for session.ready"));
        std::string t = type_of(**m);
        if (t == "session.ready") break;
        if (t.starts_with("error.")) return std::unexpected(error_from(**m));
      }
    }
    // 2. Raw window and its short passive wait.
    if (raw_window) {
      std::string text;
      // Encoding may throw; the exception is turned into a PromptError here because callers expect
      // failures as return values.
      try {
        text = protocol::compact(protocol::envelope("eeg.raw.window", *raw_window));
      } catch (const std::exception& e) {
        return std::unexpected(other(std::string("encode raw EEG failed: ") + e.what()));
      }
      if (auto s = send_bounded(text, Steady::now() + cfg_.timeout, "send raw EEG"); !s)
        return std::unexpected(s.error());
      // The quality result is optional: when passive_wait runs out, the prompt is sent all the
      // same. The read left pending is picked up again in step 4.
      auto deadline = Steady::now() + cfg_.passive_wait;
      for (;;) {
        auto m = read_json(deadline);
        if (!m) return std::unexpected(m.error());
        if (!*m) break;
        std::string t = type_of(**m);
        if (t == "eeg.quality.passive.result") break;
        if (t.starts_with("error.")) return std::unexpected(error_from(**m));
      }
    }
    // 3. Prompt.
    {
      Json payload = Json::object();
      payload["prompt"] = prompt;
      payload["context"] = context;
      payload["client_capabilities"] = {{"progress_events", true}};
      payload["attachments"] = Json::array();
      for (const auto& a : attachments) payload["attachments"].push_back(a);
      std::string text;
      try {
        text = protocol::compact(protocol::envelope("chat.prompt.submit", payload));
      } catch (const std::exception& e) { return std::unexpected(other(std::string("encode failed: ") + e.what())); }
      if (auto s = send_bounded(text, Steady::now() + cfg_.timeout, "send prompt"); !s)
        return std::unexpected(s.error());
    }
    // 4. Acknowledgement, progress and the final reply.
    bool acknowledged = false;
    // The first limit covers the acknowledgement. When that arrives, reply_timeout starts from
    // that moment; progress messages do not extend it.
    auto deadline = Steady::now() + cfg_.timeout;
    for (;;) {
      auto m = read_json(deadline);
      if (!m) return std::unexpected(m.error());
      if (!*m) {
        return std::unexpected(
            other(acknowledged ? "timed out waiting for the reply" : "timed out waiting for acknowledgement"));
      }
      const Json& msg = **m;
      std::string t = type_of(msg);
      if (t == "chat.prompt.ack") {
        acknowledged = true;
        deadline = Steady::now() + cfg_.reply_timeout;
      } else if (t == "chat.response.progress") {
        // A progress message without a payload, or a caller without a callback, is passed over.
        if (auto it = msg.find("payload"); it != msg.end() && progress) progress(progress_status(*it));
      } else if (t == "chat.response.final") {
        // A final message without a payload is still handed to parse_final, as null, which then
        // decides the result.
        Json payload = nullptr;
        if (auto it = msg.find("payload"); it != msg.end()) payload = *it;
        close_quietly();
        return protocol::parse_final(payload);
      } else if (t.starts_with("error.")) {
        return std::unexpected(error_from(msg));
      }
    }
  }

 private:
  asio::io_context& ioc_;
  WsStream& ws_;
  const PromptConfig& cfg_;
  beast::flat_buffer read_buf_;
  // True from the start of a read until read_json has taken its result, also across calls.
  // read_done_ and read_ec_ are written by the handler.
  bool reading_ = false;
  bool read_done_ = false;
  bool message_done_ = true;  // read_buf_ holds a whole message (or nothing): the next read starts afresh
  error_code read_ec_;
};

// Resolves and connects with a bounded wait per address.
std::expected<void, PromptError> connect_socket(asio::io_context& ioc, beast::tcp_stream& stream, const ParsedUrl& url,
                                                const PromptConfig& cfg) {
  tcp::resolver resolver(ioc);
  error_code ec;
  tcp::resolver::results_type results;
  bool done = false;
  resolver.async_resolve(url.host, url.port, tcp::resolver::numeric_service,
                         [&](error_code e, tcp::resolver::results_type r) {
                           ec = e;
                           results = std::move(r);
                           done = true;
                         });
  // pump stops an operation through close(), which a resolver does not have; this adapter maps it
  // to cancel().
  struct ResolverLowest {
    tcp::resolver& r;
    void close() { r.cancel(); }
  } rl{resolver};
  if (pump(ioc, done, cfg, rl) == Wait::Shutdown) return std::unexpected(other("shutting down"));
  if (ec) return std::unexpected(other("resolve failed for " + url.host + ":" + url.port + ": " + ec.message()));
  // Addresses are tried in the resolver's order and each gets the full connect_timeout, so three
  // dead addresses at 5 s each take 15 s. An empty list goes straight to the final error.
  for (const auto& entry : results) {
    done = false;
    stream.expires_after(cfg.connect_timeout);
    stream.async_connect(entry.endpoint(), [&](error_code e) {
      ec = e;
      done = true;
    });
    if (pump(ioc, done, cfg, stream) == Wait::Shutdown) return std::unexpected(other("shutting down"));
    if (!ec) {
      error_code ignored;
      stream.socket().set_option(tcp::no_delay(true), ignored);
      return {};
    }
    // The socket is closed so that the next address starts with a fresh one.
    stream.close();
  }
  return std::unexpected(other("could not connect to " + url.host + ":" + url.port));
}

// Runs one handshake step (`start` begins it with a completion handler) until it ends or the deadline
// set on `socket` passes.
template <class Lowest, class Start>
std::expected<void, PromptError> await_handshake(asio::io_context& ioc, const PromptConfig& cfg, Lowest& socket,
                                                 Start&& start) {
  bool done = false;
  error_code ec;
  start([&](error_code e) {
    ec = e;
    done = true;
  });
  // No deadline is passed to pump: the timer on `socket` ends the step, so the handler has run
  // before `done` and `ec` go out of scope.
  if (pump(ioc, done, cfg, socket) == Wait::Shutdown) return std::unexpected(other("shutting down"));
  if (ec == beast::error::timeout) return std::unexpected(other("handshake timed out"));
  if (ec) return std::unexpected(other("connect failed: " + ec.message()));
  return {};
}

template <class WsStream>
std::expected<void, PromptError> ws_handshake(asio::io_context& ioc, WsStream& ws, const ParsedUrl& url,
                                              const PromptConfig& cfg, Steady::time_point deadline) {
  // The decorator adds the headers to the upgrade request. It keeps a reference to cfg, which
  // lives in the caller for the whole session.
  ws.set_option(websocket::stream_base::decorator([&cfg](websocket::request_type& req) {
    if (!cfg.access_token.empty()) req.set(beast::http::field::authorization, "Bearer " + cfg.access_token);
    if (!cfg.origin.empty()) req.set(beast::http::field::origin, cfg.origin);
  }));
  // Builds the Host value: "::1" with port 9000 becomes "[::1]:9000", while port 443 under TLS or
  // 80 without it is left out.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? "443" : "80")) host += ":" + url.port;
  beast::get_lowest_layer(ws).expires_at(deadline);
  auto shaken = await_handshake(ioc, cfg, beast::get_lowest_layer(ws),
                                [&](auto handler) { ws.async_handshake(host, url.target, std::move(handler)); });
  if (!shaken) return shaken;
  // The deadline was meant for the handshake; left set, it would also cut off the later reads,
  // which have deadlines of their own.
  beast::get_lowest_layer(ws).expires_never();
  return {};
}

}  // namespace

// Appends with "&" when the URL already has a query, otherwise with "?". The API token is added
// only when there is no access token, since the latter goes into the Authorization header.
std::string connection_url(const PromptConfig& c) {
  std::string url = c.ws_url;
  url += c.ws_url.find('?') != std::string::npos ? "&" : "?";
  url += "session_id=" + protocol::percent_encode(c.session_id) + "&user_id=" + protocol::percent_encode(c.user_id);
  if (c.access_token.empty() && !c.api_token.empty()) url += "&token=" + protocol::percent_encode(c.api_token);
  return url;
}

// Opens a new connection for each call and keeps nothing afterwards, so a repeat after a token
// renewal starts from the handshake. The io context is declared before the stream because the
// stream must be destroyed first.
std::expected<protocol::FinalResponse, PromptError> submit_prompt(
    const PromptConfig& cfg, const std::string& prompt, const Json& context, const std::optional<Json>& raw_window,
    const std::vector<Json>& attachments, const std::function<void(const std::string&)>& progress) {
  auto url = parse_url(connection_url(cfg));
  if (!url) return std::unexpected(url.error());
  asio::io_context ioc;
  if (!url->tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    if (auto c = connect_socket(ioc, beast::get_lowest_layer(ws), *url, cfg); !c) return std::unexpected(c.error());
    if (auto h = ws_handshake(ioc, ws, *url, cfg, Steady::now() + cfg.handshake_timeout); !h)
      return std::unexpected(h.error());
    return Exchange(ioc, ws, cfg).run(prompt, context, raw_window, attachments, progress);
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Chain verification alone accepts a valid certificate of any host, so the expected name or
  // address is set further down. Both have to be in place before the TLS handshake.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  // The same CA setting as the REST client: a named bundle replaces the system store.
  const std::string& ca = util::curl_ca_bundle();
  if (!ca.empty())
    ctx.load_verify_file(ca, ec);
  else
    ctx.set_default_verify_paths(ec);
  if (ec) return std::unexpected(other("connect failed: " + ec.message()));
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  SSL* ssl = ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code addr_ec;
  // Only tests whether the host is an IP literal. An address is matched against the certificate's
  // IP entries and sent without SNI, which carries host names only; a name gets both the host
  // check and SNI.
  asio::ip::make_address(url->host, addr_ec);
  if (!addr_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, url->host.c_str());
  }
  if (auto c = connect_socket(ioc, beast::get_lowest_layer(ws), *url, cfg); !c) return std::unexpected(c.error());
  // TLS and WebSocket handshakes share this one deadline: if the limit is 10 s and TLS takes 4 s,
  // 6 s remain for the upgrade. It replaces the timer left by connect_socket.
  auto deadline = Steady::now() + cfg.handshake_timeout;
  beast::get_lowest_layer(ws).expires_at(deadline);
  if (auto t = await_handshake(
          ioc, cfg, beast::get_lowest_layer(ws),
          [&](auto handler) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, std::move(handler)); });
      !t)
    return std::unexpected(t.error());
  if (auto h = ws_handshake(ioc, ws, *url, cfg, deadline); !h) return std::unexpected(h.error());
  return Exchange(ioc, ws, cfg).run(prompt, context, raw_window, attachments, progress);
}

// Takes the first text among the four payload keys, in their order, and falls back to the type:
// "error.quota" without a payload gives the text "error.quota". The kind steers the caller: Auth
// leads ask to renew the sign-in, and "error.auth.expired" counts as Auth by its prefix.
PromptError error_from(const Json& m) {
  std::string type = util::json_text(m, "type").value_or("error");
  std::string text;
  if (m.is_object())
    if (auto p = m.find("payload"); p != m.end() && p->is_object())
      for (const char* key : {"detail", "error", "message", "reason"})
        if (auto t = util::json_text(*p, key, {.trim = true})) {
          text = std::move(*t);
          break;
        }
  if (text.empty()) text = type;
  ServerErrorKind kind = type == "error.quota"            ? ServerErrorKind::Quota
                         : type.starts_with("error.auth") ? ServerErrorKind::Auth
                                                          : ServerErrorKind::Other;
  return {kind, std::move(text)};
}

// Uses the first non-blank text in key order. "started" ends the search without trying the later
// keys and gives the default text, as does a payload that is not an object.
std::string progress_status(const Json& payload) {
  if (payload.is_object())
    for (const char* key : {"status", "message", "stage", "text", "detail"})
      if (auto t = util::json_text(payload, key, {.trim = true, .non_blank = true})) {
        if (util::ascii_iequals(*t, "started")) break;
        // A status is one line of the transcript: whatever the peer sends, only a head is kept.
        if (t->size() > kMaxProgressBytes) {
          // Steps back to a character boundary so that the cut does not leave half a UTF-8
          // sequence. The ellipsis is added after the cut, so the result can exceed the limit by
          // its three bytes.
          std::size_t end = kMaxProgressBytes;
          while (end > 0 && !util::is_char_boundary(*t, end)) --end;
          t->resize(end);
          *t += "\u2026";
        }
        return std::move(*t);
      }
  return "Thinking\u2026";
}

}  // namespace plexa::backend::chat_client::ws
