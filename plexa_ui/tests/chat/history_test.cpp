// The conversation store: loading, invariants, titles and what happens to a damaged file.
#include "backend/chat_client/history.hpp"
#include "chat_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

namespace cc = plexa::backend::chat_client;
namespace history = cc::history;
namespace ct = plexa::chat_test;
using nlohmann::json;

namespace {

// Throws when the file is missing or not JSON, which fails the calling test. It reads the
// production file name; development has its own.
json file_json(const std::filesystem::path& dir) { return json::parse(ct::read_file(dir / "chat_history.json")); }

TEST(ChatHistory, FirstUseCreatesALocalConversation) {
  auto dir = ct::fresh_dir("hist");
  history::History h(cc::ChatEnvironment::Production, dir);
  // Creates the first conversation and writes it to disk at once, with no separate persist call.
  std::string id = h.ensure_active();
  EXPECT_TRUE(std::regex_match(id, std::regex("chatbot-[0-9a-f]{12}"))) << id;
  json j = file_json(dir);
  EXPECT_EQ(j["by_user"].size(), 1u);
  EXPECT_EQ(j["by_user"]["local"]["active"], id);
  EXPECT_EQ(j["by_user"]["local"]["conversations"][0]["title"], "New Chat");
  EXPECT_EQ(ct::file_mode(dir / "chat_history.json"), 0600u);
  std::string text = ct::read_file(dir / "chat_history.json");
  // Looks at the raw text because parsing would hide the indentation and the key order of the
  // file.
  EXPECT_TRUE(text.starts_with("{\n  \"by_user\": {\n    \"local\": {\n      \"active\": ")) << text;

  // The address is trimmed and lowercased before it becomes a key, so both spellings share one
  // bucket.
  h.set_user("  ADA@Example.COM ");
  EXPECT_EQ(h.key(), "email:ada@example.com");
  h.set_user("ada@example.com");
  EXPECT_EQ(h.key(), "email:ada@example.com");
  h.ensure_active();
  // Adding a second user's bucket must leave the local one exactly as it was on disk.
  EXPECT_EQ(file_json(dir)["by_user"]["local"], j["by_user"]["local"]);
  EXPECT_EQ(file_json(dir)["by_user"].size(), 2u);
  // A blank address counts as signed out and leads back to the local bucket.
  h.set_user("   ");
  EXPECT_EQ(h.key(), "local");
  // Lowercasing has to cover letters beyond ASCII, or É and é would split one user into two
  // buckets.
  EXPECT_EQ(history::bucket_key("ÉMILE@x"), "email:émile@x");
}

TEST(ChatHistory, AppendKeepsTheNewest200AndMovesTheConversationToTheFront) {
  auto dir = ct::fresh_dir("append");
  history::History h(cc::ChatEnvironment::Development, dir);
  std::string first = h.ensure_active();
  // One message more than the limit of 200, so m1 is dropped and m2 becomes the oldest.
  for (int i = 1; i <= 201; ++i) h.append_message(cc::ChatRole::Assistant, fmt::format("m{}", i), {}, {});
  const auto& msgs = h.bucket_ref()->conversations[0].messages;
  ASSERT_EQ(msgs.size(), 200u);
  EXPECT_EQ(msgs.front().text, "m2");
  EXPECT_EQ(msgs.back().text, "m201");
  EXPECT_TRUE(std::filesystem::exists(dir / "chat_history_dev.json"));

  auto& b = h.bucket_mut();
  // Puts another conversation in front, so the active one is second and the next append has
  // something to move.
  b.conversations.insert(b.conversations.begin(), history::Conversation{"chatbot-000000000001", "Other", "", "", {}});
  b.active = first;  // the second of the list
  h.append_message(cc::ChatRole::User, "x", {}, {});
  EXPECT_EQ(h.bucket_ref()->conversations[0].session_id, first);
  EXPECT_EQ(h.bucket_ref()->conversations[1].session_id, "chatbot-000000000001");
}

TEST(ChatHistory, Titles) {
  struct Case {
    std::string text, title;
  };
  // The limit is 70 characters. A text of 71 is cut to 67 plus three dots, which makes 70 again.
  std::string s70(70, 'a'), s71 = std::string(70, 'b') + "c";
  std::string u71;
  // Each é takes two bytes in UTF-8, so this string has 71 characters in 142 bytes. It shows that
  // the limit counts characters and that a cut never splits one.
  for (int i = 0; i < 71; ++i) u71 += "é";
  std::string u67;
  for (int i = 0; i < 67; ++i) u67 += "é";
  std::vector<Case> cases = {
      {"  hello\n   world  ", "hello world"}, {"   ", "New Chat"}, {s70, s70},
      {s71, std::string(67, 'b') + "..."},    {u71, u67 + "..."},  {"a\u3000b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(history::title_from(c.text), c.title) << c.text;
  for (const char* t : {"New Chat", "NEW CHAT", "  new chat  ", "", "  "})
    EXPECT_TRUE(history::is_placeholder_title(t)) << t;
  // Outer blanks and letter case are ignored when looking for the placeholder, but a double space
  // inside is not collapsed as it is in title_from.
  for (const char* t : {"New Chat!", "new  chat", "Chat"}) EXPECT_FALSE(history::is_placeholder_title(t)) << t;

  auto dir = ct::fresh_dir("titles");
  history::History h(cc::ChatEnvironment::Production, dir);
  h.ensure_active();
  // A blank message leaves the placeholder, and so does an assistant's answer. The first user
  // message with words sets the title, and later ones don't replace it.
  h.append_message(cc::ChatRole::User, "   ", {}, {});
  EXPECT_EQ(h.bucket_ref()->conversations[0].title, "New Chat");
  h.append_message(cc::ChatRole::Assistant, "answer words", {}, {});
  EXPECT_EQ(h.bucket_ref()->conversations[0].title, "New Chat");
  h.append_message(cc::ChatRole::User, "why is Cz flat", {}, {});
  EXPECT_EQ(h.bucket_ref()->conversations[0].title, "why is Cz flat");
  h.append_message(cc::ChatRole::User, "second question", {}, {});
  EXPECT_EQ(h.bucket_ref()->conversations[0].title, "why is Cz flat");
}

TEST(ChatHistory, LoadingIsLenientAboutExtrasAndStrictAboutStructure) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // Unknown keys are ignored, and arrays are accepted with the fields read by position. A missing
  // session id or message text, a null title, a repeated key or anything after the document
  // rejects the whole file.
  std::vector<Case> cases = {
      {"extras",
       R"({"by_user":{"local":{"active":"c1","x":1,"conversations":[{"session_id":"c1","y":[1],"messages":[{"role":"user","text":"t","z":{}}]}]}},"v":2})",
       true},
      {"arrays", R"({"by_user":{"local":["c1",[["c1","T","a","b",[["assistant","hi",["c"]]]]]]}})", true},
      {"no session id", R"({"by_user":{"local":{"conversations":[{"title":"x"}]}}})", false},
      {"message without text",
       R"({"by_user":{"local":{"conversations":[{"session_id":"c","messages":[{"role":"user"}]}]}}})", false},
      {"null title", R"({"by_user":{"local":{"conversations":[{"session_id":"c","title":null}]}}})", false},
      {"duplicate key", R"({"by_user":{"local":{"active":"a","active":"b"}}})", false},
      {"trailing", R"({"by_user":{}} [])", false},
  };
  for (const auto& c : cases) {
    auto p = history::parse(c.text);
    EXPECT_EQ(p.has_value(), c.loads) << c.name;
  }
  auto arrays = history::parse(cases[1].text);
  ASSERT_TRUE(arrays);
  const auto& conv = arrays->by_user.at("local").conversations.at(0);
  EXPECT_EQ(conv.title, "T");
  EXPECT_EQ(conv.messages.at(0).citations, std::vector<std::string>{"c"});

  auto dir = ct::fresh_dir("extras");
  ct::write_file(dir / "chat_history.json", cases[0].text);
  history::History h(cc::ChatEnvironment::Production, dir);
  EXPECT_EQ(h.ensure_active(), "c1");
  // Writes the loaded data back out, which shows that unknown keys are dropped on loading and
  // don't survive a rewrite.
  h.persist();
  std::string text = ct::read_file(dir / "chat_history.json");
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_EQ(text.find("\"v\""), std::string::npos);
}

TEST(ChatHistory, DamagedFileIsKeptAsideBeforeAnythingIsWritten) {
  auto dir = ct::fresh_dir("damaged");
  // This is valid JSON, but its conversation lacks a session id, so damage here means the wrong
  // structure and not just broken syntax.
  std::string broken = R"({"by_user":{"local":{"conversations":[{"title":"precious"}]}}})";
  ct::write_file(dir / "chat_history.json", broken);
  history::History h(cc::ChatEnvironment::Production, dir);
  // The constructor itself loads the file and moves it away, so the copy exists before any method
  // could write over the original.
  EXPECT_TRUE(h.payload().by_user.empty());
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("chat_history.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The copy must hold the same bytes, as it is the user's one chance to recover the
  // conversations.
  EXPECT_EQ(ct::read_file(aside[0]), broken);
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(chat_history\.json\.bad-\d{8}T\d{6}Z)")));
  EXPECT_NE(ct::log_text().find("; kept as "), std::string::npos);
  h.ensure_active();
  // The next write goes to the usual name and must produce a file that loads again.
  EXPECT_TRUE(history::parse(ct::read_file(dir / "chat_history.json")));

  // A missing file is simply empty, and nothing is moved.
  auto fresh = ct::fresh_dir("missing");
  history::History m(cc::ChatEnvironment::Production, fresh);
  EXPECT_TRUE(std::filesystem::is_empty(fresh));
}

TEST(ChatHistory, EnsureActiveFallsBackToTheFirstWithoutWriting) {
  auto dir = ct::fresh_dir("fallback");
  std::string text =
      R"({"by_user":{"local":{"active":"gone","conversations":[{"session_id":"c2"},{"session_id":"c3"}]}}})";
  ct::write_file(dir / "chat_history.json", text);
  history::History h(cc::ChatEnvironment::Production, dir);
  // The stored active id matches no conversation, so the first in the list is used. This is a
  // plain lookup: the file must stay unchanged byte for byte.
  EXPECT_EQ(h.ensure_active(), "c2");
  EXPECT_EQ(ct::read_file(dir / "chat_history.json"), text);
}

TEST(ChatHistory, MemoryOnlyWithoutADirectory) {
  history::History h(cc::ChatEnvironment::Production, std::nullopt);
  // Appending without an earlier ensure_active call has to create the conversation itself, and
  // without a directory it stays in memory.
  h.append_message(cc::ChatRole::User, "x", {}, {});
  EXPECT_EQ(h.bucket_ref()->conversations.at(0).messages.size(), 1u);
  EXPECT_FALSE(h.path());
}

}  // namespace
