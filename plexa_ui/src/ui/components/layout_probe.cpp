#include "ui/components/layout_probe.hpp"

#include "platform/window_shell.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace plexa::ui::components::layout_probe {

namespace {

using nlohmann::json;

struct Item {
  std::string name;
  ImVec2 min, max;
  bool visible;
  std::string window;
};

// GUI thread only (each context is drawn on it in turn).
std::string g_base;
std::map<ImGuiContext*, std::vector<Item>> g_items;
std::map<std::string, std::string, std::less<>> g_written;

struct Pending {
  ImGuiContext* ctx;
  std::string label, text;
};
// Captured layouts whose frames are not yet on screen.
std::vector<Pending> g_pending;

struct Glyph {
  ImWchar codepoint;
  int u1, v1;  // far corner of the whole glyph, in atlas pixels
};

// Glyphs of the shared atlas by their near corner in atlas pixels.
class GlyphIndex {
 public:
  const Glyph* find(int u0, int v0) {
    refresh();
    auto it = by_corner_.find(key(u0, v0));
    return it == by_corner_.end() ? nullptr : &it->second;
  }
  int px_u(float u) const { return static_cast<int>(std::lround(u * atlas_w_)); }
  int px_v(float v) const { return static_cast<int>(std::lround(v * atlas_h_)); }

 private:
  static std::uint64_t key(int u, int v) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(u)) << 32) | static_cast<std::uint32_t>(v);
  }
  void refresh() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (atlas == atlas_ && atlas->TexWidth == atlas_w_ && atlas->TexHeight == atlas_h_ && atlas->Fonts.Size == fonts_)
      return;
    atlas_ = atlas;
    atlas_w_ = atlas->TexWidth;
    atlas_h_ = atlas->TexHeight;
    fonts_ = atlas->Fonts.Size;
    by_corner_.clear();
    for (ImFont* f : atlas->Fonts) {
      for (const ImFontGlyph& g : f->Glyphs) {
        if (!g.Visible) continue;
        by_corner_.emplace(key(px_u(g.U0), px_v(g.V0)),
                           Glyph{static_cast<ImWchar>(g.Codepoint), px_u(g.U1), px_v(g.V1)});
      }
    }
  }
  ImFontAtlas* atlas_ = nullptr;
  int atlas_w_ = 0, atlas_h_ = 0, fonts_ = 0;
  std::unordered_map<std::uint64_t, Glyph> by_corner_;
};

void append_utf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

json rect(ImVec2 a, ImVec2 b) { return json::array({a.x, a.y, b.x, b.y}); }

struct Run {
  std::string text;
  ImVec2 min{FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX};
  ImU32 colour = 0;
  ImVec4 clip;
  float last_x0 = 0, last_x1 = 0;
  int cut = 0;      // glyphs trimmed by a clip rectangle of their own item
  int clipped = 0;  // glyphs crossing the scissor rectangle of their draw command
  bool open = false;
};

// Runs of text of one draw list: consecutive glyph quads of one colour on one line.
void collect_texts(const ImDrawList* dl, const std::string& window, GlyphIndex& glyphs, json& out) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const ImVec2 white = atlas->TexUvWhitePixel;
  Run run;
  auto flush = [&] {
    if (run.open && !run.text.empty()) {
      out.push_back({{"window", window},
                     {"text", run.text},
                     {"rect", rect(run.min, run.max)},
                     {"clip", json::array({run.clip.x, run.clip.y, run.clip.z, run.clip.w})},
                     {"cut", run.cut},
                     {"clipped", run.clipped}});
    }
    run = Run{};
  };
  for (const ImDrawCmd& cmd : dl->CmdBuffer) {
    if (cmd.UserCallback || cmd.TextureId != atlas->TexID) {
      flush();
      continue;
    }
    const ImDrawIdx* idx = dl->IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawVert* vtx = dl->VtxBuffer.Data + cmd.VtxOffset;
    auto is_white = [&](const ImDrawVert& v) { return v.uv.x == white.x && v.uv.y == white.y; };
    for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
      const ImDrawVert& a = vtx[idx[i]];
      const ImDrawVert& b = vtx[idx[i + 1]];
      const ImDrawVert& c = vtx[idx[i + 2]];
      if (is_white(a) || is_white(b) || is_white(c)) continue;
      // A glyph is the quad (a, b, c), (a, c, d): a the near corner, c the far one.
      if (i + 5 < cmd.ElemCount && idx[i + 3] == idx[i] && idx[i + 4] == idx[i + 2]) i += 3;
      // Lines and borders drawn with the atlas's baked line texture are not glyphs; nor is a glyph
      // that a clip rectangle trimmed at its near edge (rare: a text field scrolled sideways).
      const Glyph* g = glyphs.find(glyphs.px_u(a.uv.x), glyphs.px_v(a.uv.y));
      if (!g) continue;
      ImVec2 q0(std::min(a.pos.x, c.pos.x), std::min(a.pos.y, c.pos.y));
      ImVec2 q1(std::max(a.pos.x, c.pos.x), std::max(a.pos.y, c.pos.y));
      float h = q1.y - q0.y;
      bool joins = run.open && a.col == run.colour && cmd.ClipRect.x == run.clip.x && cmd.ClipRect.y == run.clip.y &&
                   cmd.ClipRect.z == run.clip.z && cmd.ClipRect.w == run.clip.w && q0.x >= run.last_x0 - 0.5f &&
                   q0.x <= run.max.x + std::max(2.f * (run.max.y - run.min.y), 12.f) &&
                   std::min(q1.y, run.max.y) - std::max(q0.y, run.min.y) > 0.3f * std::min(h, run.max.y - run.min.y);
      if (!joins) {
        flush();
        run.open = true;
        run.colour = a.col;
        run.clip = cmd.ClipRect;
      } else if (q0.x - run.last_x1 > 0.2f * (run.max.y - run.min.y)) {
        run.text += ' ';
      }
      append_utf8(run.text, g->codepoint);
      if (g->u1 != glyphs.px_u(c.uv.x) || g->v1 != glyphs.px_v(c.uv.y)) ++run.cut;
      if (q0.x < cmd.ClipRect.x - 0.5f || q0.y < cmd.ClipRect.y - 0.5f || q1.x > cmd.ClipRect.z + 0.5f ||
          q1.y > cmd.ClipRect.w + 0.5f)
        ++run.clipped;
      run.min = ImVec2(std::min(run.min.x, q0.x), std::min(run.min.y, q0.y));
      run.max = ImVec2(std::max(run.max.x, q1.x), std::max(run.max.y, q1.y));
      run.last_x0 = q0.x;
      run.last_x1 = q1.x;
    }
    flush();
  }
  flush();
}

// Writes the layouts captured in the current context, whose frame is now on screen.
void publish() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  for (auto& [owner, label, text] : g_pending) {
    if (owner != ctx) continue;
    auto it = g_written.find(label);
    if (it != g_written.end() && it->second == text) continue;
    std::string path = g_base + "." + label + ".json";
    std::string tmp = path + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
      bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
      ok = std::fclose(f) == 0 && ok;
      if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) g_written[label] = std::move(text);
    }
  }
  std::erase_if(g_pending, [ctx](const Pending& p) { return p.ctx == ctx; });
}

}  // namespace

void enable(std::string_view path) {
  g_base = std::string(path);
  platform::frame_shown_hook() = publish;
}
bool enabled() { return !g_base.empty(); }

void note_item(std::string_view name) {
  if (g_base.empty()) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  g_items[ImGui::GetCurrentContext()].push_back({std::string(name), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                                 ImGui::IsItemVisible() && !(w && w->Hidden), w ? w->Name : ""});
}

void capture(std::string_view label) {
  if (g_base.empty()) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  static GlyphIndex glyphs;
  json windows = json::array(), texts = json::array(), items = json::array();
  for (ImGuiWindow* w : g.Windows) {
    if (!w->Active || w->Hidden || w->IsFallbackWindow) continue;
    windows.push_back({{"name", w->Name},
                       {"parent", w->ParentWindow ? json(w->ParentWindow->Name) : json(nullptr)},
                       {"root", w->RootWindow ? w->RootWindow->Name : w->Name},
                       {"child", (w->Flags & ImGuiWindowFlags_ChildWindow) != 0},
                       {"popup", (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0},
                       {"order", w->BeginOrderWithinContext},
                       {"rect", rect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y))},
                       {"inner", rect(w->InnerRect.Min, w->InnerRect.Max)},
                       {"padding", json::array({w->WindowPadding.x, w->WindowPadding.y})},
                       {"scroll", json::array({w->Scroll.x, w->Scroll.y})},
                       {"scroll_max", json::array({w->ScrollMax.x, w->ScrollMax.y})},
                       {"content", json::array({w->ContentSize.x, w->ContentSize.y})}});
    collect_texts(w->DrawList, w->Name, glyphs, texts);
  }
  auto& mine = g_items[&g];
  // The last report of a name in the frame wins (a control drawn twice keeps its final place).
  std::map<std::string, const Item*> last;
  for (const auto& it : mine) last[it.name] = &it;
  for (const auto& [name, it] : last) {
    items.push_back(
        {{"name", name}, {"rect", rect(it->min, it->max)}, {"visible", it->visible}, {"window", it->window}});
  }
  mine.clear();
  const ImGuiIO& io = ImGui::GetIO();
  ImVec2 display = io.DisplaySize;
  // The pointer as this frame took it: a test steps a click only once a frame has seen each step.
  // The frame's number: a test that waits for later frames tells them apart even when they look alike.
  json doc = {{"label", label},
              {"frame", ImGui::GetFrameCount()},
              {"display", json::array({display.x, display.y})},
              {"mouse", json::array({io.MousePos.x, io.MousePos.y, io.MouseDown[0]})},
              {"buttons", json::array({io.MouseDown[0], io.MouseDown[1], io.MouseDown[2]})},
              {"windows", std::move(windows)},
              {"texts", std::move(texts)},
              {"items", std::move(items)}};
  g_pending.push_back({&g, std::string(label), doc.dump(-1, ' ', false, json::error_handler_t::replace)});
}

}  // namespace plexa::ui::components::layout_probe
