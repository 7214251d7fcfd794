// The font atlas: every glyph the pages draw outside the text faces is baked with visible pixels in
// every family, the italic face is a slanted one, and the sizes the pages ask for are baked exactly.
#include "ui/fonts.hpp"
#include "ui/icons.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

namespace plexa::ui {
namespace {

// Decodes just the first character of the string; the byte count that ImGui returns is dropped, so
// anything after that character is ignored.
unsigned int code_point(const char* utf8) {
  unsigned int c = 0;
  // A null end pointer tells ImGui that the text is zero-terminated.
  ImTextCharFromUtf8(&c, utf8, nullptr);
  return c;
}

// Holds one atlas for the whole suite, so the fonts are installed once and not again for each
// test. The tests only look fonts up, through fonts::get, so they do not depend on each other's
// order.
class Atlas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    atlas_ = new ImFontAtlas;
    fonts::install(*atlas_);
  }
  static void TearDownTestSuite() {
    delete atlas_;
    // Cleared so that no dangling pointer stays behind in the static after the suite.
    atlas_ = nullptr;
  }
  static ImFontAtlas* atlas_;
};
ImFontAtlas* Atlas::atlas_ = nullptr;

TEST_F(Atlas, PageGlyphsAreVisibleInEveryFamily) {
  struct Glyph {
    const char* what;
    unsigned int cp;
  };
  std::vector<Glyph> glyphs = {
      {"side bar plug", code_point(icons::kPlug)},
      {"record", code_point(icons::kRecord)},
      {"eye", code_point(icons::kEye)},
      {"folder", code_point(icons::kFolder)},
      {"arrows", code_point(icons::kArrows)},
      {"books", code_point(icons::kBooks)},
      {"moon", code_point(icons::kMoon)},
      {"speech", code_point(icons::kSpeech)},
      {"apps", code_point(icons::kApps)},
      {"menu", code_point(icons::kMenu)},
      {"envelope", code_point(icons::kEnvelope)},
      {"sun", code_point(icons::kSun)},
      {"gear", code_point(icons::kGear)},
      {"pin", code_point(icons::kPin)},
      {"camera", code_point(icons::kCamera)},
      {"trash", code_point(icons::kTrash)},
      {"plus", code_point(icons::kPlus)},
      {"chat delete", code_point(icons::kWastebasket)},
      {"chat attach", code_point(icons::kPaperclip)},
      {"chat close", code_point(icons::kCross)},
      {"task open", 0x2610},
      {"task done", 0x2611},
      {"template list open", 0x23F6},
      {"template list closed", 0x23F7},
      {"warning", 0x26A0},
      {"refresh", 0x27F3},
      {"combo arrow", 0x25BE},
      {"ellipsis", 0x2026},
  };
  for (auto family :
       {fonts::Family::Proportional, fonts::Family::RobotoMedium, fonts::Family::Monospace, fonts::Family::Italic}) {
    ImFont* f = fonts::get(family, 14);
    ASSERT_NE(f, nullptr);
    for (const auto& g : glyphs) {
      // FindGlyph would hand back the fallback glyph for a missing character and hide the gap;
      // this variant returns null instead. The null check below has to stop the test, because the
      // glyph is dereferenced next.
      const ImFontGlyph* found = f->FindGlyphNoFallback(static_cast<ImWchar>(g.cp));
      ASSERT_NE(found, nullptr) << g.what << " U+" << std::hex << g.cp << " family " << static_cast<int>(family);
      // A glyph can be present in the font and still have an empty box, which would leave a blank
      // spot on the page.
      EXPECT_TRUE(found->Visible) << g.what;
    }
  }
}

TEST_F(Atlas, ItalicIsTheSlantedFace) {
  ImFont* regular = fonts::get(fonts::Family::Proportional, 14);
  ImFont* italic = fonts::get(fonts::Family::Italic, 14);
  // The same pointer twice would mean that the italic family is served by the regular face.
  ASSERT_NE(regular, italic);
  EXPECT_FLOAT_EQ(italic->FontSize, 14.f);
  // An upright capital I is a bar; slanted, its box is several times wider.
  const ImFontGlyph* r = regular->FindGlyphNoFallback('I');
  const ImFontGlyph* i = italic->FindGlyphNoFallback('I');
  ASSERT_TRUE(r && i);
  // X0 and X1 are the left and right edges of the glyph's box. If the upright bar were 2 wide, the
  // slanted one would have to be wider than 3.
  EXPECT_GT(i->X1 - i->X0, 1.5f * (r->X1 - r->X0));
}

TEST_F(Atlas, RequestedSizesAreBaked) {
  struct Case {
    fonts::Family family;
    float size;
  };
  // The record view's elapsed time (28) and titles (17), the chat and the side bar.
  for (auto c :
       {Case{fonts::Family::Proportional, 28}, Case{fonts::Family::Proportional, 17},
        Case{fonts::Family::Proportional, 14}, Case{fonts::Family::Proportional, 10},
        Case{fonts::Family::RobotoMedium, 29}, Case{fonts::Family::Monospace, 11}, Case{fonts::Family::Italic, 14}}) {
    ImFont* f = fonts::get(c.family, c.size);
    ASSERT_NE(f, nullptr);
    // FontSize is the size the font was loaded at, so an answer with the nearest baked size fails:
    // a request for 17 met by a 16-point font does not pass.
    EXPECT_FLOAT_EQ(f->FontSize, c.size) << static_cast<int>(c.family);
  }
}

}  // namespace
}  // namespace plexa::ui
