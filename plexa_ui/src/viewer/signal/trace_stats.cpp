#include "viewer/signal/trace_stats.hpp"

#include "viewer/signal/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plexa::viewer::signal {

namespace {

void add_in_order(TraceStats& st, double x) {
  if (!std::isnan(x)) {
    st.lo = std::min(st.lo, x);
    st.hi = std::max(st.hi, x);
    if (std::isfinite(x)) {
      ++st.finite;
      st.finite_lo = std::min(st.finite_lo, x);
      st.finite_hi = std::max(st.finite_hi, x);
    }
  }
}

TraceStats trace_stats_in_order(std::span<const double> v) {
  TraceStats st;
  for (double x : v) add_in_order(st, x);
  return st;
}

}  // namespace

// The same figures two lanes at a time. Extremes do not depend on the order in which the values
// are met, except which of two equal zeros (-0 and +0) is kept: a zero result is taken again in order.
TraceStats trace_stats(std::span<const double> v) {
#if defined(__SSE2__)
  const double inf = std::numeric_limits<double>::infinity();
  const __m128d pinf = _mm_set1_pd(inf), ninf = _mm_set1_pd(-inf), zero = _mm_setzero_pd();
  __m128d lo[2] = {pinf, pinf}, hi[2] = {ninf, ninf}, flo[2] = {pinf, pinf}, fhi[2] = {ninf, ninf};
  __m128i count = _mm_setzero_si128();
  const std::size_t n = v.size();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int j = 0; j < 2; ++j) {
      const __m128d x = _mm_loadu_pd(v.data() + k + 2 * j);
      // minpd(x, m) is x < m ? x : m, as std::min(m, x); a NaN x leaves m.
      lo[j] = _mm_min_pd(x, lo[j]);
      hi[j] = _mm_max_pd(x, hi[j]);
      const __m128d finite = _mm_cmpeq_pd(_mm_sub_pd(x, x), zero);
      flo[j] = _mm_min_pd(_mm_or_pd(_mm_and_pd(finite, x), _mm_andnot_pd(finite, pinf)), flo[j]);
      fhi[j] = _mm_max_pd(_mm_or_pd(_mm_and_pd(finite, x), _mm_andnot_pd(finite, ninf)), fhi[j]);
      count = _mm_sub_epi64(count, _mm_castpd_si128(finite));
    }
  }
  auto fold = [](const __m128d* r, bool min) {
    double a[4];
    _mm_storeu_pd(a, r[0]);
    _mm_storeu_pd(a + 2, r[1]);
    double m = a[0];
    for (int i = 1; i < 4; ++i) m = min ? std::min(m, a[i]) : std::max(m, a[i]);
    return m;
  };
  TraceStats st;
  st.lo = fold(lo, true);
  st.hi = fold(hi, false);
  st.finite_lo = fold(flo, true);
  st.finite_hi = fold(fhi, false);
  std::uint64_t c[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c), count);
  st.finite = static_cast<std::size_t>(c[0] + c[1]);
  for (; k < n; ++k) add_in_order(st, v[k]);
  if (st.lo == 0.0 || st.hi == 0.0 || st.finite_lo == 0.0 || st.finite_hi == 0.0) return trace_stats_in_order(v);
  return st;
#else
  return trace_stats_in_order(v);
#endif
}

// The figures of the rows' trace c from the figures of its whole blocks (kept across frames) and
// scans of the two partial blocks at the ends. Extremes do not depend on the order the values are met
// in except for equal zeros, so a zero result is taken again in order.
TraceStats row_stats(CausalBandpassRuntime& rt, std::size_t c) {
  constexpr std::uint64_t kBlock = 512;
  const auto& row = rt.rows[c];
  const std::uint64_t len = row.size(), total = rt.total_samples;
  if (total < len || len < 4 * kBlock || rt.rows_epoch == 0) return trace_stats(row);
  const std::uint64_t a0 = total - len;  // stream index of the row's first sample
  const std::uint64_t first = (a0 + kBlock - 1) / kBlock, end = total / kBlock;
  if (rt.blocks_epoch != rt.rows_epoch || rt.blocks.size() != rt.rows.size()) {
    rt.blocks.assign(rt.rows.size(), {});
    rt.blocks_epoch = rt.rows_epoch;
    rt.blocks_first = first;
  }
  auto& q = rt.blocks[c];
  // Every trace keeps the same blocks: the first trace of a frame moves the start for all.
  if (c == 0 && rt.blocks_first < first) {
    const std::uint64_t drop = first - rt.blocks_first;
    for (auto& d : rt.blocks)
      d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(drop, d.size())));
    rt.blocks_first = first;
  }
  if (rt.blocks_first != first) return trace_stats(row);
  auto to_run = [](const TraceStats& t) { return RunStats{t.lo, t.hi, t.finite_lo, t.finite_hi, t.finite}; };
  while (first + q.size() < end) {
    const std::uint64_t b = first + q.size();
    q.push_back(to_run(trace_stats(std::span<const double>(row).subspan(b * kBlock - a0, kBlock))));
  }
  TraceStats st = trace_stats(std::span<const double>(row).first(first * kBlock - a0));
  auto add = [&](const RunStats& r) {
    st.lo = std::min(st.lo, r.lo);
    st.hi = std::max(st.hi, r.hi);
    st.finite_lo = std::min(st.finite_lo, r.finite_lo);
    st.finite_hi = std::max(st.finite_hi, r.finite_hi);
    st.finite += r.finite;
  };
  for (std::uint64_t b = first; b < end; ++b) add(q[b - first]);
  add(to_run(trace_stats(std::span<const double>(row).subspan(end * kBlock - a0))));
  if (st.lo == 0.0 || st.hi == 0.0 || st.finite_lo == 0.0 || st.finite_hi == 0.0) return trace_stats_in_order(row);
  return st;
}

std::vector<TraceStats>& scratch_stats() {
  static thread_local std::vector<TraceStats> v;
  return v;
}
double quantile_from(std::span<const double> v, const TraceStats& st, double q, std::vector<double>& scratch) {
  if (q < 0.0) q = 0.0;
  if (q > 1.0) q = 1.0;
  const std::size_t n = st.finite;
  if (n == 0) return 0.0;
  const double pos = q * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  if (lo == hi && lo == 0) return st.finite_lo;
  if (lo == hi && lo == n - 1) return st.finite_hi;
  return quantile_linear(v, scratch, q);
}

}  // namespace plexa::viewer::signal
