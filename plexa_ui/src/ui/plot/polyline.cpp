#include "ui/plot/polyline.hpp"

#include <imgui_internal.h>

#include <xmmintrin.h>

namespace plexa::ui::plot {

namespace {

// The library's reciprocal square root (the SSE estimate), so the normals round the same way.
inline float rsqrt(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

struct Normal {
  float x, y;
};

// Unit normal of the segment a -> b (left as is when the points coincide).
inline Normal segment_normal(ImVec2 a, ImVec2 b) {
  float dx = b.x - a.x;
  float dy = b.y - a.y;
  float d2 = dx * dx + dy * dy;
  if (d2 > 0.0f) {
    float inv_len = rsqrt(d2);
    dx *= inv_len;
    dy *= inv_len;
  }
  return {dy, -dx};
}

// Mean of two normals scaled back towards unit length, limited for sharp turns.
inline Normal joint(Normal a, Normal b) {
  float x = (a.x + b.x) * 0.5f;
  float y = (a.y + b.y) * 0.5f;
  float d2 = x * x + y * y;
  if (d2 > 0.000001f) {
    float inv_len2 = 1.0f / d2;
    if (inv_len2 > 100.0f) inv_len2 = 100.0f;
    x *= inv_len2;
    y *= inv_len2;
  }
  return {x, y};
}

inline void put(ImDrawVert* v, float x, float y, ImVec2 uv, ImU32 col) {
  v->pos.x = x;
  v->pos.y = y;
  v->uv = uv;
  v->col = col;
}

// The three anti-aliased forms: 2 vertices per point with the baked line texture, 3 (centre and
// fringes) for thin lines, 4 (fringe, core, core, fringe) for thick ones.
enum class Form { Texture, Thin, Thick };

template <Form F>
void emit(ImDrawList& dl, const ImVec2* p, int n, ImU32 col, bool closed, float thickness, int integer_thickness) {
  const float aa = dl._FringeScale;
  const ImU32 col_trans = col & ~IM_COL32_A_MASK;
  const ImVec2 opaque_uv = dl._Data->TexUvWhitePixel;
  const int count = closed ? n : n - 1;
  constexpr int stride = F == Form::Texture ? 2 : F == Form::Thin ? 3 : 4;
  constexpr int per_segment = F == Form::Texture ? 6 : F == Form::Thin ? 12 : 18;
  const int vtx_count = n * stride;
  dl.PrimReserve(count * per_segment, vtx_count);
  ImDrawVert* vtx = dl._VtxWritePtr;
  ImDrawIdx* idx = dl._IdxWritePtr;
  const unsigned int base = dl._VtxCurrentIdx;

  ImVec2 uv0 = opaque_uv, uv1 = opaque_uv;
  if constexpr (F == Form::Texture) {
    const ImVec4 t = dl._Data->TexUvLines[integer_thickness];
    uv0 = ImVec2(t.x, t.y);
    uv1 = ImVec2(t.z, t.w);
  }
  const float half_draw = F == Form::Texture ? thickness * 0.5f + 1 : aa;
  const float half_inner = (thickness - aa) * 0.5f;
  const float half_outer = half_inner + aa;

  // Vertices of point k, offset by m (already the averaged normal) or, at an open end, by the
  // segment normal itself.
  auto vertices = [&](int k, Normal m) {
    ImDrawVert* v = vtx + static_cast<std::ptrdiff_t>(k) * stride;
    const float px = p[k].x, py = p[k].y;
    if constexpr (F == Form::Texture || F == Form::Thin) {
      const float dx = m.x * half_draw, dy = m.y * half_draw;
      if constexpr (F == Form::Texture) {
        put(v + 0, px + dx, py + dy, uv0, col);
        put(v + 1, px - dx, py - dy, uv1, col);
      } else {
        put(v + 0, px, py, opaque_uv, col);
        put(v + 1, px + dx, py + dy, opaque_uv, col_trans);
        put(v + 2, px - dx, py - dy, opaque_uv, col_trans);
      }
    } else {
      const float ox = m.x * half_outer, oy = m.y * half_outer;
      const float ix = m.x * half_inner, iy = m.y * half_inner;
      put(v + 0, px + ox, py + oy, opaque_uv, col_trans);
      put(v + 1, px + ix, py + iy, opaque_uv, col);
      put(v + 2, px - ix, py - iy, opaque_uv, col);
      put(v + 3, px - ox, py - oy, opaque_uv, col_trans);
    }
  };
  auto indices = [&](int i1) {
    const unsigned int a = base + static_cast<unsigned int>(i1) * stride;
    const unsigned int b = i1 + 1 == n ? base : a + stride;
    ImDrawIdx* o = idx + static_cast<std::ptrdiff_t>(i1) * per_segment;
    if constexpr (F == Form::Texture) {
      o[0] = (ImDrawIdx)(b + 0), o[1] = (ImDrawIdx)(a + 0), o[2] = (ImDrawIdx)(a + 1);
      o[3] = (ImDrawIdx)(b + 1), o[4] = (ImDrawIdx)(a + 1), o[5] = (ImDrawIdx)(b + 0);
    } else if constexpr (F == Form::Thin) {
      o[0] = (ImDrawIdx)(b + 0), o[1] = (ImDrawIdx)(a + 0), o[2] = (ImDrawIdx)(a + 2);
      o[3] = (ImDrawIdx)(a + 2), o[4] = (ImDrawIdx)(b + 2), o[5] = (ImDrawIdx)(b + 0);
      o[6] = (ImDrawIdx)(b + 1), o[7] = (ImDrawIdx)(a + 1), o[8] = (ImDrawIdx)(a + 0);
      o[9] = (ImDrawIdx)(a + 0), o[10] = (ImDrawIdx)(b + 0), o[11] = (ImDrawIdx)(b + 1);
    } else {
      o[0] = (ImDrawIdx)(b + 1), o[1] = (ImDrawIdx)(a + 1), o[2] = (ImDrawIdx)(a + 2);
      o[3] = (ImDrawIdx)(a + 2), o[4] = (ImDrawIdx)(b + 2), o[5] = (ImDrawIdx)(b + 1);
      o[6] = (ImDrawIdx)(b + 1), o[7] = (ImDrawIdx)(a + 1), o[8] = (ImDrawIdx)(a + 0);
      o[9] = (ImDrawIdx)(a + 0), o[10] = (ImDrawIdx)(b + 0), o[11] = (ImDrawIdx)(b + 1);
      o[12] = (ImDrawIdx)(b + 2), o[13] = (ImDrawIdx)(a + 2), o[14] = (ImDrawIdx)(a + 3);
      o[15] = (ImDrawIdx)(a + 3), o[16] = (ImDrawIdx)(b + 3), o[17] = (ImDrawIdx)(b + 2);
    }
  };

  const Normal first = segment_normal(p[0], p[1]);
  Normal prev = first;
  for (int k = 1; k < n; ++k) {
    // Normal of the segment starting at k; past the end of an open line the last one repeats.
    const Normal cur = k + 1 < n ? segment_normal(p[k], p[k + 1]) : closed ? segment_normal(p[k], p[0]) : prev;
    vertices(k, joint(prev, cur));
    indices(k - 1);
    prev = cur;
  }
  if (closed) {
    vertices(0, joint(prev, first));
    indices(n - 1);
  } else {
    // An open start has no joint: the segment normal at the drawing offset.
    ImDrawVert* v = vtx;
    const float px = p[0].x, py = p[0].y;
    if constexpr (F == Form::Texture || F == Form::Thin) {
      const float dx = first.x * half_draw, dy = first.y * half_draw;
      if constexpr (F == Form::Texture) {
        put(v + 0, px + dx, py + dy, uv0, col);
        put(v + 1, px - dx, py - dy, uv1, col);
      } else {
        put(v + 0, px, py, opaque_uv, col);
        put(v + 1, px + dx, py + dy, opaque_uv, col_trans);
        put(v + 2, px - dx, py - dy, opaque_uv, col_trans);
      }
    } else {
      const float ox = first.x * half_outer, oy = first.y * half_outer;
      const float ix = first.x * half_inner, iy = first.y * half_inner;
      put(v + 0, px + ox, py + oy, opaque_uv, col_trans);
      put(v + 1, px + ix, py + iy, opaque_uv, col);
      put(v + 2, px - ix, py - iy, opaque_uv, col);
      put(v + 3, px - ox, py - oy, opaque_uv, col_trans);
    }
  }
  dl._VtxWritePtr = vtx + vtx_count;
  dl._IdxWritePtr = idx + static_cast<std::ptrdiff_t>(count) * per_segment;
  dl._VtxCurrentIdx += (ImDrawIdx)vtx_count;
}

}  // namespace

void add_polyline(ImDrawList& dl, const ImVec2* points, int points_count, ImU32 col, ImDrawFlags flags,
                  float thickness) {
  if (points_count < 2) return;
  if (!(dl.Flags & ImDrawListFlags_AntiAliasedLines)) {
    dl.AddPolyline(points, points_count, col, flags, thickness);
    return;
  }
  const bool closed = (flags & ImDrawFlags_Closed) != 0;
  const bool thick_line = thickness > dl._FringeScale;
  thickness = ImMax(thickness, 1.0f);
  const int integer_thickness = (int)thickness;
  const float fractional_thickness = thickness - integer_thickness;
  const bool use_texture = (dl.Flags & ImDrawListFlags_AntiAliasedLinesUseTex) &&
                           integer_thickness < IM_DRAWLIST_TEX_LINES_WIDTH_MAX && fractional_thickness <= 0.00001f &&
                           dl._FringeScale == 1.0f;
  if (use_texture)
    emit<Form::Texture>(dl, points, points_count, col, closed, thickness, integer_thickness);
  else if (!thick_line)
    emit<Form::Thin>(dl, points, points_count, col, closed, thickness, integer_thickness);
  else
    emit<Form::Thick>(dl, points, points_count, col, closed, thickness, integer_thickness);
}

}  // namespace plexa::ui::plot
