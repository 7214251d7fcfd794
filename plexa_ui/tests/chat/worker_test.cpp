// Worker commands that need no service: conversations, environment switch, start-up.
#include "backend/chat_client/history.hpp"
#include "chat_env.hpp"
#include "worker_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace cc = plexa::backend::chat_client;
namespace ct = plexa::chat_test;
using plexa::state::ChatCommand;

namespace {

// The fixture's constructor returns once a revision above zero is published, so the first snapshot
// already holds the start-up conversation and the log line has a finished start behind it.
TEST(ChatWorker, StartsWithOneConversationAndLogsTheSignInFlag) {
  ct::RunningWorker w({}, "start");
  auto chat = w.chat();
  ASSERT_EQ(chat.conversations.size(), 1u);
  EXPECT_EQ(chat.conversations[0].title, "New Chat");
  EXPECT_EQ(chat.active_session_id, chat.conversations[0].session_id);
  EXPECT_FALSE(chat.auth.signed_in);
  EXPECT_NE(ct::log_text().find("chat: worker started (signed in: false)"), std::string::npos);
}

// Each run() waits until the worker has counted the command as done, so the snapshot taken after
// it shows that command's effect.
TEST(ChatWorker, NewSelectAndDeleteConversations) {
  ct::RunningWorker w({}, "convs");
  std::string first = w.chat().active_session_id;
  w.run(ChatCommand::NewConversation{});
  w.run(ChatCommand::NewConversation{});
  auto chat = w.chat();
  ASSERT_EQ(chat.conversations.size(), 3u);
  std::set<std::string> ids;
  for (const auto& c : chat.conversations) {
    ids.insert(c.session_id);
    EXPECT_TRUE(std::regex_match(c.session_id, std::regex("chatbot-[0-9a-f]{12}")));
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(chat.active_session_id, chat.conversations[0].session_id);
  auto rev = chat.revision;
  // An unknown id leaves the active conversation alone, yet the worker still publishes: the
  // revision grows.
  w.run(ChatCommand::SelectConversation{"no-such-id"});
  EXPECT_EQ(w.chat().active_session_id, chat.active_session_id);
  EXPECT_GT(w.chat().revision, rev);
  w.run(ChatCommand::SelectConversation{first});
  EXPECT_EQ(w.chat().active_session_id, first);
  w.run(ChatCommand::DeleteConversation{first});
  EXPECT_EQ(w.chat().conversations.size(), 2u);
  EXPECT_EQ(w.chat().active_session_id, w.chat().conversations[0].session_id);
  // The loop walks the snapshot taken before the first deletion, so removing conversations does
  // not disturb it. Deleting the last one leaves a fresh "New Chat" in its place.
  for (const auto& c : w.chat().conversations) w.run(ChatCommand::DeleteConversation{c.session_id});
  ASSERT_EQ(w.chat().conversations.size(), 1u);
  EXPECT_EQ(w.chat().conversations[0].title, "New Chat");
  auto stored = cc::history::parse(ct::read_file(w.config_dir / "chat_history.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->by_user.at("local").active, w.chat().active_session_id);
}

// Production is the starting environment, so asking for it again publishes nothing. Development is
// refused with an error until the state's development flag is set, and the accepted switch clears
// that error.
TEST(ChatWorker, EnvironmentSwitchRules) {
  ct::RunningWorker w({}, "env");
  auto rev = w.chat().revision;
  w.run(ChatCommand::SwitchEnvironment{cc::ChatEnvironment::Production});
  EXPECT_EQ(w.chat().revision, rev);
  w.run(ChatCommand::SwitchEnvironment{cc::ChatEnvironment::Development});
  EXPECT_EQ(w.chat().error, "Development chat is available only in development Plexa builds.");
  EXPECT_EQ(w.chat().environment, cc::ChatEnvironment::Production);
  // The write guard is a temporary that ends with this statement, so the lock is not held while
  // run() waits for the worker.
  plexa::state::write_state(w.st)->development = true;
  w.run(ChatCommand::SwitchEnvironment{cc::ChatEnvironment::Development});
  EXPECT_EQ(w.chat().environment, cc::ChatEnvironment::Development);
  EXPECT_FALSE(w.chat().error);
  EXPECT_TRUE(std::filesystem::exists(w.config_dir / "chat_history_dev.json"));
}

TEST(ChatWorker, AnEmptyAskChangesNothing) {
  ct::RunningWorker w({}, "empty");
  auto rev = w.chat().revision;
  w.run(ChatCommand::Ask{"  \n ", {}});
  // run() has waited for the command, so an equal revision means it was handled without
  // publishing, not that it is still queued.
  EXPECT_EQ(w.chat().revision, rev);
  EXPECT_TRUE(w.chat().messages.empty());
}

TEST(ChatWorker, QualityPromptsAndHeaderNames) {
  EXPECT_TRUE(cc::worker::is_quality_prompt("Why does this channel look flat?"));
  EXPECT_TRUE(cc::worker::is_quality_prompt("SIGNAL?"));
  EXPECT_FALSE(cc::worker::is_quality_prompt("Hello there"));
  // Each two-byte character becomes a single underscore, not one per byte. A tab is replaced as
  // well, while "~", the last printable ASCII character, stays.
  EXPECT_EQ(cc::worker::header_name("r\xc3\xa9sum\xc3\xa9.pdf"), "r_sum_.pdf");
  EXPECT_EQ(cc::worker::header_name("a\tb~"), "a_b~");
}

}  // namespace
