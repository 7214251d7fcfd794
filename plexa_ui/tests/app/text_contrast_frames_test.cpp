// Every text a whole frame draws, read from the frame's draw data: each glyph's colour against what
// was painted under its centre before it (the fills of earlier draw commands, blended in order, inside
// their clip rectangles), on every page, chat docked, in every theme variant. At least 4.5:1, except
// disabled controls and the colour roles that are fixed by design below 4.5:1.
#include "app/plexa_app.hpp"
#include "state/lock.hpp"
#include "platform/window_shell.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "ui/colors.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/icons.hpp"
#include "ui/views/viewer/colors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plexa::app {
namespace {

struct Rgb {
  double r = 0, g = 0, b = 0;
};

theme::Color32 to32(const Rgb& c) {
  auto ch = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); };
  return theme::Color32::rgb(ch(c.r), ch(c.g), ch(c.b));
}

struct Rgba {
  double r, g, b, a;
};

Rgba unpack(ImU32 c) {
  return {static_cast<double>((c >> IM_COL32_R_SHIFT) & 0xFF), static_cast<double>((c >> IM_COL32_G_SHIFT) & 0xFF),
          static_cast<double>((c >> IM_COL32_B_SHIFT) & 0xFF), ((c >> IM_COL32_A_SHIFT) & 0xFF) / 255.0};
}

Rgb over(const Rgb& under, const Rgba& c) {
  return {under.r + (c.r - under.r) * c.a, under.g + (c.g - under.g) * c.a, under.b + (c.b - under.b) * c.a};
}

// One filled triangle of the frame, in draw order.
struct Fill {
  ImVec2 p[3];
  Rgba c[3];
  ImVec4 clip;
};

// The colour of `f` at `q` when it covers it (barycentric mix of its corners).
std::optional<Rgba> sample(const Fill& f, ImVec2 q) {
  if (q.x < f.clip.x || q.y < f.clip.y || q.x >= f.clip.z || q.y >= f.clip.w) return std::nullopt;
  const ImVec2 a = f.p[0], b = f.p[1], c = f.p[2];
  const double d = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
  if (std::abs(d) < 1e-9) return std::nullopt;
  const double w0 = ((b.y - c.y) * (q.x - c.x) + (c.x - b.x) * (q.y - c.y)) / d;
  const double w1 = ((c.y - a.y) * (q.x - c.x) + (a.x - c.x) * (q.y - c.y)) / d;
  const double w2 = 1 - w0 - w1;
  if (w0 < 0 || w1 < 0 || w2 < 0) return std::nullopt;
  Rgba o{};
  for (int i = 0; i < 3; ++i) {
    const double w = i == 0 ? w0 : i == 1 ? w1 : w2;
    o.r += w * f.c[i].r;
    o.g += w * f.c[i].g;
    o.b += w * f.c[i].b;
    o.a += w * f.c[i].a;
  }
  return o;
}

// A run of glyphs of one colour, as drawn.
struct TextRun {
  std::string text;
  theme::Color32 ink, fill;  // as seen: the glyph's colour blended over the fill
  theme::Color32 own;        // the glyph's colour as given, opaque
  double alpha = 1;          // and its opacity
  double ratio = 0;
  ImVec2 at;
};

// The glyph whose atlas corner a quad starts at: only whole glyphs are judged (one cut by its clip
// rectangle on the CPU has other texture coordinates).
std::map<std::pair<float, float>, ImWchar> glyph_corners() {
  std::map<std::pair<float, float>, ImWchar> out;
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
    for (const ImFontGlyph& g : font->Glyphs)
      if (g.Visible) out.emplace(std::pair{g.U0, g.V0}, static_cast<ImWchar>(g.Codepoint));
  return out;
}

void append_utf8(std::string& s, unsigned c) {
  char buf[5] = {};
  ImTextCharToUtf8(buf, c);
  s += buf;
}

// Every run of text in the frame's draw data with the fill under it.
std::vector<TextRun> text_runs(const ImDrawData& dd, Rgb clear) {
  const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const auto corners = glyph_corners();
  constexpr float kCell = 64.f;
  std::vector<Fill> fills;
  std::map<std::pair<int, int>, std::vector<std::size_t>> cells;
  std::vector<TextRun> runs;
  auto add_fill = [&](Fill f) {
    float x0 = std::min({f.p[0].x, f.p[1].x, f.p[2].x}), x1 = std::max({f.p[0].x, f.p[1].x, f.p[2].x});
    float y0 = std::min({f.p[0].y, f.p[1].y, f.p[2].y}), y1 = std::max({f.p[0].y, f.p[1].y, f.p[2].y});
    x0 = std::max(x0, f.clip.x), y0 = std::max(y0, f.clip.y), x1 = std::min(x1, f.clip.z), y1 = std::min(y1, f.clip.w);
    if (x1 <= x0 || y1 <= y0) return;
    fills.push_back(f);
    for (int cx = static_cast<int>(x0 / kCell); cx <= static_cast<int>(x1 / kCell); ++cx)
      for (int cy = static_cast<int>(y0 / kCell); cy <= static_cast<int>(y1 / kCell); ++cy)
        cells[{cx, cy}].push_back(fills.size() - 1);
  };
  auto under = [&](ImVec2 q) {
    Rgb c = clear;
    auto it = cells.find({static_cast<int>(q.x / kCell), static_cast<int>(q.y / kCell)});
    if (it == cells.end()) return c;
    for (std::size_t i : it->second)
      if (auto s = sample(fills[i], q)) c = over(c, *s);
    return c;
  };
  for (int l = 0; l < dd.CmdListsCount; ++l) {
    const ImDrawList& list = *dd.CmdLists[l];
    TextRun* open = nullptr;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) continue;
      const bool font_texture = cmd.TextureId == atlas;
      for (unsigned k = 0; k + 2 < cmd.ElemCount; k += 3) {
        const ImDrawVert* v[3];
        for (int i = 0; i < 3; ++i) v[i] = &list.VtxBuffer[cmd.VtxOffset + list.IdxBuffer[cmd.IdxOffset + k + i]];
        const bool plain =
            v[0]->uv.x == white.x && v[0]->uv.y == white.y && v[1]->uv.x == white.x && v[2]->uv.x == white.x;
        if (font_texture && plain) {
          Fill f;
          for (int i = 0; i < 3; ++i) {
            f.p[i] = v[i]->pos;
            f.c[i] = unpack(v[i]->col);
          }
          f.clip = cmd.ClipRect;
          add_fill(f);
          open = nullptr;
          continue;
        }
        if (!font_texture) {
          open = nullptr;
          continue;  // a picture: what lies on it is not judged
        }
        // A glyph quad's first triangle is its corners 0, 1, 2 in the order the font writes them.
        auto g = corners.find({v[0]->uv.x, v[0]->uv.y});
        if (g == corners.end()) continue;
        const ImVec2 centre((v[0]->pos.x + v[2]->pos.x) / 2, (v[0]->pos.y + v[2]->pos.y) / 2);
        if (centre.x < cmd.ClipRect.x || centre.y < cmd.ClipRect.y || centre.x >= cmd.ClipRect.z ||
            centre.y >= cmd.ClipRect.w)
          continue;
        const Rgb back = under(centre);
        const Rgba ink = unpack(v[0]->col);
        const theme::Color32 seen = to32(over(back, ink)), fill = to32(back), own = to32({ink.r, ink.g, ink.b});
        if (!open || open->ink != seen || open->fill != fill || std::abs(open->at.y - centre.y) > 40) {
          runs.push_back({"", seen, fill, own, ink.a, ui::colors::contrast(seen, fill), centre});
          open = &runs.back();
        }
        append_utf8(open->text, g->second);
        k += 3;  // the quad's second triangle
      }
    }
  }
  return runs;
}

struct Variant {
  const char* name;
  bool dark;
  theme::LightVariant light;
};

class FrameTextContrast : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = PlexaApp::make_with(&test::backend_without_threads);
    app_->chat.open = true;
    app_->convert.ui.input_dir = "/nonexistent/recordings";
  }
  void TearDown() override { app_.reset(); }
  test::HeadlessImGui imgui_{ImVec2(1280, 800)};
  platform::Shell shell_;
  std::unique_ptr<PlexaApp> app_;
};

TEST_F(FrameTextContrast, EveryTextOfEveryPageReads) {
  const Variant variants[] = {{"light Crisp4", false, theme::LightVariant::Crisp4},
                              {"light Crisp2", false, theme::LightVariant::Crisp2},
                              {"dark", true, theme::LightVariant::Crisp4}};
  // No source, then sources in every status the pages draw (streaming, reconnecting, lost; a device,
  // a stream and a generator), as the wire delivers them.
  const std::pair<const char*, nlohmann::json> states[] = {{"no sources", nlohmann::json::object()},
                                                           {"sources", nlohmann::json::parse(R"({
        "SYNTH-1": {"name": "Synth", "is_connected": true, "is_streaming": true, "channels_count": 8,
                    "srate": 250, "template_name": "Synth 8", "lsl_name": "Synth"},
        "gen_noise": {"name": "Noise", "is_connected": true, "is_streaming": false, "channels_count": 4,
                      "srate": 500, "template_name": "random noise"},
        "BT-2": {"name": "Band", "is_connected": false, "channels_count": 2, "srate": 128,
                 "source_port": "BT-2"}})")}};
  std::set<std::string> failures;
  std::size_t judged = 0;
  for (const auto& v : variants) {
    app_->is_dark_mode = v.dark;
    app_->light_variant = v.light;
    app_->sync_theme();
    const theme::Theme& t = app_->theme;
    // Known: colours fixed by design below 4.5:1 (the palette's faint text, the viewer's caption).
    const std::set<std::uint32_t> known = {theme::Palette::from_theme(t).text_faint.u32(),
                                           ui::views::viewer::ViewerColors::from_theme(t).muted_text.u32()};
    const auto clear = app_->clear_color();
    const Rgb base{clear[0] * 255.0, clear[1] * 255.0, clear[2] * 255.0};
    for (const auto& [state_name, sources] : states) {
      {
        auto g = state::write_state(app_->backend.state);
        g->connection.is_connected = !sources.empty();
        g->set_devices_info(sources);
      }
      for (const auto& d : ui::sidebar::route_table()) {
        if (d.route == 255) continue;
        app_->route = static_cast<ui::sidebar::Route>(d.route);
        for (int i = 0; i < 3; ++i) imgui_.frame(*app_, shell_);  // the page settles
        const float disabled = ImGui::GetStyle().Alpha * ImGui::GetStyle().DisabledAlpha;
        for (const TextRun& r : text_runs(*ImGui::GetDrawData(), base)) {
          ++judged;
          if (r.ratio >= 4.5) continue;
          // A disabled control's text (faded by the style), or a known role.
          if (r.alpha < 1 && std::abs(r.alpha - disabled) < 0.01) continue;
          if (known.count(r.own.u32())) continue;
          // The side bar's record indicator: an icon, red or pulsing by design.
          if (r.text == ui::icons::kRecord) continue;
          failures.insert(fmt::format("{} / {} / {}: \"{}\" {:02x}{:02x}{:02x} on {:02x}{:02x}{:02x} = {:.2f}", v.name,
                                      state_name, d.label, r.text, r.ink.r, r.ink.g, r.ink.b, r.fill.r, r.fill.g,
                                      r.fill.b, r.ratio));
        }
      }
    }
  }
  EXPECT_GT(judged, 100u) << "the frames drew text";
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace plexa::app
