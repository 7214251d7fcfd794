#pragma once
// Per-row loops: on the process-wide worker pool when asked, else in row order. Every row runs the
// same sequential steps, so the split never changes a result.

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tavrin::dsp::rows {

// Most per-row routines go parallel only above this many rows.
inline constexpr std::size_t kParallelAbove = 3;

template <class F>
void for_each(std::size_t n, bool parallel, F&& f) {
  if (parallel && n > 1) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) f(i);
  }
}

// The same over runs of rows, so that a task can reuse its buffers from row to row.
template <class F>
void for_each_chunk(std::size_t n, bool parallel, F&& f) {
  if (parallel && n > 1) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
  } else if (n > 0) {
    f(0, n);
  }
}

}  // namespace tavrin::dsp::rows
