/*
 * Checks how the backend handle turns calls from the interface into messages and state changes. A
 * failed send leaves an error in the shared state, a successful one clears it and delivers the
 * command, and unchanged view lines skip the write lock. The last test pins the numbering and
 * names of the message variants.
 */
#include "backend/backend.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <future>

namespace plexa::state {
namespace {

using test::backend_without_threads;

// The message joins the caller's label with the variant's name. Clearing it between the two sends
// shows that the second failure writes it afresh.
TEST(BackendHandle, DispatchFailureSetsErrorEveryTime) {
  auto b = backend_without_threads();
  test::clear_log();
  EXPECT_FALSE(b.send_ui_command("start recording", UiCommand::StartRecording{"/d", "1", "1", "", "1"}));
  EXPECT_EQ(read_state(b.state)->ui_command_error, "Failed to dispatch start recording (StartRecording).");
  EXPECT_NE(
      test::log_text().find("Failed to dispatch start recording (StartRecording).: sending on a disconnected channel"),
      std::string::npos);
  write_state(b.state)->ui_command_error.reset();  // the banner's Dismiss
  EXPECT_FALSE(b.send_ui_command("debug logging toggle", UiCommand::SetDebugMode{true}));
  EXPECT_EQ(read_state(b.state)->ui_command_error, "Failed to dispatch debug logging toggle (SetDebugMode).");
}

TEST(BackendHandle, SuccessfulSendClearsErrorAndArrives) {
  backend::Backend b;
  b.state = make_state();
  auto [tx, rx] = channel<UiCommand>();
  b.ui_tx = tx;
  // A stale error is planted so that its removal can be seen.
  write_state(b.state)->ui_command_error = "old";
  EXPECT_TRUE(b.send_ui_command("add marker", UiCommand::AddMarker{"blink"}));
  EXPECT_FALSE(read_state(b.state)->ui_command_error);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->index(), 6u);
  EXPECT_EQ(got->get_if<UiCommand::AddMarker>()->text, "blink");
}

TEST(BackendHandle, ChatWorkerMissing) {
  auto b = backend_without_threads();
  b.send_chat_command(ChatCommand::Refresh{});
  auto st = read_state(b.state);
  EXPECT_EQ(st->chat_state.error, "Chat worker is unavailable.");
  EXPECT_EQ(st->chat_state.revision, 1u);
}

TEST(BackendHandle, ViewStateUnchangedTakesNoWriteLock) {
  auto b = backend_without_threads();
  b.set_view_state({"a", "b"});
  // Held while another thread sets the same lines; if that call wanted the write lock, the wait
  // below would time out.
  auto reader = read_state(b.state);  // a writer would wait for this guard
  auto same = std::async(std::launch::async, [&] { b.set_view_state({"a", "b"}); });
  EXPECT_EQ(same.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  { auto release = std::move(reader); }
  // Different lines do take the write lock, so the guard had to be released first or this call
  // would block on its own thread.
  b.set_view_state({"a", "c"});
  EXPECT_EQ(read_state(b.state)->view_state, (std::vector<std::string>{"a", "c"}));
}

// Positions follow the order of declaration, so inserting or moving a variant shows up here.
TEST(Messages, VariantOrderAndNames) {
  EXPECT_EQ(UiCommand(UiCommand::ConnectDevice{}).index(), 0u);
  EXPECT_EQ(UiCommand(UiCommand::ConvertStatus{}).variant_name(), "ConvertStatus");
  EXPECT_EQ(UiCommand(UiCommand::SetDebugMode{}).index(), 15u);
  EXPECT_EQ(ChatCommand(ChatCommand::SwitchEnvironment{}).tag(), 0);
  EXPECT_EQ(ChatCommand(ChatCommand::Refresh{}).tag(), 8);
  EXPECT_EQ(ChatCommand(ChatCommand::Login{"a", "b"}).variant_name(), "Login");
}

}  // namespace
}  // namespace plexa::state
