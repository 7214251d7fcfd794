#include "ui/plot/polyline.hpp"

#include "ui/plot/simd.hpp"

#include <imgui_internal.h>

#include <atomic>
#include <vector>

namespace plexa::ui::plot {

namespace {

// The vertex and index layout is Dear ImGui 1.86's ImDrawList::AddPolyline (MIT licence,
// Copyright (c) 2014-2021 Omar Cornut), so traces look the same whichever path draws them.
//
// Segment normals and joints four at a time where the library itself is built with SSE (its
// IMGUI_ENABLE_SSE), one at a time elsewhere. The SSE estimate of the reciprocal square root is the
// one the library uses (per lane the same as its scalar ImRsqrt), and every other step is the
// library's IEEE operation in its order, so the lanes round as its scalar code does.
struct Scratch {
  std::vector<float> nx, ny, mx, my;
};
Scratch& scratch() {
  static thread_local Scratch s;
  return s;
}

std::atomic<bool> g_simd{true};

// Unit normal of the segment a -> b (left as is when the points coincide), one at a time.
inline void segment_normal_1(float ax, float ay, float bx, float by, float& nx, float& ny) {
  float dx = bx - ax, dy = by - ay;
  const float d2 = dx * dx + dy * dy;
  if (d2 > 0.0f) {
    const float inv_len = ImRsqrt(d2);
    dx *= inv_len;
    dy *= inv_len;
  }
  nx = dy;
  ny = -dx;
}

// Mean of two normals scaled back towards unit length, limited for sharp turns, one at a time.
inline void joint_1(float ax, float ay, float bx, float by, float& mx, float& my) {
  float x = (ax + bx) * 0.5f, y = (ay + by) * 0.5f;
  const float d2 = x * x + y * y;
  if (d2 > 0.000001f) {
    float inv_len2 = 1.0f / d2;
    if (inv_len2 > 100.0f) inv_len2 = 100.0f;
    x *= inv_len2;
    y *= inv_len2;
  }
  mx = x;
  my = y;
}

#ifdef IMGUI_ENABLE_SSE
inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// Unit normal of the segment a -> b (left as is when the points coincide).
inline void segment_normal(__m128 ax, __m128 ay, __m128 bx, __m128 by, __m128& nx, __m128& ny) {
  __m128 dx = _mm_sub_ps(bx, ax);
  __m128 dy = _mm_sub_ps(by, ay);
  const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  const __m128 ok = _mm_cmpgt_ps(d2, _mm_setzero_ps());
  const __m128 inv_len = _mm_rsqrt_ps(d2);
  dx = select(ok, _mm_mul_ps(dx, inv_len), dx);
  dy = select(ok, _mm_mul_ps(dy, inv_len), dy);
  nx = dy;
  ny = _mm_xor_ps(dx, _mm_set1_ps(-0.0f));
}

// Mean of two normals scaled back towards unit length, limited for sharp turns.
inline void joint(__m128 ax, __m128 ay, __m128 bx, __m128 by, __m128& mx, __m128& my) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 x = _mm_mul_ps(_mm_add_ps(ax, bx), half);
  const __m128 y = _mm_mul_ps(_mm_add_ps(ay, by), half);
  const __m128 d2 = _mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y));
  const __m128 ok = _mm_cmpgt_ps(d2, _mm_set1_ps(0.000001f));
  const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), d2);
  const __m128 limit = _mm_set1_ps(100.0f);
  const __m128 inv_len2 = select(_mm_cmpgt_ps(inv, limit), limit, inv);
  mx = select(ok, _mm_mul_ps(x, inv_len2), x);
  my = select(ok, _mm_mul_ps(y, inv_len2), y);
}
#endif

// The normals of all segments (open lines repeat the last one at the last point) and the joint
// offsets of every point (an open start keeps its segment normal).
void normals_and_joints(const ImVec2* p, int n, bool closed, Scratch& s) {
  const int count = closed ? n : n - 1;
  s.nx.resize(n + 4);
  s.ny.resize(n + 4);
  s.mx.resize(n + 4);
  s.my.resize(n + 4);
  float* nx = s.nx.data();
  float* ny = s.ny.data();
  int i = 0;
#ifdef IMGUI_ENABLE_SSE
  const bool simd = simd_paths_enabled();
  // Four segments need five points: the fifth load stays inside the array.
  for (; simd && i + 5 <= n; i += 4) {
    const __m128 a01 = _mm_loadu_ps(&p[i].x), a23 = _mm_loadu_ps(&p[i + 2].x);
    const __m128 b01 = _mm_loadu_ps(&p[i + 1].x), b23 = _mm_loadu_ps(&p[i + 3].x);
    const __m128 ax = _mm_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 ay = _mm_shuffle_ps(a01, a23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 bx = _mm_shuffle_ps(b01, b23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 by = _mm_shuffle_ps(b01, b23, _MM_SHUFFLE(3, 1, 3, 1));
    __m128 vx, vy;
    segment_normal(ax, ay, bx, by, vx, vy);
    _mm_storeu_ps(nx + i, vx);
    _mm_storeu_ps(ny + i, vy);
  }
#endif
  for (; i < count; ++i) {
    const ImVec2 a = p[i], b = p[i + 1 == n ? 0 : i + 1];
    segment_normal_1(a.x, a.y, b.x, b.y, nx[i], ny[i]);
  }
  if (!closed) {
    nx[n - 1] = nx[n - 2];
    ny[n - 1] = ny[n - 2];
  }
  float* mx = s.mx.data();
  float* my = s.my.data();
  int k = 1;
#ifdef IMGUI_ENABLE_SSE
  for (; simd && k + 4 <= n; k += 4) {
    __m128 vx, vy;
    joint(_mm_loadu_ps(nx + k - 1), _mm_loadu_ps(ny + k - 1), _mm_loadu_ps(nx + k), _mm_loadu_ps(ny + k), vx, vy);
    _mm_storeu_ps(mx + k, vx);
    _mm_storeu_ps(my + k, vy);
  }
#endif
  for (; k < n; ++k) joint_1(nx[k - 1], ny[k - 1], nx[k], ny[k], mx[k], my[k]);
  if (closed) {
    joint_1(nx[n - 1], ny[n - 1], nx[0], ny[0], mx[0], my[0]);
  } else {
    mx[0] = nx[0];
    my[0] = ny[0];
  }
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
  auto vertices = [&](int k, float m_x, float m_y) {
    ImDrawVert* v = vtx + static_cast<std::ptrdiff_t>(k) * stride;
    const float px = p[k].x, py = p[k].y;
    if constexpr (F == Form::Texture || F == Form::Thin) {
      const float dx = m_x * half_draw, dy = m_y * half_draw;
      if constexpr (F == Form::Texture) {
        put(v + 0, px + dx, py + dy, uv0, col);
        put(v + 1, px - dx, py - dy, uv1, col);
      } else {
        put(v + 0, px, py, opaque_uv, col);
        put(v + 1, px + dx, py + dy, opaque_uv, col_trans);
        put(v + 2, px - dx, py - dy, opaque_uv, col_trans);
      }
    } else {
      const float ox = m_x * half_outer, oy = m_y * half_outer;
      const float ix = m_x * half_inner, iy = m_y * half_inner;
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

  Scratch& s = scratch();
  normals_and_joints(p, n, closed, s);
  const float* mx = s.mx.data();
  const float* my = s.my.data();
  for (int k = 0; k < n; ++k) vertices(k, mx[k], my[k]);
  for (int i1 = 0; i1 < count; ++i1) indices(i1);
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

bool simd_paths_enabled() { return g_simd.load(std::memory_order_relaxed); }
void set_simd_paths_enabled(bool on) { g_simd.store(on, std::memory_order_relaxed); }

}  // namespace plexa::ui::plot
