// The worker and the prompt exchange against the stand-in chat service over TLS.
#include "backend/chat_client/protocol.hpp"
#include "backend/chat_client/ws.hpp"
#include "chat_env.hpp"
#include "support/silent_listener.hpp"
#include "support/own_process.hpp"
#include "worker_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace cc = plexa::backend::chat_client;
namespace ws = cc::ws;
namespace ct = plexa::chat_test;
using nlohmann::json;
using plexa::state::ChatCommand;

namespace {

class ChatServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new ct::ChatService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    // The service outlives a single test and would keep a mode set by an earlier one, so the keys
    // listed here are put back. The API token is removed so that a signed-out session carries none
    // unless a test supplies it. The log is cleared last, and each test starts from an empty one.
    service_->use();
    unsetenv("CHATBOT_SERVER_API_TOKEN");
    service_->scenario({{"ws_mode", "normal"},
                        {"refresh_fails", false},
                        {"refresh_status", nullptr},
                        {"ws_auth_errors", 0},
                        {"no_passive", false},
                        {"expires_in", 3600}});
    service_->reset_log();
  }
  // Entries stay in the order of the log: "rest" is an HTTP request, "ws_open" the opening of a
  // WebSocket session and "ws" a message sent over one.
  static std::vector<json> requests(const std::string& kind) {
    std::vector<json> out;
    for (auto& r : service_->requests())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }
  // Method and path are joined into one string so that a test can compare the whole sequence,
  // which also catches a request too many.
  static std::vector<std::string> rest_paths() {
    std::vector<std::string> out;
    for (auto& r : requests("rest")) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  static std::vector<json> ws_messages(const std::string& type) {
    std::vector<json> out;
    for (auto& r : requests("ws"))
      if (r["message"]["type"] == type) out.push_back(r["message"]);
    return out;
  }
  // The spaces and capitals are deliberate: the service has to receive the address trimmed and in
  // lower case. A failed ASSERT ends only this helper, not the test that called it.
  static void sign_in(ct::RunningWorker& w) {
    w.run(ChatCommand::Login{"  ADA@Example.com ", "secret"});
    ASSERT_TRUE(w.chat().auth.signed_in) << w.chat().error.value_or("");
  }
  // Holds neither an access token nor an API token, so an exchange made with it is signed out
  // unless the test adds one. The shutdown flag is a member of the fixture, which keeps the
  // pointer valid for the whole test.
  ws::PromptConfig quick_config() const {
    ws::PromptConfig c;
    c.ws_url = service_->ws_url();
    c.session_id = "chatbot-0000000000aa";
    c.tick = std::chrono::milliseconds(50);
    c.shutdown = &no_shutdown_;
    return c;
  }
  static inline ct::ChatService* service_ = nullptr;
  std::atomic<bool> no_shutdown_{false};
};

// Two channels of 3000 samples at 250 Hz make 12 seconds, with timestamps from 1000.0 to 1011.996.
// Columns and timestamps have equal length, so each sample has its time.
plexa::state::SignalBuffer eeg_buffer() {
  plexa::state::SignalBuffer b;
  b.sampling_rate = 250;
  b.channel_names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Cz", "O1"});
  b.channel_types = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"eeg", "eeg"});
  for (int c = 0; c < 2; ++c) {
    plexa::state::SampleColumn col;
    for (int i = 0; i < 3000; ++i) col.push_back(10.0 * std::sin(0.05 * i + c));
    b.samples.push_back(std::move(col));
  }
  for (int i = 0; i < 3000; ++i) b.timestamps.push_back(1000.0 + i / 250.0);
  return b;
}

TEST_F(ChatServiceTest, SignInAskWithAttachmentAndSignOut) {
  // On true the body has already run in a process of its own and there is nothing left to do here.
  // The separation matters because the clients read CURL_CA_BUNDLE only once per process.
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "signin");
  sign_in(w);
  auto chat = w.chat();
  EXPECT_EQ(chat.auth.email, "ada@example.com");
  EXPECT_TRUE(chat.auth.quota.available);
  EXPECT_EQ(chat.auth.quota.limit_usd, 5.0);
  // The file holds the tokens, so only its owner may read or write it.
  EXPECT_EQ(ct::file_mode(w.config_dir / "chat_auth.json"), 0600u);
  auto logins = requests("rest");
  ASSERT_GE(logins.size(), 2u);
  EXPECT_EQ(logins[0]["json"], json({{"email", "ada@example.com"}, {"password", "secret"}}));
  EXPECT_EQ(logins[1]["path"], "/api/v1/auth/me");
  EXPECT_TRUE(logins[1]["headers"]["Authorization"].get<std::string>().starts_with("Bearer acc-"));

  // The non-ASCII name shows two treatments: the chat text keeps it as it is, while the upload
  // header and the prompt carry "n_te.txt", with one underscore for the two bytes of the letter.
  auto file = ct::fresh_dir("attach") / "n\xc3\xb6te.txt";
  ct::write_file(file, std::string(1000, 'x'));
  {
    // The write handle goes out of scope with this block, before the question is asked, because
    // the worker needs the same state to build the raw window and the context.
    auto st = plexa::state::write_state(w.st);
    st->live.signal_buffers["dev-1"] = eeg_buffer();
    st->active_view = "View";
  }
  service_->reset_log();
  w.run(
      ChatCommand::Ask{"  Why is the signal flat on Cz?  ", {{file.string(), "n\xc3\xb6te.txt", "text/plain", 1000}}});
  chat = w.chat();
  ASSERT_FALSE(chat.error) << *chat.error;
  ASSERT_EQ(chat.messages.size(), 2u);
  // The message shown joins the trimmed question and the attachment line. The prompt sent further
  // down holds the question alone, which is why the echo does not mention the file.
  EXPECT_EQ(chat.messages[0].text, "Why is the signal flat on Cz?\n\nAttached: n\xc3\xb6te.txt");
  EXPECT_EQ(chat.messages[1].role, cc::ChatRole::Assistant);
  EXPECT_EQ(chat.messages[1].text, "Echo: Why is the signal flat on Cz?");
  EXPECT_EQ(chat.messages[1].citations, std::vector<std::string>{"https://docs.example/a"});
  ASSERT_EQ(chat.messages[1].quality_plots.size(), 1u);
  EXPECT_FALSE(chat.busy);
  EXPECT_FALSE(chat.progress);
  // A title is a single line, so the blank line between question and attachment has become a
  // space.
  EXPECT_EQ(chat.conversations.at(0).title, "Why is the signal flat on Cz? Attached: n\xc3\xb6te.txt");

  // Upload first, then the session: raw window, then the prompt with the context.
  auto rest = requests("rest");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["path"], "/api/v1/attachments/upload?session_id=" + chat.active_session_id + "&purpose=chat");
  EXPECT_EQ(rest[0]["headers"]["X-Attachment-Name"], "n_te.txt");
  EXPECT_EQ(rest[0]["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ(rest[0]["size"], 1000);
  auto opens = requests("ws_open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["path"], "/ws?session_id=" + chat.active_session_id + "&user_id=plexa-ui");
  EXPECT_TRUE(opens[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer acc-"));
  EXPECT_EQ(opens[0]["headers"]["origin"], service_->origin());
  auto all = requests("ws");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["message"]["type"], "eeg.raw.window");
  // The buffer lists Cz before O1 and the window has them the other way round. JSON arrays compare
  // by position, so this pins the order of the window.
  EXPECT_EQ(all[0]["message"]["payload"]["devices"][0]["channels"], json({"O1", "Cz"}));
  const json& prompt = all[1]["message"];
  EXPECT_EQ(prompt["type"], "chat.prompt.submit");
  EXPECT_EQ(prompt["payload"]["prompt"], "Why is the signal flat on Cz?");
  EXPECT_EQ(prompt["payload"]["client_capabilities"], json({{"progress_events", true}}));
  ASSERT_EQ(prompt["payload"]["attachments"].size(), 1u);
  EXPECT_EQ(prompt["payload"]["attachments"][0]["name"], "n_te.txt");
  const json& ctx = prompt["payload"]["context"];
  EXPECT_EQ(ctx["app_runtime"]["active_view"], "View");
  EXPECT_EQ(ctx["eeg_raw_window"]["sent"], true);
  EXPECT_EQ(ctx["eeg_raw_window"]["device_count"], 1);
  EXPECT_EQ(ctx["quality_image_requested"], true);
  EXPECT_EQ(ctx["quality_image_mode"]["reason"], "Raw EEG window is available");

  // Nothing secret or private reaches the log.
  std::string log = ct::log_text();
  // The three searches stand for the password, the text of the question and the start of an access
  // token.
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("flat on Cz"), std::string::npos);
  EXPECT_EQ(log.find("acc-"), std::string::npos);

  service_->reset_log();
  // Signing out takes one request that hands over the refresh token, and the token file is removed
  // as well.
  w.run(ChatCommand::Logout{});
  chat = w.chat();
  EXPECT_FALSE(chat.auth.signed_in);
  EXPECT_FALSE(chat.error);
  EXPECT_FALSE(std::filesystem::exists(w.config_dir / "chat_auth.json"));
  auto out = requests("rest");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["path"], "/api/v1/auth/logout");
  EXPECT_TRUE(out[0]["json"]["refresh_token"].get<std::string>().starts_with("ref-"));
  // The anonymous bucket is active again, with its own conversation.
  EXPECT_TRUE(chat.messages.empty());
}

TEST_F(ChatServiceTest, SignInFailuresAndTheirTexts) {
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "loginfail");
  // Blank credentials are refused by the worker itself, which the empty request log below
  // confirms; only the wrong password gets as far as the service.
  w.run(ChatCommand::Login{"   ", "x"});
  EXPECT_EQ(w.chat().error, "Email and password are required.");
  w.run(ChatCommand::Login{"a@b", ""});
  EXPECT_EQ(w.chat().error, "Email and password are required.");
  EXPECT_TRUE(requests("rest").empty());
  auto before = w.chat().revision;
  w.run(ChatCommand::Login{"ada@example.com", "wrong"});
  EXPECT_EQ(w.chat().error, "Invalid email or password");
  EXPECT_GT(w.chat().revision, before);  // a repeated failure still moves the revision
  EXPECT_FALSE(w.chat().auth.signed_in);
}

TEST_F(ChatServiceTest, QuotaRefusalIsShownAndKept) {
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "quota");
  sign_in(w);
  service_->scenario({{"ws_mode", "quota"}});
  w.run(ChatCommand::Ask{"hello", {}});
  auto chat = w.chat();
  EXPECT_EQ(chat.error, "Monthly quota reached");
  // The question stays in the transcript and the refusal follows it as a system message, so it
  // remains readable once the error line changes.
  ASSERT_EQ(chat.messages.size(), 2u);
  EXPECT_EQ(chat.messages[1].role, cc::ChatRole::System);
  EXPECT_EQ(chat.messages[1].text, "\u26a0 Monthly quota reached");
  EXPECT_FALSE(chat.busy);

  service_->scenario({{"ws_mode", "error"}});
  w.run(ChatCommand::Ask{"hello again", {}});
  EXPECT_EQ(w.chat().error, "Chat error: model unavailable");
  // Two messages from before plus the new question make three: an error other than quota is shown
  // in the error field but adds no system message.
  EXPECT_EQ(w.chat().messages.size(), 3u);
}

TEST_F(ChatServiceTest, ExpiredAccessGetsOneRefreshAndOneRetry) {
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "retry");
  sign_in(w);
  // The worker still holds a token it takes for valid, so the expiry comes to light only when the
  // service refuses a request.
  service_->expire_access();
  service_->reset_log();
  w.run(ChatCommand::Refresh{});
  EXPECT_FALSE(w.chat().error) << *w.chat().error;
  EXPECT_EQ(rest_paths(),
            (std::vector<std::string>{"GET /api/v1/auth/me", "POST /api/v1/auth/refresh", "GET /api/v1/auth/me"}));

  // A prompt refused for its credentials: one refresh, one new session.
  service_->expire_access();
  service_->reset_log();
  w.run(ChatCommand::Ask{"hi", {}});
  EXPECT_FALSE(w.chat().error) << *w.chat().error;
  // The first session is the one refused, the second is the retry with the renewed token. No
  // further GET of the account is made between them.
  EXPECT_EQ(requests("ws_open").size(), 2u);
  EXPECT_EQ(rest_paths(), std::vector<std::string>{"POST /api/v1/auth/refresh"});
  EXPECT_EQ(w.chat().messages.back().text, "Echo: hi");

  // The refresh itself refused: one attempt, then the error.
  service_->scenario({{"refresh_fails", true}});
  service_->expire_access();
  service_->reset_log();
  w.run(ChatCommand::Refresh{});
  EXPECT_EQ(w.chat().error,
            "Session expired and re-authentication failed (Refresh token rejected). Please log in again.");
  // After a refused renewal the original request is not repeated, so the list ends with the
  // refresh.
  EXPECT_EQ(rest_paths(), (std::vector<std::string>{"GET /api/v1/auth/me", "POST /api/v1/auth/refresh"}));
}

// Whatever found the sign-in refused for good, the worker is signed out at once: the panel shows
// the sign-in form with the error, and the refused tokens are not kept. A renewal that got no
// answer or a server fault keeps the sign-in, says so, and the next request renews it.
TEST_F(ChatServiceTest, OnlyARefusedRenewalSignsOut) {
  if (plexa::test::ran_in_own_process()) return;
  struct Reply {
    const char* what;
    json status;  // refresh_status of the stand-in: null is its own refusal (401)
    bool refused;
    const char* shown = "";  // for a renewal left unknown: what the panel says happened
  };
  // The refused rows must sign the worker out; the others leave the outcome of the renewal
  // unknown. A status of 0 stands for a connection closed without an answer.
  const Reply replies[] = {
      {"401", nullptr, true},
      {"403", 403, true},
      {"400 saying why", 400, true},
      {"503", 503, false, "The chat service did not renew the sign-in (it answered HTTP 503"},
      {"500", 500, false, "The chat service did not renew the sign-in (it answered HTTP 500"},
      {"429", 429, false, "The chat service did not renew the sign-in (it answered HTTP 429"},
      {"connection closed", 0, false, "The chat service could not be reached to renew the sign-in ("}};
  struct Command {
    const char* what;
    ChatCommand command;
  };
  const Command commands[] = {{"session snapshot", ChatCommand::Refresh{}}, {"prompt", ChatCommand::Ask{"hi", {}}}};
  // Seven replies times two commands give fourteen runs, each with a new worker and a new sign-in,
  // because a refused renewal leaves nothing to go on with. Both commands are tried since they
  // discover the expired token by different routes: a REST reply and a WebSocket error.
  for (const auto& r : replies) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(r.what) + ", " + c.what);
      // The previous round left its failure switched on, so renewals have to work again before the
      // next sign-in.
      service_->scenario({{"refresh_fails", false}, {"refresh_status", nullptr}});
      ct::RunningWorker w({}, "expired");
      sign_in(w);
      const auto stored = w.config_dir / cc::auth::token_file_name(cc::ChatEnvironment::Production);
      ASSERT_TRUE(std::filesystem::exists(stored));
      // Loaded before the failure so that the stored tokens can be compared afterwards: a renewal
      // without a clear answer must not alter them.
      const auto tokens_before = cc::auth::load_tokens(cc::ChatEnvironment::Production, w.config_dir);
      // Only the row with a null status turns refresh_fails on; the others choose their reply
      // through refresh_status.
      service_->scenario({{"refresh_fails", r.status.is_null()}, {"refresh_status", r.status}});
      service_->expire_access();
      w.run(c.command);
      const auto chat = w.chat();
      ASSERT_TRUE(chat.error);
      if (r.refused) {
        EXPECT_NE(chat.error->find("Please log in again."), std::string::npos) << *chat.error;
        EXPECT_FALSE(chat.auth.signed_in);
        EXPECT_FALSE(std::filesystem::exists(stored));
        continue;
      }
      EXPECT_NE(chat.error->find(r.shown), std::string::npos) << *chat.error;
      EXPECT_NE(chat.error->find("still signed in"), std::string::npos) << *chat.error;
      EXPECT_TRUE(chat.auth.signed_in);
      EXPECT_EQ(cc::auth::load_tokens(cc::ChatEnvironment::Production, w.config_dir), tokens_before);
      // The service is back: the next prompt renews the sign-in and is answered.
      service_->scenario({{"refresh_status", nullptr}});
      w.run(ChatCommand::Ask{"again", {}});
      EXPECT_FALSE(w.chat().error) << *w.chat().error;
      EXPECT_TRUE(w.chat().auth.signed_in);
      EXPECT_EQ(w.chat().messages.back().text, "Echo: again");
    }
  }
  service_->scenario({{"refresh_status", nullptr}});
}

TEST_F(ChatServiceTest, ProactiveRefreshShortlyBeforeExpiry) {
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "proactive");
  // The lifetime has to be set before signing in, because it comes with the tokens. The refresh
  // precedes the first GET of the account, so it was the short remaining time that caused it and
  // not a refusal.
  service_->scenario({{"expires_in", 30}});
  sign_in(w);  // the snapshot after sign-in already finds the token about to expire
  auto paths = rest_paths();
  EXPECT_EQ(paths,
            (std::vector<std::string>{"POST /api/v1/auth/login", "POST /api/v1/auth/refresh", "GET /api/v1/auth/me"}));
}

TEST_F(ChatServiceTest, IssueReport) {
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "issue");
  sign_in(w);
  // A blank description ends in the worker, before any upload.
  w.run(ChatCommand::ReportIssue{"  ", {}});
  EXPECT_EQ(w.chat().error, "Issue description is required.");
  auto file = ct::fresh_dir("issue") / "plexa.log";
  ct::write_file(file, "log line\n");
  service_->reset_log();
  w.run(ChatCommand::ReportIssue{" The viewer freezes ", {{file.string(), "plexa.log", "text/plain", 9}}});
  auto chat = w.chat();
  EXPECT_FALSE(chat.error) << *chat.error;
  EXPECT_EQ(chat.messages.back().text, "Issue report submitted.");
  EXPECT_EQ(chat.messages.back().role, cc::ChatRole::System);
  auto rest = requests("rest");
  // The attachment goes first and the report second, since the report refers to the uploaded file
  // in its metadata. The upload differs from that of a chat question in its purpose parameter.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_NE(rest[0]["path"].get<std::string>().find("&purpose=issue"), std::string::npos);
  const json& issue = rest[1]["json"];
  EXPECT_EQ(rest[1]["path"], "/api/v1/issues");
  EXPECT_EQ(issue["description"], "The viewer freezes");
  EXPECT_EQ(issue["session_id"], chat.active_session_id);
  EXPECT_EQ(issue["metadata"]["source"], "plexa_ui_chat");
  EXPECT_EQ(issue["metadata"]["attachments"][0]["name"], "plexa.log");
  EXPECT_EQ(issue["runtime"]["client"], "cvplexa-imgui");
  EXPECT_EQ(issue["logs"], json::array());
}

TEST_F(ChatServiceTest, AttachmentSizesAndUnreadableFiles) {
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "sizes");
  auto dir = ct::fresh_dir("big");
  auto exact = dir / "exact.bin";
  {
    // Seeking to offset 9999999 and writing one byte gives a file of exactly 10000000 bytes, the
    // largest size allowed, without producing the content in between.
    std::ofstream f(exact, std::ios::binary);
    f.seekp(9'999'999);
    f.put('\0');
  }
  w.run(ChatCommand::Ask{"take this", {{exact.string(), "exact.bin", "application/octet-stream", 10'000'000}}});
  EXPECT_FALSE(w.chat().error) << *w.chat().error;
  auto rest = requests("rest");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["size"], 10'000'000);
  service_->reset_log();
  // The file is still the one of 10000000 bytes; only the size stated in the command is one over.
  // The refusal therefore rests on the stated size and comes before any request.
  w.run(ChatCommand::Ask{"and this", {{exact.string(), "big.bin", "application/octet-stream", 10'000'001}}});
  EXPECT_EQ(w.chat().error, "Attachment upload failed: big.bin is over the 10 MB attachment limit");
  EXPECT_TRUE(requests("rest").empty());
  // An attachment without a question gets a standard text. The message is in the transcript before
  // the upload is tried, so it stays there when the file cannot be read.
  w.run(ChatCommand::Ask{"", {{(dir / "gone.txt").string(), "gone.txt", "text/plain", 3}}});
  EXPECT_TRUE(w.chat().error->starts_with("Attachment upload failed: failed to read attachment gone.txt: "));
  EXPECT_EQ(w.chat().messages.back().text, "Please review the attached file(s).\n\nAttached: gone.txt");
}

TEST_F(ChatServiceTest, ShutdownEndsAWaitingExchange) {
  if (plexa::test::ran_in_own_process()) return;
  ct::RunningWorker w({}, "shutdown");
  service_->scenario({{"ws_mode", "hang"}});
  // send() is used in place of run() because the exchange is not going to finish by itself.
  // Waiting until the prompt has reached the service makes sure that the stop flag meets a worker
  // waiting for its reply, not one still connecting.
  w.send(ChatCommand::Ask{"are you there?", {}});
  ASSERT_TRUE(ct::wait_for([&] { return !ws_messages("chat.prompt.submit").empty(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(w.chat().busy);
  w.stop = true;
  // The reply deadline is minutes away: only the flag can end the wait.
  ASSERT_TRUE(ct::wait_for([&] { return w.exited.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(w.chat().error, "Chat error: shutting down");
  EXPECT_FALSE(w.chat().busy);
}

TEST_F(ChatServiceTest, ExchangePhasesAndDeadlines) {
  if (plexa::test::ran_in_own_process()) return;
  struct Case {
    const char* mode;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases = {
      {"final_without_ack", true, ""},
      {"no_ready", false, "timed out waiting for session.ready"},
      {"no_ack", false, "timed out waiting for acknowledgement"},
      {"close", false, "server closed the connection"},
      {"auth", false, "Access token expired"},
      // Refused by the size the frame header announces, long before the message could arrive.
      {"huge_frame", false, "reply too large (104857600 bytes)"},
      // Frames of 4 MiB each: refused once the running total and the next header pass 8 MiB.
      {"huge_fragments", false, "reply too large (12582912 bytes)"},
  };
  // The sizes in the last two errors are 100 MiB and 3 x 4 MiB. In the fragmented case two frames
  // add up to exactly 8 MiB, which is still allowed, and the header of the third takes the total
  // to 12582912 bytes.
  for (const auto& c : cases) {
    service_->scenario({{"ws_mode", c.mode}});
    auto cfg = quick_config();
    // Only the cases that must time out get a short limit; the rest must not depend on the machine's pace.
    const bool times_out = c.error.starts_with("timed out");
    cfg.timeout = std::chrono::milliseconds(times_out ? 1500 : 20000);
    auto r = ws::submit_prompt(cfg, "q", json::object(), std::nullopt, {}, {});
    EXPECT_EQ(r.has_value(), c.ok) << c.mode;
    if (!r) { EXPECT_EQ(r.error().message, c.error) << c.mode; }
    if (!r && std::string(c.mode) == "auth") { EXPECT_EQ(r.error().kind, ws::ServerErrorKind::Auth); }
  }

  // Progress never extends the reply deadline.
  service_->scenario({{"ws_mode", "slow"}, {"slow_seconds", 60}});
  auto cfg = quick_config();
  // The service is set to stay slow for 60 seconds, so the 6 second limit has to end the exchange
  // although progress messages keep coming in.
  cfg.reply_timeout = std::chrono::milliseconds(6000);
  std::vector<std::string> progress;
  auto slow = ws::submit_prompt(cfg, "q", json::object(), std::nullopt, {},
                                [&](const std::string& s) { progress.push_back(s); });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "timed out waiting for the reply");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0], "Thinking\u2026");
  EXPECT_EQ(progress[1], "Reading the live EEG");
  EXPECT_EQ(progress[2], "Still thinking");

  // A raw window without a passive result only delays the prompt.
  service_->scenario({{"ws_mode", "normal"}, {"no_passive", true}});
  cfg = quick_config();
  // The service sends no passive result in this scenario. The short wait passes, then the prompt
  // goes out as usual and gets its answer.
  cfg.passive_wait = std::chrono::milliseconds(300);
  auto r = ws::submit_prompt(cfg, "q", json::object(), json{{"devices", json::array()}}, {}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "Echo: q");

  // A refused opening handshake is a connection failure, not an authentication error.
  service_->scenario({{"ws_mode", "reject_handshake"}});
  auto rejected = ws::submit_prompt(quick_config(), "q", json::object(), std::nullopt, {}, {});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message.starts_with("connect failed: ")) << rejected.error().message;
  // The kind matters to the worker: an authentication error leads to a token refresh and a second
  // session, which would not help against a refused handshake.
  EXPECT_EQ(rejected.error().kind, ws::ServerErrorKind::Other);
}

TEST_F(ChatServiceTest, SignedOutSessionsCarryTheApiTokenInTheQueryOnly) {
  if (plexa::test::ran_in_own_process()) return;
  auto cfg = quick_config();
  // The slash and the space show that the token is percent-encoded in the query. The missing
  // authorization header is checked as well, so the token travels in one place only.
  cfg.api_token = "k3y/with space";
  auto r = ws::submit_prompt(cfg, "q", json::object(), std::nullopt, {}, {});
  ASSERT_TRUE(r) << r.error().message;
  auto opens = requests("ws_open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_TRUE(opens[0]["path"].get<std::string>().ends_with("&user_id=plexa-ui&token=k3y%2Fwith%20space"));
  EXPECT_FALSE(opens[0]["headers"].contains("authorization"));
}

TEST_F(ChatServiceTest, VerificationIsNeverOff) {
  if (plexa::test::ran_in_own_process()) return;
  unsetenv("CURL_CA_BUNDLE");  // only the system store: the test CA is not trusted
  auto r = ws::submit_prompt(quick_config(), "q", json::object(), std::nullopt, {}, {});
  // Both clients are tried, the WebSocket one and then the REST one, as each makes its own TLS
  // connection. The empty request log shows that the REST call ended before a request got through.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("connect failed: ")) << r.error().message;
  auto rest =
      cc::auth::http_json_status(cc::ChatEnvironment::Production, "GET", "/api/v1/auth/me", std::nullopt, std::nullopt);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().message.starts_with("request failed: ")) << rest.error().message;
  EXPECT_TRUE(requests("rest").empty());
}

// The clients read CURL_CA_BUNDLE once per process, so the trusted half is a case of its own.
TEST_F(ChatServiceTest, TheServicesCertificateIsTrustedByEitherHostName) {
  if (plexa::test::ran_in_own_process()) return;
  auto cfg = quick_config();
  // The port is that of the same service, but the URL now uses the host name where the default
  // configuration has the service's own URL.
  cfg.ws_url = "wss://localhost:" + std::to_string(service_->wss_port()) + "/ws";
  auto by_name = ws::submit_prompt(cfg, "q", json::object(), std::nullopt, {}, {});
  EXPECT_TRUE(by_name) << by_name.error().message;  // the certificate also names localhost

  // Names under .invalid do not resolve, so the message about plain ws shows that the URL was
  // refused before any lookup. The https URL after it fails on its scheme alone, although it
  // points to this computer.
  cfg.ws_url = "ws://example.invalid/ws";
  auto plain = ws::submit_prompt(cfg, "q", json::object(), std::nullopt, {}, {});
  EXPECT_EQ(plain.error().message, "bad WS url: plain ws is allowed only to this computer");
  cfg.ws_url = "https://127.0.0.1/ws";
  EXPECT_EQ(ws::submit_prompt(cfg, "q", json::object(), std::nullopt, {}, {}).error().message,
            "bad WS url: URL scheme not supported");
}

TEST_F(ChatServiceTest, RestRepliesOverTheCapAreRefusedOnceTheirSizeIsKnown) {
  if (plexa::test::ran_in_own_process()) return;
  // The service sends only the first KiB (or 9 MiB without a length) and then holds the
  // connection: only a client that refuses by size ends these requests before its time-out.
  struct Case {
    std::string path;
    std::string error;
    bool prefix;
  };
  // 8388609 is one byte over 8 MiB and marks the edge of the cap. An announced size is repeated
  // exactly in the error, whereas without one the number depends on how much had arrived, so only
  // the start is compared. The reply of 1024 bytes is the counter-check: it passes the size test
  // and fails as JSON.
  std::vector<Case> cases = {
      {"/huge/announced?bytes=104857600", "reply too large (104857600 bytes)", false},
      {"/huge/announced?bytes=8388609", "reply too large (8388609 bytes)", false},
      {"/huge/unannounced", "reply too large (", true},
      {"/huge/announced?bytes=1024", "json: ", true},  // under the cap: read whole, then parsed
  };
  for (const auto& c : cases) {
    auto r = cc::auth::http_json_status(cc::ChatEnvironment::Production, "GET", c.path, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.path;
    if (c.prefix)
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.path << ": " << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.error) << c.path;
  }
}

// A peer that takes the connection and never answers: both the WebSocket upgrade and the TLS handshake
// end at their deadline with the same reason.
TEST_F(ChatServiceTest, SilentPeerTimesOutTheHandshakeOfBothSchemes) {
  if (plexa::test::ran_in_own_process()) return;
  // Declared outside the loop so that both schemes meet the same open port; port 0 would mean that
  // there is nothing to connect to.
  plexa::test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string port = std::to_string(silent.port());
  // Plain ws gets past the URL check here because the peer is on this computer. That scheme then
  // stalls in the WebSocket upgrade and wss already in the TLS handshake.
  for (const char* scheme : {"ws", "wss"}) {
    auto cfg = quick_config();
    cfg.ws_url = std::string(scheme) + "://127.0.0.1:" + port + "/ws";
    cfg.handshake_timeout = std::chrono::milliseconds(300);
    auto r = ws::submit_prompt(cfg, "q", json::object(), std::nullopt, {}, {});
    ASSERT_FALSE(r) << scheme;
    EXPECT_EQ(r.error().message, "handshake timed out") << scheme;
  }
}

TEST_F(ChatServiceTest, NoRedirectsOnAuthenticatedRequests) {
  if (plexa::test::ran_in_own_process()) return;
  // The call carries an access token, which following a redirect could hand to another address.
  // The 302 is therefore reported as an error, and the log must show the first request and no
  // second one.
  auto r = cc::auth::http_json_status(cc::ChatEnvironment::Production, "GET", "/redirect", std::nullopt,
                                      std::string("acc-x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "server returned HTTP 302");
  EXPECT_EQ(rest_paths(), std::vector<std::string>{"GET /redirect"});
}

}  // namespace
