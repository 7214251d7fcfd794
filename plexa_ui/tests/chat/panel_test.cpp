// The chat panel: quota texts, reset labels, the Markdown writer, links, titles, the file pick and
// whole headless frames.
#include "backend/chat_client/attachments.hpp"
#include "backend/chat_client/history.hpp"
#include "chat_env.hpp"
#include "platform/png.hpp"
#include "support/headless_imgui.hpp"
#include "support/heap_textures.hpp"
#include "support/peak_rss.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/views/chat/chat.hpp"
#include "util/base64.hpp"
#include "util/siphash.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace cc = plexa::backend::chat_client;
namespace chat = plexa::ui::views::chat;
namespace ct = plexa::chat_test;
using plexa::state::ChatCommand;

namespace {

cc::ChatQuota quota(bool enabled, std::optional<double> remaining, std::optional<double> limit,
                    std::optional<double> ratio, std::string status = "normal", std::string scope = "monthly") {
  cc::ChatQuota q;
  q.available = true;
  q.enabled = enabled;
  q.remaining_usd = remaining;
  q.limit_usd = limit;
  q.usage_ratio = ratio;
  q.status = std::move(status);
  q.scope = std::move(scope);
  return q;
}

TEST(ChatPanel, QuotaProgress) {
  struct Case {
    cc::ChatQuota q;
    std::string title;
    float fraction;
    std::string detail_start;
  };
  std::vector<Case> cases = {
      {quota(true, 0.3, 100, {}), "1% left", 0.003f, "Mirel usage left for this monthly quota.\nRemaining: 1% left."},
      {quota(true, 0, 100, {}), "0% left", 0.0f, "Mirel usage left for this monthly quota.\nRemaining: 0% left."},
      {quota(true, {}, 0, 0.25), "75% left", 0.75f, "Mirel usage left"},
      {quota(true, {}, {}, {}, "normal", "hourly"), "Usage left", 0.0f,
       "Mirel usage left for this current quota.\nRemaining usage is not available yet."},
      {quota(false, {}, {}, {}, "normal", "lifetime"), "Unlimited", 1.0f,
       "No Mirel usage limit is configured for this lifetime quota.\nUsage window resets: never."},
      {quota(true, 150, 100, {}), "100% left", 1.0f, "Mirel usage left"},
  };
  for (const auto& c : cases) {
    auto p = chat::status::quota_progress(c.q);
    ASSERT_TRUE(p) << c.title;
    EXPECT_EQ(p->title, c.title);
    EXPECT_NEAR(p->fraction, c.fraction, 1e-6) << c.title;
    EXPECT_TRUE(p->detail.starts_with(c.detail_start)) << p->detail;
  }
  EXPECT_FALSE(chat::status::quota_progress(cc::ChatQuota{}));
}

TEST(ChatPanel, ResetLabel) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto q = quota(true, 1, 2, {});
  struct Case {
    std::string end;
    std::optional<std::string> label;
  };
  std::vector<Case> cases = {
      {" 2026-12-31T23:05:00Z ", "Dec 31, 2026 23:05 local time"},
      {"2026-01-02 03:04:05.678+02:00", "Jan 02, 2026 01:04 local time"},
      {"2026-01-02t03:04:05-01:30", "Jan 02, 2026 04:34 local time"},
      {"2026-01-02", std::nullopt},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    q.window_end_utc = c.end;
    EXPECT_EQ(chat::status::reset_label(q), c.label) << c.end;
  }
  q.scope = "lifetime";
  EXPECT_EQ(chat::status::reset_label(q), "never");
}

TEST(ChatPanel, MarkdownWriter) {
  struct Case {
    std::string md;
    std::string out;
  };
  std::vector<Case> cases = {
      {"Hello **bold** and _it_", "p: Hello *bold* and _it_\n"},
      {"# Title\n\nText", "h1: Title\np: Text\n"},
      {"- a\n- b\n  - c", "li1 \u2022 a\nli1 \u2022 b\nli2 \u2022 c\n"},
      {"3. x\n4. y", "li1 3. x\nli1 4. y\n"},
      {"- [ ] todo\n- [x] done", "li1 \u2610 todo\nli1 \u2611 done\n"},
      {"```\ncode\n  more\n```", "code: code\n  more\n"},
      // Trailing line breaks of a code block are all dropped; the fence's info string is its language.
      {"```python\nx = 1\n\n\n\n```", "code python: x = 1\n"},
      {"```\n\n\n```", "code: \n"},
      {"| a | b |\n|---|---|\n| 1 | `2` |", "th: | a | b\ntr: | 1 | `2`\n"},
      {"~~gone~~ kept", "p: ~gone~ kept\n"},
      {"[site](https://x.example/a) [bad](javascript:alert(1)) [rel](/path)",
       "p: [site](https://x.example/a) bad rel\n"},
      {"> quoted", "quote: quoted\n"},
      {"a\n\n---\n\nb", "p: a\nhr\np: b\n"},
      // Raw HTML: tags are dropped, inline and as whole blocks; the text around them stays.
      {"<b>raw</b>", "p: raw\n"},
      {"Raw <b>inline</b> html.", "p: Raw inline html.\n"},
      {"<script>\nalert(1)\n</script>\n\nafter", "p: after\n"},
      {"<div>\n\n*md* inside\n\n</div>", "p: _md_ inside\n"},
      // Character references stand for their characters; numbers that name none give U+FFFD, unknown
      // names and code keep what was written.
      {"&lt;b&gt; &amp; &#x41;&#65; &copy; &ngE; &nbsp;", "p: <b> & AA \u00a9 \u2267\u0338 \u00a0\n"},
      {"&#0; &#xD800; &#x110000; &#9999999;", "p: \uFFFD \uFFFD \uFFFD \uFFFD\n"},
      {"&madeup; &amp `&amp;`", "p: &madeup; &amp `&amp;`\n"},
      {"[a &amp; b](https://x.example/?a=1&amp;b=2) ![&quot;](https://x.example/&#x70;.png)",
       "p: [a & b](https://x.example/?a=1&b=2) ![\"](https://x.example/p.png)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::markdown::to_debug_text(chat::markdown::parse(c.md)), c.out) << c.md;
}

TEST(ChatPanel, MarkdownIndentsBy18PerListAnd14PerQuote) {
  struct Case {
    std::string md;
    std::vector<float> indents;  // of the blocks in order
  };
  std::vector<Case> cases = {
      {"- a\n  - b\n    - c", {18, 36, 54}},
      {"> q\n>\n> - in quote", {14, 32}},
      {"1. a\n\n   more of a\n\nafter", {18, 18, 0}},
      {"- a\n\n  ```\n  code\n  ```", {18, 18}},
      {"> > deep", {28}},
  };
  for (const auto& c : cases) {
    auto md = chat::markdown::parse(c.md);
    std::vector<float> got;
    for (const auto& b : md) got.push_back(b.indent);
    EXPECT_EQ(got, c.indents) << c.md << "\n" << chat::markdown::to_debug_text(md);
  }
}

TEST(ChatPanel, OnlyAbsoluteWebLinksOpen) {
  for (const char* u : {"https://a.example", "http://a.example/x?y", "HTTPS://A.example"})
    EXPECT_TRUE(chat::markdown::is_safe_link(u)) << u;
  for (const char* u : {"javascript:alert(1)", "file:///etc/passwd", "/relative", "https:///nohost", "ftp://a",
                        "mailto:a@b", "https://a b"})
    EXPECT_FALSE(chat::markdown::is_safe_link(u)) << u;
}

TEST(ChatPanel, TitlesAreShortenedWithAnEllipsis) {
  EXPECT_EQ(chat::truncate("abcdefghijklmnopqrstuvwxy", 20), "abcdefghijklmnopqrs\u2026");
  EXPECT_EQ(chat::truncate("short", 20), "short");
  EXPECT_EQ(chat::truncate(std::string(20, 'x'), 20), std::string(20, 'x'));
}

TEST(ChatPanel, MimeTypesAndSizeTexts) {
  namespace at = cc::attachments;
  struct Case {
    const char* name;
    const char* mime;
  };
  std::vector<Case> cases = {{"Photo.JPG", "image/jpeg"},
                             {"notes.markdown", "text/markdown"},
                             {"data.tar.gz", "application/gzip"},
                             {".env", "application/octet-stream"},
                             {"Makefile", "application/octet-stream"},
                             {"..", "application/octet-stream"},
                             {"a.JSONL", "application/json"},
                             {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}};
  for (const auto& c : cases) EXPECT_EQ(at::mime_for(c.name), c.mime) << c.name;
  EXPECT_EQ(at::size_text(1023), "1023 B");
  EXPECT_EQ(at::size_text(1536), "1.5 KB");
  EXPECT_EQ(at::size_text(10'000'000), "9.5 MB");
}

TEST(ChatPanel, FilePickHandsBackAttachmentsAndNotices) {
  auto dir = ct::fresh_dir("pick");
  auto make = [&](const char* name, std::size_t size) {
    std::ofstream f(dir / name, std::ios::binary);
    if (size) {
      f.seekp(static_cast<std::streamoff>(size - 1));
      f.put('\0');
    }
    return dir / name;
  };
  std::vector<std::filesystem::path> picked = {make("exact.png", 10'000'000), make("big.bin", 10'000'001),
                                               dir / "missing.txt", dir};
  chat::input::set_open_dialog([&](chat::input::PickTarget t) {
    EXPECT_EQ(t, chat::input::PickTarget::IssueReport);
    return picked;
  });
  chat::ChatState ui;
  std::atomic<int> repaints{0};
  ui.file_pick.start(chat::input::PickTarget::IssueReport, [&] { ++repaints; });
  EXPECT_TRUE(ui.file_pick.in_progress);
  ui.file_pick.start(chat::input::PickTarget::Prompt, [&] { ++repaints; });  // one dialog at a time
  ASSERT_TRUE(ct::wait_for([&] { return repaints.load() > 0; }));
  chat::input::drain_file_pick(ui);
  chat::input::set_open_dialog({});
  EXPECT_FALSE(ui.file_pick.in_progress);
  EXPECT_TRUE(ui.prompt_attachments.empty());
  ASSERT_EQ(ui.issue_attachments.size(), 1u);
  EXPECT_EQ(ui.issue_attachments[0].name, "exact.png");
  EXPECT_EQ(ui.issue_attachments[0].mime_type, "image/png");
  EXPECT_EQ(ui.issue_attachments[0].size_bytes, 10'000'000u);
  EXPECT_EQ(ui.attach_notice, "Skipped files over 10 MB: big.bin. Could not attach: " + (dir / "missing.txt").string() +
                                  ", " + dir.string());
  EXPECT_EQ(repaints.load(), 1);
}

struct Rect {
  float x0, y0, x1, y1;
};
std::map<std::string, Rect>& probed() {
  static std::map<std::string, Rect> rects;
  return rects;
}

class PanelFrames : public ::testing::Test {
 protected:
  PanelFrames() {
    auto [tx, rx] = plexa::state::channel<ChatCommand>();
    backend_.state = plexa::state::make_state();
    backend_.ui_tx = plexa::state::channel<plexa::state::UiCommand>().first;
    backend_.chat_tx = std::move(tx);
    rx_ = std::move(rx);
    probed().clear();
    plexa::ui::components::item_probe::hook() = [](const std::string& n, float a, float b, float c, float d) {
      probed()[n] = {a, b, c, d};
    };
  }
  ~PanelFrames() override { plexa::ui::components::item_probe::hook() = nullptr; }
  // Presses and releases the primary button over the named control, a frame each; false when it
  // was not drawn.
  bool click(const std::string& name) {
    auto it = probed().find(name);
    if (it == probed().end()) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((it->second.x0 + it->second.x1) / 2, (it->second.y0 + it->second.y1) / 2);
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    io.MousePos = ImVec2(-1000, -1000);
    frame();
    return true;
  }
  void frame() {
    plexa::ui::views::FrameContext ctx{shell_, theme_, palette_, backend_, route_};
    ImGui::GetIO().DeltaTime = 1.f / 60.f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(380, 700));
    ImGui::Begin("chat");
    chat::show(ctx, ui_);
    ImGui::End();
    ImGui::Render();
  }
  // Frames until every picture the transcript asked for has been decoded (on the loader's workers)
  // and taken up, then one more.
  void frames_until_pictures_settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      frame();
      if (plexa::ui::image::loader().pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (plexa::ui::image::loader().pending() > 0 && std::chrono::steady_clock::now() < until);
    frame();
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto c = rx_.try_recv()) out.emplace_back(c->variant_name());
    return out;
  }
  plexa::test::HeadlessImGui imgui_{ImVec2(800, 800)};
  plexa::platform::Shell shell_;
  plexa::theme::Theme theme_ = plexa::theme::Theme::light();
  plexa::theme::Palette palette_ = plexa::theme::Palette::from_theme(theme_);
  plexa::ui::sidebar::Route route_ = plexa::ui::sidebar::Route::Connect;
  plexa::backend::Backend backend_;
  plexa::state::Receiver<ChatCommand> rx_;
  chat::ChatState ui_;
};

TEST_F(PanelFrames, OneRefreshOnTheFirstFrameOnly) {
  frame();
  frame();
  EXPECT_EQ(sent(), std::vector<std::string>{"Refresh"});
  chat::reset_for_switch(ui_);
  frame();
  EXPECT_TRUE(sent().empty());
}

TEST_F(PanelFrames, PendingSignInSettlesOnANewerRevision) {
  {
    auto st = plexa::state::write_state(backend_.state);
    st->chat_state.error = "Invalid email or password";
    st->chat_state.revision = 5;
  }
  frame();
  ui_.login_pending = true;
  ui_.login_revision = 5;
  frame();
  EXPECT_TRUE(ui_.login_pending);  // the same old error at the same revision
  {
    auto st = plexa::state::write_state(backend_.state);
    st->chat_state.revision = 6;  // the same text again, from the new attempt
  }
  frame();
  EXPECT_FALSE(ui_.login_pending);
}

TEST_F(PanelFrames, CannedConversationDrawsSignedInAndBusy) {
  {
    auto st = plexa::state::write_state(backend_.state);
    auto& c = st->chat_state;
    c.auth = {"ada@example.com", true, {}};
    c.auth.quota.available = true;
    c.auth.quota.enabled = true;
    c.auth.quota.limit_usd = 10;
    c.auth.quota.remaining_usd = 4;
    c.conversations = {{"chatbot-000000000001", "Why is Cz flat"}, {"chatbot-000000000002", ""}};
    c.active_session_id = "chatbot-000000000001";
    c.messages = {{cc::ChatRole::User, "Why is Cz flat?", {}, {}},
                  {cc::ChatRole::Assistant,
                   "# Check\n\n- **contact**\n- `impedance`\n\n| ch | uV |\n|--|--|\n| Cz | 0.1 |",
                   {"https://docs.example/a"},
                   {{"d", "Device", "data:image/png;base64,AAAA"}}}};
    c.busy = true;
    c.progress = "Thinking\u2026";
    c.revision = 3;
  }
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(ui_.markdown_cache.size(), 1u);
  ASSERT_TRUE(ui_.quota_cache);
  EXPECT_EQ(ui_.quota_cache->second->title, "40% left");
  sent();
  ui_.prompt = "  hello  ";
  frame();
  EXPECT_TRUE(sent().empty());  // busy: nothing is sent
}

TEST_F(PanelFrames, MarkdownCacheIsKeyedByTheTextHash) {
  auto set_reply = [&](const std::string& text) {
    auto st = plexa::state::write_state(backend_.state);
    auto& c = st->chat_state;
    c.messages = {{cc::ChatRole::User, "q", {}, {}}, {cc::ChatRole::Assistant, text, {}, {}}};
    ++c.revision;
  };
  set_reply("**first** reply");
  frame();
  ASSERT_EQ(ui_.markdown_cache.count(1), 1u);
  EXPECT_EQ(ui_.markdown_cache[1].text_hash, plexa::util::hash_text("**first** reply"));
  EXPECT_EQ(chat::markdown::to_debug_text(ui_.markdown_cache[1].parsed), "p: *first* reply\n");
  // A streamed reply grows in place: the same index is parsed again once its hash changes.
  set_reply("**first** reply, longer");
  frame();
  EXPECT_EQ(ui_.markdown_cache.size(), 1u);
  EXPECT_EQ(ui_.markdown_cache[1].text_hash, plexa::util::hash_text("**first** reply, longer"));
  EXPECT_EQ(chat::markdown::to_debug_text(ui_.markdown_cache[1].parsed), "p: *first* reply, longer\n");
  // An empty reply still gets its entry (the hash of the empty text).
  set_reply("");
  frame();
  EXPECT_EQ(ui_.markdown_cache[1].text_hash, plexa::util::hash_text(""));
  EXPECT_TRUE(ui_.markdown_cache[1].parsed.empty());
}

}  // namespace

namespace {

constexpr const char* kPngB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

TEST_F(PanelFrames, PicturesOfAConversationAreReleasedWhenItIsNoLongerShown) {
  int uploads = 0, releases = 0;
  namespace image = plexa::ui::image;
  image::loader().set_uploader(
      {[&](const image::Decoded&) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++uploads)); },
       [&](ImTextureID) { ++releases; }});
  const std::string md_url = std::string("data:image/png;base64,") + kPngB64;
  const std::string plot_url = std::string("data:image/png;base64, ") + kPngB64;  // another URL, same picture
  const std::string md_name = fmt::format("bytes://chat_md_{:x}", plexa::util::hash_text(md_url));
  const std::string plot_name = fmt::format("chat_quality_{:x}", plexa::util::hash_text(plot_url));
  auto show_conversation = [&](const std::string& id, bool with_pictures) {
    auto st = plexa::state::write_state(backend_.state);
    auto& c = st->chat_state;
    c.auth = {"ada@example.com", true, {}};
    c.active_session_id = id;
    // The same number of messages either way: the switch itself must release, not a shorter list.
    c.messages = {{cc::ChatRole::User, "q", {}, {}},
                  {cc::ChatRole::Assistant,
                   with_pictures ? "Legend: ![legend](" + md_url + ")" : "no pictures",
                   {},
                   with_pictures ? std::vector<cc::ChatQualityPlot>{{"d", "Device", plot_url}}
                                 : std::vector<cc::ChatQualityPlot>{}}};
    ++c.revision;
  };
  show_conversation("chatbot-00000000000a", true);
  frame();
  frames_until_pictures_settle();
  EXPECT_EQ(uploads, 2);
  EXPECT_TRUE(image::loader().contains(md_name));
  EXPECT_TRUE(image::loader().contains(plot_name));

  show_conversation("chatbot-00000000000b", false);
  frame();
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(image::loader().contains(md_name));
  EXPECT_FALSE(image::loader().contains(plot_name));
  EXPECT_TRUE(ui_.quality_images.empty());
  EXPECT_TRUE(ui_.markdown_images.empty());

  // Shown again: decoded again; closing the panel lets go of them once more.
  show_conversation("chatbot-00000000000a", true);
  frames_until_pictures_settle();
  EXPECT_EQ(uploads, 4);
  chat::release_pictures(ui_);
  EXPECT_EQ(releases, 4);
  EXPECT_FALSE(image::loader().contains(md_name));
  image::loader().clear();
  image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
}

// A full conversation drops its oldest messages as new ones come, at the same length and in the same
// conversation: the pictures of what left go with it, those still shown stay loaded.
TEST_F(PanelFrames, PicturesLeaveWithTheirMessages) {
  int uploads = 0, releases = 0;
  namespace image = plexa::ui::image;
  image::loader().set_uploader(
      {[&](const image::Decoded&) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++uploads)); },
       [&](ImTextureID) { ++releases; }});
  // One picture of each kind per reply, each reply its own.
  auto md_url = [](int n) { return fmt::format("data:image/png;md={};base64,{}", n, kPngB64); };
  auto plot_url = [](int n) { return fmt::format("data:image/png;plot={};base64,{}", n, kPngB64); };
  auto md_name = [&](int n) { return fmt::format("bytes://chat_md_{:x}", plexa::util::hash_text(md_url(n))); };
  auto plot_name = [&](int n) { return fmt::format("chat_quality_{:x}", plexa::util::hash_text(plot_url(n))); };
  auto show_replies = [&](int from) {
    auto st = plexa::state::write_state(backend_.state);
    auto& c = st->chat_state;
    c.auth = {"ada@example.com", true, {}};
    c.active_session_id = "chatbot-00000000000a";
    c.messages.clear();
    for (int n = from; n < from + 2; ++n) {
      c.messages.push_back({cc::ChatRole::User, fmt::format("question {}", n), {}, {}});
      c.messages.push_back({cc::ChatRole::Assistant,
                            fmt::format("Legend {}: ![legend]({})", n, md_url(n)),
                            {},
                            {{"d", "Device", plot_url(n)}}});
    }
    ++c.revision;
  };
  show_replies(0);
  frame();
  frames_until_pictures_settle();
  ASSERT_EQ(uploads, 4);
  // The plot of the reply about to leave is open in the inspector.
  ui_.expanded_plot = chat::ExpandedQualityPlot{*ui_.quality_images.at(plexa::util::hash_text(plot_url(0))).texture,
                                                "EEG quality - Device (d)"};
  show_replies(1);
  frame();
  frames_until_pictures_settle();
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(uploads, 6);  // the reply that stays is not decoded again
  EXPECT_FALSE(ui_.expanded_plot);
  EXPECT_FALSE(image::loader().contains(md_name(0)));
  EXPECT_FALSE(image::loader().contains(plot_name(0)));
  for (int n : {1, 2}) {
    EXPECT_TRUE(image::loader().contains(md_name(n))) << n;
    EXPECT_TRUE(image::loader().contains(plot_name(n))) << n;
  }
  EXPECT_EQ(ui_.quality_images.size(), 2u);
  EXPECT_EQ(ui_.markdown_images.size(), 2u);
  image::loader().clear();
  image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
}

// A w x h quality plot as the service draws one: a trace over grid lines on white, PNG in a data URL.
std::string plot_data_url(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 255);
  auto at = [&](int x, int y) { return &px[(static_cast<std::size_t>(y) * w + x) * 4]; };
  for (int y = 0; y < h; y += 64)
    for (int x = 0; x < w; ++x) std::memset(at(x, y), 210, 3);
  for (int x = 0; x < w; ++x) {
    int y = h / 2 + static_cast<int>(h / 3 * std::sin(x * 0.05) * std::cos(x * 0.013));
    for (int t = -1; t <= 1; ++t) {
      auto* p = at(x, std::clamp(y + t, 0, h - 1));
      p[0] = 30, p[1] = 90, p[2] = 200;
    }
  }
  return "data:image/png;base64," +
         plexa::util::base64_encode(plexa::platform::encode_png(w, h, px.data(), px.size()).value());
}

// A long chat past its message cap: every reply brings a 1024 x 512 plot and the oldest reply leaves
// with its own, so from the cap on the panel shows as many pictures as it did then. What the process
// holds must stay there: the decode buffers and the texture storage a software GL keeps in the
// process (aligned blocks, as a rasteriser allocates them) come from the allocator's heap once the
// first such buffer has been freed, and the messages, caches and snapshots that stay between them
// would otherwise keep every released picture's pages.
TEST_F(PanelFrames, ALongChatPastItsCapHoldsOnlyThePicturesItShows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in its quarantine";
#endif
  namespace image = plexa::ui::image;
  plexa::test::HeapTextures storage;
  image::loader().set_uploader(storage.uploader());
  const std::string plot = plot_data_url(1024, 512);
  constexpr std::size_t kCap = cc::history::kMaxMessages;
  constexpr int kFull = static_cast<int>(kCap / 2);  // a question and a reply each
  constexpr int kReplies = kFull + 180;
  // The chat worker's part on a thread of its own, as in the program: it keeps the capped history
  // and publishes each reply into the state.
  std::mutex m;
  std::condition_variable cv;
  int asked = 0, published = 0;
  std::thread worker([&] {
    std::vector<cc::ChatMessage> history;
    for (int n = 0; n < kReplies; ++n) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return asked > n; });
      }
      history.push_back({cc::ChatRole::User, fmt::format("How does the signal look now ({})?", n), {}, {}});
      // Each reply's plot is a picture of its own (the service draws it anew).
      history.push_back({cc::ChatRole::Assistant,
                         fmt::format("## Check {}\n\nA flat trace on **Cz** usually means the electrode has no "
                                     "_contact_:\n\n- re-seat the electrode and add gel\n- check the impedance "
                                     "view (`< {} kOhm`)\n- [x] reference clip attached\n\n| channel | state |\n"
                                     "|---|---|\n| Cz | flat |\n| O1 | good |\n\nSee [the contact "
                                     "guide](https://docs.example/contact).",
                                     n, 20 + n % 40),
                         {"https://docs.example/quality"},
                         {{"d", "Device", fmt::format("data:image/png;reply={};{}", n, plot.substr(15))}}});
      if (history.size() > kCap) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kCap));
      {
        auto st = plexa::state::write_state(backend_.state);
        auto& c = st->chat_state;
        c.auth = {"ada@example.com", true, {}};
        c.active_session_id = "chatbot-00000000000a";
        c.messages = history;
        ++c.revision;
      }
      {
        std::lock_guard lock(m);
        published = n + 1;
      }
      cv.notify_all();
    }
  });
  std::size_t full = 0;
  for (int n = 0; n < kReplies; ++n) {
    if (n == kFull) full = plexa::test::current_rss_bytes();
    {
      std::lock_guard lock(m);
      asked = n + 1;
    }
    cv.notify_all();
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return published > n; });
    }
    frame();
    frames_until_pictures_settle();
  }
  worker.join();
  const std::size_t now = plexa::test::current_rss_bytes();
  EXPECT_EQ(storage.size(), static_cast<std::size_t>(kFull));
  // 180 plots of 2 MiB came and went since the chat was full: one picture's worth of slack.
  EXPECT_LT(now, full + (std::size_t{2} << 20)) << "held " << (now - std::min(now, full)) / 1024 << " KiB more";
  image::loader().clear();
  image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
}

// A stand-in xdg-open on PATH appends each address it is handed to a file.
class FakeOpener {
 public:
  explicit FakeOpener(const std::filesystem::path& dir) : out_(dir / "opened.txt"), old_path_(std::getenv("PATH")) {
    auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    ct::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + out_.string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", old_path_.c_str(), 1); }
  std::string opened() const { return std::filesystem::exists(out_) ? ct::read_file(out_) : std::string(); }

 private:
  std::filesystem::path out_;
  std::string old_path_;
};

TEST_F(PanelFrames, OnlyWebCitationsReachTheOpener) {
  FakeOpener opener(ct::fresh_dir("citations"));
  {
    auto st = plexa::state::write_state(backend_.state);
    auto& c = st->chat_state;
    c.auth = {"ada@example.com", true, {}};
    c.messages = {{cc::ChatRole::User, "Sources?", {}, {}},
                  {cc::ChatRole::Assistant,
                   "See below.",
                   {"file:///etc/passwd", "javascript:alert(1)", "https://docs.example/ok"},
                   {}}};
    c.revision = 2;
  }
  frame();
  frame();
  // The refused ones first: whatever reached the opener before the last click is in the file by then.
  for (const char* name : {"chat.citation.0", "chat.citation.1", "chat.citation.2"}) ASSERT_TRUE(click(name)) << name;
  ASSERT_TRUE(ct::wait_for([&] { return opener.opened().find("https://docs.example/ok") != std::string::npos; }));
  EXPECT_EQ(opener.opened(), "https://docs.example/ok\n");
}

// What is visible of a frame: the triangles that meet their clip rectangle, vertex by vertex.
std::vector<std::tuple<float, float, float, float, ImU32>> visible_triangles() {
  std::vector<std::tuple<float, float, float, float, ImU32>> out;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImDrawList* list = dd->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer)
      for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
        ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
        for (unsigned k = 0; k < 3; ++k) {
          const ImVec2 p = list->VtxBuffer[static_cast<int>(cmd.VtxOffset +
                                                            list->IdxBuffer[static_cast<int>(cmd.IdxOffset + t + k)])]
                               .pos;
          lo = ImVec2(std::min(lo.x, p.x), std::min(lo.y, p.y));
          hi = ImVec2(std::max(hi.x, p.x), std::max(hi.y, p.y));
        }
        if (std::min(hi.x, cmd.ClipRect.z) <= std::max(lo.x, cmd.ClipRect.x) ||
            std::min(hi.y, cmd.ClipRect.w) <= std::max(lo.y, cmd.ClipRect.y))
          continue;
        for (unsigned k = 0; k < 3; ++k) {
          const ImDrawVert& v = list->VtxBuffer[static_cast<int>(
              cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + t + k)])];
          out.emplace_back(v.pos.x, v.pos.y, v.uv.x, v.uv.y, v.col);
        }
      }
  }
  return out;
}

// Laid out once, a long reply is then drawn from where its parts went: what shows is exactly what
// a fresh layout of the whole reply shows.
TEST_F(PanelFrames, AReplyDrawnFromItsLayoutLooksAsLaidOutAfresh) {
  std::string reply;
  for (int i = 0; i < 40; ++i)
    reply += fmt::format(
        "## Part {0}\n\nThe **Cz** channel {0} looks _flat_; see [the guide](https://docs.example/{0}).\n\n"
        "- item {0} a\n- item {0} b\n  - nested {0}\n\n> quoted {0}\n\n```\ncode {0}\n```\n\n"
        "| ch | uV |\n|---|---|\n| Cz | {0} |\n\n---\n\n",
        i);
  {
    auto st = plexa::state::write_state(backend_.state);
    auto& c = st->chat_state;
    c.auth = {"ada@example.com", true, {}};
    c.messages = {{cc::ChatRole::User, "Tell me everything", {}, {}}, {cc::ChatRole::Assistant, reply, {}, {}}};
    c.revision = 2;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(-1000, -1000);
  for (int i = 0; i < 3; ++i) frame();
  // Up from the end to the middle of the reply, then the pointer away from every hover.
  for (int i = 0; i < 2; ++i) {
    io.MousePos = ImVec2(190, 300);
    io.MouseWheel = 20;
    frame();
  }
  io.MousePos = ImVec2(-1000, -1000);
  frame();
  ASSERT_EQ(ui_.markdown_cache.count(1), 1u);
  ASSERT_EQ(ui_.markdown_cache[1].layout.top.size(), ui_.markdown_cache[1].layout.part.size());
  frame();
  const auto from_layout = visible_triangles();
  ui_.markdown_cache[1].layout = {};
  frame();
  const auto afresh = visible_triangles();
  ASSERT_GT(from_layout.size(), 1000u);
  EXPECT_TRUE(from_layout == afresh);
}

// The vertices of a frame in colour `col`.
std::vector<ImVec2> vertices_in(ImU32 col) {
  std::vector<ImVec2> out;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; dd && l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.col == col) out.push_back(v.pos);
  return out;
}

std::size_t non_blank(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
}

// What a reply holds stays inside its bubble and is shown whole: a word longer than the line is
// broken across lines (every glyph drawn, none past the bubble), and the separators between quality
// plots are no wider than a bubble that would shrink to a short text.
TEST_F(PanelFrames, AReplyKeepsAllItHoldsInsideItsBubble) {
  namespace image = plexa::ui::image;
  int uploads = 0;
  image::loader().set_uploader(
      {[&](const image::Decoded&) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++uploads)); },
       [](ImTextureID) {}});
  const std::string word(300, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<cc::ChatQualityPlot> plots;
  };
  const Case cases[] = {
      {"long word", "See " + word, {}},
      {"plots",
       "ok",
       {{"d1", "Device", fmt::format("data:image/png;a=1;base64,{}", kPngB64)},
        {"d2", "Device", fmt::format("data:image/png;a=2;base64,{}", kPngB64)}}},
  };
  int revision = 2;
  for (const Case& c : cases) {
    {
      auto st = plexa::state::write_state(backend_.state);
      auto& cs = st->chat_state;
      cs.auth = {"ada@example.com", true, {}};
      cs.messages = {{cc::ChatRole::User, "q", {}, {}}, {cc::ChatRole::Assistant, c.text, {}, c.plots}};
      cs.revision = revision++;
    }
    ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_TRUE(probed().count("chat.reply")) << c.name;
    const Rect bubble = probed()["chat.reply"];
    EXPECT_LE(bubble.x1, 380.f) << c.name;
    std::size_t corners = 0;
    for (ImVec2 v : vertices_in(theme_.text.u32())) {
      if (v.y < bubble.y0 || v.y > bubble.y1) continue;
      ++corners;
      EXPECT_LE(v.x, bubble.x1) << c.name << ": text past the bubble";
    }
    EXPECT_EQ(corners / 4, non_blank(c.text)) << c.name << ": not every glyph is drawn";
    // The outline's anti-aliased fringe reaches a point past the bubble; a separator as wide as the
    // whole column would reach far beyond it.
    for (ImVec2 v : vertices_in(theme_.border.u32())) {
      if (v.y > bubble.y0 && v.y < bubble.y1) {
        EXPECT_LE(v.x, bubble.x1 + 2.f) << c.name << ": a line runs out of the bubble";
      }
    }
  }
  image::loader().clear();
  image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
}

// The notice about files that could not be attached wraps inside the panel: all of it is drawn.
TEST_F(PanelFrames, TheAttachmentNoticeWrapsInsideThePanel) {
  {
    auto st = plexa::state::write_state(backend_.state);
    st->chat_state.auth = {"ada@example.com", true, {}};
    st->chat_state.revision = 2;
  }
  ui_.attach_notice =
      "Skipped files over 10 MB: recording-of-the-whole-morning.bdf, second-session-export.fif. "
      "Could not attach: /home/ada/Documents/CorvanaData/sub-001/ses-001/missing.txt";
  for (int i = 0; i < 3; ++i) frame();
  const ImU32 red = ImGui::ColorConvertFloat4ToU32(ImVec4(0.69f, 0.13f, 0.13f, 1));
  const auto corners = vertices_in(red);
  EXPECT_EQ(corners.size() / 4, non_blank(*ui_.attach_notice)) << "not all of the notice is drawn";
  for (ImVec2 v : corners) EXPECT_LE(v.x, 380.f);
}

}  // namespace
