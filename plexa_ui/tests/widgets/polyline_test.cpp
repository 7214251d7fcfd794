/*
 * Compares add_polyline with ImDrawList::AddPolyline, byte for byte, on the SIMD and the portable
 * path. Each comparison prepares two draw lists the same way, gives both the same calls and then
 * checks buffers and commands. The lists share the ImGui context's draw data, so they must be
 * created within the frame that the fixture opens and be gone before its context is. Because the
 * reference is the linked library itself, a change in how that library builds lines shows up here
 * as a failure.
 */
#include "support/headless_imgui.hpp"
#include "ui/plot/polyline.hpp"
#include "ui/plot/simd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace plexa::ui::plot {
namespace {

// Two draw lists set up alike; one gets ImDrawList::AddPolyline, the other our emitter, and every
// byte of their vertex, index and command buffers must agree.
class PlotPolyline : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::GetIO().DeltaTime = 1.f / 60.f;
    ImGui::NewFrame();  // fills the shared data's texture coordinates of the baked lines
  }
  // Closes the frame that SetUp opened. Nothing needs rendering, as the lists under test are never
  // handed to ImGui for display.
  void TearDown() override { ImGui::EndFrame(); }

  struct Lists {
    ImDrawList ref{ImGui::GetDrawListSharedData()};
    ImDrawList ours{ImGui::GetDrawListSharedData()};
  };
  // The reset comes first because it puts the flags and the fringe scale back to their defaults,
  // which would undo the two assignments after it. The clip rectangle and texture give both lists
  // the same command state.
  static void prepare(ImDrawList& dl, ImDrawListFlags flags, float fringe) {
    dl._ResetForNewFrame();
    dl.Flags = flags;
    dl._FringeScale = fringe;
    dl.PushClipRectFullScreen();
    dl.PushTextureID(ImGui::GetIO().Fonts->TexID);
  }
  // The sizes are asserted before the memory is compared, so neither memcmp nor the command loop
  // reads past the shorter buffer. A failed ASSERT leaves only this helper; the calling test
  // carries on with its next case. Comparing bytes is stricter than comparing floats: 0.0 and -0.0
  // count as different.
  static void expect_same(const ImDrawList& a, const ImDrawList& b, const std::string& what) {
    ASSERT_EQ(a.VtxBuffer.Size, b.VtxBuffer.Size) << what;
    ASSERT_EQ(a.IdxBuffer.Size, b.IdxBuffer.Size) << what;
    ASSERT_EQ(a.CmdBuffer.Size, b.CmdBuffer.Size) << what;
    EXPECT_EQ(a._VtxCurrentIdx, b._VtxCurrentIdx) << what;
    EXPECT_EQ(0, std::memcmp(a.VtxBuffer.Data, b.VtxBuffer.Data, sizeof(ImDrawVert) * a.VtxBuffer.Size)) << what;
    EXPECT_EQ(0, std::memcmp(a.IdxBuffer.Data, b.IdxBuffer.Data, sizeof(ImDrawIdx) * a.IdxBuffer.Size)) << what;
    for (int i = 0; i < a.CmdBuffer.Size; ++i) {
      EXPECT_EQ(a.CmdBuffer[i].ElemCount, b.CmdBuffer[i].ElemCount) << what;
      EXPECT_EQ(a.CmdBuffer[i].VtxOffset, b.CmdBuffer[i].VtxOffset) << what;
      EXPECT_EQ(a.CmdBuffer[i].IdxOffset, b.CmdBuffer[i].IdxOffset) << what;
    }
  }
  test::HeadlessImGui imgui_{ImVec2(800, 600)};
};

// Runs `body` on the SSE path (where built) and on the portable one, naming the path.
template <class F>
void on_each_path(F&& body) {
  for (bool simd : {true, false}) {
    set_simd_paths_enabled(simd);
    body(simd ? std::string("simd, ") : std::string("portable, "));
  }
  // The switch outlives this call, so later tests would otherwise stay on the portable path.
  set_simd_paths_enabled(true);
}

// Starts at (400, 300) and never steps left, like a signal over time. A step of 60 moves y by up
// to 60 either way and x by at most 18. The result depends only on the generator's state, so a
// fixed seed repeats the same walk.
std::vector<ImVec2> random_walk(std::mt19937& rng, int n, float step) {
  std::uniform_real_distribution<float> d(-step, step);
  std::vector<ImVec2> p;
  ImVec2 at(400, 300);
  for (int i = 0; i < n; ++i) {
    p.push_back(at);
    at.x += std::abs(d(rng)) * 0.3f;
    at.y += d(rng);
  }
  return p;
}

TEST_F(PlotPolyline, WritesWhatTheLibraryWrites) {
  std::mt19937 rng(7);
  const std::vector<std::pair<const char*, std::vector<ImVec2>>> shapes = {
      {"two points", {{10, 10}, {50, 20}}},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 10}}},
      {"repeated points", {{5, 5}, {5, 5}, {5, 5}, {9, 1}, {9, 1}, {2, 7}}},
      {"all one point", {{3, 3}, {3, 3}, {3, 3}}},
      {"turning back", {{0, 0}, {100, 0}, {0, 0.001f}, {100, 0.002f}}},
      {"sharp zigzag", {{0, 0}, {0.5f, 80}, {1, 0}, {1.5f, 80}, {2, 0}}},
      {"sub-pixel steps", {{100, 100}, {100.01f, 100.02f}, {100.03f, 99.99f}, {100.04f, 100.5f}}},
      {"envelope-like", random_walk(rng, 4300, 60)},
      {"steep", random_walk(rng, 500, 400)},
  };
  struct Mode {
    const char* name;
    ImDrawListFlags flags;
    float fringe;
  };
  const ImDrawListFlags aa = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AllowVtxOffset;
  const Mode modes[] = {
      {"AA, texture", aa | ImDrawListFlags_AntiAliasedLinesUseTex, 1.0f},
      {"AA, no texture", aa, 1.0f},
      {"AA, texture, fringe 0.5", aa | ImDrawListFlags_AntiAliasedLinesUseTex, 0.5f},
      {"no AA", ImDrawListFlags_AllowVtxOffset, 1.0f},
  };
  // ImGui uses its baked line texture only for whole widths at a fringe of 1, so the fractional
  // widths build their edges from geometry even where the texture flag is set.
  const float widths[] = {0.5f, 1.0f, 1.2f, 1.5f, 2.0f, 2.5f, 3.0f};
  on_each_path([&](const std::string& path) {
    for (const auto& m : modes)
      for (float w : widths)
        for (ImDrawFlags closed : {ImDrawFlags_None, ImDrawFlags_Closed})
          for (const auto& [name, pts] : shapes) {
            // New lists for each combination keep a mismatch from spilling into the next. Each
            // path makes 4 modes * 7 widths * 2 closings * 9 shapes = 504 comparisons.
            Lists l;
            prepare(l.ref, m.flags, m.fringe);
            prepare(l.ours, m.flags, m.fringe);
            const ImU32 col = IM_COL32(200, 120, 40, 230);
            // A rectangle first, so the polyline does not start at vertex 0.
            l.ref.AddRectFilled(ImVec2(1, 1), ImVec2(5, 5), col);
            l.ours.AddRectFilled(ImVec2(1, 1), ImVec2(5, 5), col);
            l.ref.AddPolyline(pts.data(), static_cast<int>(pts.size()), col, closed, w);
            add_polyline(l.ours, pts.data(), static_cast<int>(pts.size()), col, closed, w);
            expect_same(l.ref, l.ours,
                        path + m.name + ", width " + std::to_string(w) + (closed ? ", closed, " : ", open, ") + name);
          }
  });
}

TEST_F(PlotPolyline, CrossesTheSixteenBitVertexLimitLikeTheLibrary) {
  on_each_path([&](const std::string& path) {
    std::mt19937 rng(11);
    const auto pts = random_walk(rng, 4300, 30);
    // AllowVtxOffset lets ImGui start a new command with its own vertex offset and count indices
    // from zero again; 16-bit indices could not reach the later vertices without it.
    const ImDrawListFlags flags =
        ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex | ImDrawListFlags_AllowVtxOffset;
    Lists l;
    prepare(l.ref, flags, 1.0f);
    prepare(l.ours, flags, 1.0f);
    // 64 traces of 4300 points pass 65536 vertices several times.
    for (int t = 0; t < 64; ++t) {
      // Mixes both kinds of line. A trace takes four vertices a point at 1.5 (17200) and two at
      // 1.0 (8600), so the first five add up to 60200 and the sixth crosses 65536.
      const float w = t % 3 == 0 ? 1.5f : 1.0f;
      l.ref.AddPolyline(pts.data(), static_cast<int>(pts.size()), IM_COL32(10, 200, 30, 255), 0, w);
      add_polyline(l.ours, pts.data(), static_cast<int>(pts.size()), IM_COL32(10, 200, 30, 255), 0, w);
    }
    // Makes sure the limit was really crossed; otherwise the comparison would pass without testing
    // the restart.
    EXPECT_GT(l.ref.CmdBuffer.Size, 2);
    expect_same(l.ref, l.ours, path + "64 traces");
  });
}

TEST_F(PlotPolyline, FewerThanTwoPointsDrawNothing) {
  Lists l;
  prepare(l.ours, ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex, 1.0f);
  const ImVec2 one(3, 4);
  add_polyline(l.ours, &one, 1, IM_COL32_WHITE, 0, 1.0f);
  // With a count of zero the pointer may be null, so it must not be read.
  add_polyline(l.ours, nullptr, 0, IM_COL32_WHITE, 0, 1.0f);
  // prepare adds no vertices, so anything found here would come from add_polyline.
  EXPECT_EQ(l.ours.VtxBuffer.Size, 0);
  EXPECT_EQ(l.ours.IdxBuffer.Size, 0);
}

}  // namespace
}  // namespace plexa::ui::plot
