// A text from outside is cut to a byte budget on a character boundary, a long text is drawn whole
// in pieces no draw call overflows, and a draw list that overflows anyway is dropped, not fatal.
#include "platform/draw_lists.hpp"
#include "support/headless_imgui.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/text.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>

namespace plexa::ui::components {
namespace {

TEST(ShortenBytes, CutsOnACharacterBoundaryAndEndsInAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string out;
  };
  const std::string brain = "\U0001F9E0";  // four bytes
  for (const Case& c : std::initializer_list<Case>{
           {"short", 5, "short"},
           {"", 0, ""},
           {"abcdef", 6, "abcdef"},
           {"abcdefg", 6, "abc\u2026"},
           {"ab  defg", 6, "ab\u2026"},   // no blank before the ellipsis
           {"abcdefg", 2, ""},            // no room even for the ellipsis
           {"K\u00F6ln!", 5, "K\u2026"},  // the cut would fall inside the two-byte letter
           {brain + brain + brain, 9, brain + "\u2026"},
           {brain + brain + brain, 8, brain + "\u2026"},
           {brain + brain + brain, 6, "\u2026"},
       }) {
    const std::string out = text::shorten_bytes(c.text, c.budget);
    EXPECT_EQ(out, c.out) << c.text << " / " << c.budget;
    EXPECT_LE(out.size(), c.budget);
    EXPECT_TRUE(util::valid_utf8(out)) << out;
  }
  // Bytes that are no UTF-8 at all still give a bounded cut.
  const std::string junk(10'000, '\x80');
  EXPECT_LE(text::shorten_bytes(junk, 100).size(), 100u);
}

TEST(LongTextPieces, SplitAtLineEndsThenBlanksThenCharacters) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::vector<std::string> pieces;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"one line", 16, {"one line"}},
           {"aaaa\nbbbb\ncccc", 11, {"aaaa\nbbbb\n", "cccc"}},
           {"aaaa bbbb cccc", 11, {"aaaa bbbb ", "cccc"}},
           {"aaaaaaaaaaaa", 5, {"aaaaa", "aaaaa", "aa"}},
           {"\u00E4\u00E4\u00E4", 5, {"\u00E4\u00E4", "\u00E4"}},  // never inside a letter
       }) {
    std::vector<std::string> got;
    for (std::size_t at = 0; at < c.text.size();) {
      const std::size_t end = long_text_piece_end(c.text, at, c.budget);
      ASSERT_GT(end, at);
      ASSERT_LE(end - at, c.budget);
      got.push_back(c.text.substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(got, c.pieces) << c.text;
  }
}

// A frame of one window `size` big, as the shell ends it: what overflowed is dropped first.
struct Frame {
  std::size_t dropped = 0;
  long largest_list = 0;
};

template <class Draw>
Frame frame(ImVec2 size, Draw&& draw) {
  Frame f;
  ImGui::GetIO().DeltaTime = 1.f / 60.f;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::Begin("long", nullptr, ImGuiWindowFlags_NoDecoration);
  draw();
  ImGui::End();
  f.dropped = platform::drop_overfull_draw_lists();
  ImGui::Render();
  const ImDrawData& dd = *ImGui::GetDrawData();
  for (int l = 0; l < dd.CmdListsCount; ++l)
    f.largest_list = std::max<long>(f.largest_list, dd.CmdLists[l]->VtxBuffer.Size);
  return f;
}

std::string words(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "recording K\u00F6ln \u8111\u7535\u56FE ";
  return out;
}

TEST(PeerTextDraw, OneCutTextDrawsAFewHundredGlyphsWhateverItsLength) {
  test::HeadlessImGui imgui(ImVec2(1600, 1200));
  for (const std::size_t bytes : {10'000u, 1'000'000u}) {
    const std::string t = words(bytes);
    const Frame f = frame(ImVec2(1600, 1200), [&] {
      ImGui::PushTextWrapPos(300.f);
      EXPECT_TRUE(peer_text(t));
      ImGui::PopTextWrapPos();
      EXPECT_TRUE(peer_text_wrapped(ImVec4(1, 0, 0, 1), t));
      EXPECT_TRUE(fit_text(t, 200.f));
      // The tooltip of a cut text is cut too.
      peer_tooltip(t);
    });
    EXPECT_EQ(f.dropped, 0u);
    EXPECT_LT(f.largest_list, 4 * 4 * static_cast<long>(kPeerTooltipBytes)) << bytes;
  }
}

// A text drawn whole: a 200 000-character reply in a window tall enough to show all of it.
TEST(PeerTextDraw, ALongTextDrawnWholeNeedsVertexOffsetsAndOverflowsNoDrawCall) {
  const std::string t = words(200'000);
  for (const bool offsets : {true, false}) {
    SCOPED_TRACE(offsets ? "vertex offsets" : "16-bit only");
    test::HeadlessImGui imgui(ImVec2(800, 100'000));
    if (offsets) ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    const Frame f = frame(ImVec2(800, 100'000), [&] { long_text(t); });
    if (offsets) {
      EXPECT_EQ(f.dropped, 0u);
      EXPECT_GT(f.largest_list, 1L << 16) << "all of it drawn, past one run of 16-bit indices";
    } else {
      // Without offsets the renderer cannot draw that much in one list: it is dropped for the frame
      // instead of ending the program.
      EXPECT_EQ(f.dropped, 1u);
      EXPECT_LT(f.largest_list, 1L << 16);
    }
  }
}

// Unwrapped, a line longer than a piece stays one line as wide as the whole (a code block scrolls
// sideways to its end); wrapped, it takes the lines the whole text would.
TEST(PeerTextDraw, ALongLineKeepsTheLayoutOfTheWholeText) {
  test::HeadlessImGui imgui(ImVec2(1600, 20'000));
  const std::string line = words(20'000);
  frame(ImVec2(1600, 20'000), [&] {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    long_text(line, false);
    const ImVec2 whole = ImGui::CalcTextSize(line.data(), line.data() + line.size());
    EXPECT_NEAR(ImGui::GetItemRectMax().x - start.x, whole.x, 12.f);  // each piece is rounded up to a pixel
    EXPECT_NEAR(ImGui::GetItemRectMax().y - start.y, ImGui::GetTextLineHeight(), 1.f);
    const float top = ImGui::GetCursorScreenPos().y;
    long_text(line);
    const float wrapped = ImGui::CalcTextSize(line.data(), line.data() + line.size(), false, 1600.f - 16.f).y;
    // Each piece but the last may end its line early: a few lines more at most.
    EXPECT_GE(ImGui::GetCursorScreenPos().y - top, wrapped * 0.95f);
    EXPECT_LE(ImGui::GetCursorScreenPos().y - top, wrapped + 8 * ImGui::GetTextLineHeightWithSpacing());
  });
}

// What the toolkit itself draws in one call, a single wrapped text past 16 384 glyphs, overflows
// even with vertex offsets; the frame goes on without that list.
TEST(PeerTextDraw, AnOverfullListIsDroppedNotFatal) {
  const std::string t = words(60'000);
  test::HeadlessImGui imgui(ImVec2(800, 100'000));
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  const Frame f = frame(ImVec2(800, 100'000), [&] {
    ImGui::PushTextWrapPos(0.f);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    ImGui::PopTextWrapPos();
  });
  EXPECT_EQ(f.dropped, 1u);
  const Frame next = frame(ImVec2(800, 600), [] { ImGui::TextUnformatted("fine"); });
  EXPECT_EQ(next.dropped, 0u);
  EXPECT_GT(next.largest_list, 0);
}

}  // namespace
}  // namespace plexa::ui::components
