/*
 * Computes means and standard deviations, removes means and trends, and re-references blocks of n
 * channels stored row after row. The block functions check the shape first and then cut the block
 * into rows of L = length / n samples; apart from re-referencing, they may run the rows in
 * parallel, each row touching its own samples. A length that n does not divide is an error, an
 * empty block is not. Polynomial detrending cuts each row further into windows and treats them one
 * at a time.
 */
#include "tavrin/dsp/stats.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/rows.hpp"
#include "tavrin/poly/poly.hpp"

namespace tavrin::dsp::stats {

// Summing by halves makes rounding error grow slowly with length. The cut is rounded down to a
// multiple of 8: n = 300 splits into 144 and 156, and those into 72 + 72 and 72 + 84. Moving the
// cut or the 128 limit can change the last bits of results.
double pairwise_sum(std::span<const double> a) {
  const std::size_t n = a.size();
  if (n < 8) {
    double res = 0.0;
    for (double v : a) res += v;
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[static_cast<std::size_t>(j)];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t h = n / 2;
  h -= h % 8;
  return pairwise_sum(a.first(h)) + pairwise_sum(a.subspan(h));
}

namespace {

// Shape check shared by the block operations; false (with no error) for an empty block.
Result<bool> shape(std::size_t len, std::size_t n) {
  // Tested before the modulo below, which would divide by zero, so zero channels is an error even
  // for an empty block.
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  if (len == 0) return false;
  if (len % n != 0) return fail(TavrinError::dimension_mismatch(len, n));
  return true;
}

double plain_sum(std::span<const double> x) {
  double s = -0.0;
  for (double v : x) s += v;
  return s;
}

template <class RowFn>
Result<std::vector<double>> per_row_value(std::span<const double> block, std::size_t n, RowFn fn) {
  auto ok = shape(block.size(), n);
  if (!ok) return fail(ok.error());
  if (!*ok) return std::vector<double>{};
  const std::size_t L = block.size() / n;
  std::vector<double> out(n);
  rows::for_each(n, n > rows::kParallelAbove, [&](std::size_t c) { out[c] = fn(block.subspan(c * L, L)); });
  return out;
}

template <class RowFn>
Status per_row_inplace(std::span<double> block, std::size_t n, RowFn fn) {
  auto ok = shape(block.size(), n);
  if (!ok) return fail(ok.error());
  if (!*ok) return {};
  const std::size_t L = block.size() / n;
  rows::for_each(n, n > rows::kParallelAbove, [&](std::size_t c) { fn(block.subspan(c * L, L)); });
  return {};
}

// A NaN or infinite mean leaves the row as it was, so one bad sample does not spread to the
// others.
void demean_row(std::span<double> x) {
  const double m = plain_sum(x) / static_cast<double>(x.size());
  if (!std::isfinite(m)) return;
  for (double& v : x) v -= m;
}

// Fits a line on an axis running from -1 to 1, whose points sum to zero, so mean and slope can be
// found separately. D is the sum of squares of that axis. For 1, 2, 6: T = 5, D = 2, slope 2.5 and
// mean 3, leaving 0.5, -1, 0.5.
void detrend_row(std::span<double> x) {
  const std::size_t n = x.size();
  if (n < 2) return;
  const double nd = static_cast<double>(n);
  const double l = 2.0 / (nd - 1.0);
  double S = 0.0, T = 0.0;
  for (std::size_t i = 0; i < n; ++i) S += x[i];
  for (std::size_t i = 0; i < n; ++i) T += x[i] * ((static_cast<double>(i) * l) - 1.0);
  const double D = ((nd + 1.0) * nd) / ((nd - 1.0) * 3.0);
  if (std::fabs(D) < 1e-12) return;
  const double slope = T / D, mean = S / nd;
  for (std::size_t i = 0; i < n; ++i) x[i] -= (mean + slope * ((static_cast<double>(i) * l) - 1.0));
}

void subtract_mean(std::span<double> w) {
  const double m = pairwise_sum(w) / static_cast<double>(w.size());
  for (double& v : w) v -= m;
}

struct Scratch {
  std::vector<double> axis;
  std::vector<double> fit;
};

// Takes the orders in the given sequence, each fitted to what the previous one left. The early
// exits for short windows and non-finite samples fall back to plain mean removal.
void detrend_window(std::span<double> w, std::span<const std::size_t> orders, std::size_t K, Scratch& s) {
  const std::size_t n = w.size();
  // K = 3 needs at least 4 samples; a shorter window loses just its mean, even if a lower order in
  // the list would fit.
  if (n < K + 1) {
    subtract_mean(w);
    return;
  }
  if (std::any_of(w.begin(), w.end(), [](double v) { return !std::isfinite(v); })) {
    std::vector<double> finite;
    for (double v : w) {
      if (std::isfinite(v)) finite.push_back(v);
    }
    // Gaps take the mean of the finite samples: 1, NaN, 3 becomes 1, 2, 3 and then -1, 0, 1.
    const double fill = finite.empty() ? 0.0 : pairwise_sum(finite) / static_cast<double>(finite.size());
    for (double& v : w) {
      if (!std::isfinite(v)) v = fill;
    }
    subtract_mean(w);
    return;
  }
  const double m = pairwise_sum(w) / static_cast<double>(n);
  if (std::all_of(w.begin(), w.end(), [m](double v) { return v == m; })) return;
  s.axis.resize(n);
  // A one-sample window equals its own mean and has returned above, so n - 1 is not zero here.
  const double step = 2.0 / (static_cast<double>(n) - 1.0);
  for (std::size_t j = 0; j < n; ++j) s.axis[j] = step * static_cast<double>(j) - 1.0;
  s.axis[n - 1] = 1.0;
  for (std::size_t k : orders) {
    if (n < k + 1) continue;
    auto coeffs = poly::polyfit(s.axis, w, k, 1e-12);
    if (!coeffs) {
      // A failed fit is retried as a straight line and then falls back to the mean, which ends the
      // window and drops the remaining orders.
      if (k == 1 || n == 1) {
        subtract_mean(w);
        return;
      }
      coeffs = poly::polyfit(s.axis, w, 1, 1e-12);
      if (!coeffs) {
        subtract_mean(w);
        return;
      }
    }
    poly::polyval(*coeffs, s.axis, s.fit);
    for (std::size_t j = 0; j < n; ++j) w[j] -= s.fit[j];
  }
}

// A row of 2500 with W = 1000 gives windows of 1000, 1000 and 500.
void poly_detrend_row(std::span<double> row, std::span<const std::size_t> orders, std::size_t W, Scratch& s) {
  if (row.empty() || orders.empty() || W == 0) return;
  const std::size_t K = *std::max_element(orders.begin(), orders.end());
  for (std::size_t start = 0; start < row.size(); start += W) {
    detrend_window(row.subspan(start, std::min(W, row.size() - start)), orders, K, s);
  }
}

}  // namespace

double mean(std::span<const double> x) {
  if (x.empty()) return NAN;
  return plain_sum(x) / static_cast<double>(x.size());
}

// Divides by n - 1: 2, 4, 6 gives sqrt(8 / 2) = 2. Fewer than two samples give NaN.
double std_dev(std::span<const double> x) {
  const std::size_t n = x.size();
  if (n < 2) return NAN;
  const double m = plain_sum(x) / static_cast<double>(n);
  double ss = -0.0;
  for (double v : x) ss += (v - m) * (v - m);
  return std::sqrt(ss / (static_cast<double>(n) - 1.0));
}

Result<std::vector<double>> mean(std::span<const double> block, std::size_t n) {
  return per_row_value(block, n, [](std::span<const double> r) { return mean(r); });
}

Result<std::vector<double>> std_dev(std::span<const double> block, std::size_t n) {
  return per_row_value(block, n, [](std::span<const double> r) { return std_dev(r); });
}

Status demean(std::span<double> block, std::size_t n) { return per_row_inplace(block, n, demean_row); }

Status detrend(std::span<double> block, std::size_t n) { return per_row_inplace(block, n, detrend_row); }

// Both index lists are checked before a sample changes, so a failure leaves the block intact. An
// index listed twice counts twice, in the average or in the subtraction.
Status apply_reference(std::span<double> block, std::size_t n, std::span<const std::size_t> ref_from,
                       std::span<const std::size_t> ref_to) {
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!block.empty() && block.size() % n != 0) return fail(TavrinError::dimension_mismatch(block.size(), n));
  for (auto list : {ref_from, ref_to}) {
    for (std::size_t idx : list) {
      if (idx >= n) {
        return fail(TavrinError::invalid_parameter("reference channel index " + std::to_string(idx) +
                                                   " is out of range for " + std::to_string(n) + " channels"));
      }
    }
  }
  if (block.empty() || ref_from.empty()) return {};
  const std::size_t L = block.size() / n;
  // The reference is finished before the subtraction, because a channel may be in both lists.
  // Values 1, 3, 8 at one instant, averaged over channels 0 and 1 and applied to all three, give
  // reference 2 and result -1, 1, 6.
  std::vector<double> ref(L, 0.0);
  for (std::size_t r : ref_from) {
    for (std::size_t t = 0; t < L; ++t) ref[t] += block[r * L + t];
  }
  const double count = static_cast<double>(ref_from.size());
  for (double& v : ref) v /= count;
  for (std::size_t r : ref_to) {
    for (std::size_t t = 0; t < L; ++t) block[r * L + t] -= ref[t];
  }
  return {};
}

// Empty orders or a zero window_size leave the samples unchanged and still succeed.
Status poly_detrend(std::span<double> block, std::size_t n, std::span<const std::size_t> orders,
                    std::size_t window_size) {
  auto ok = shape(block.size(), n);
  if (!ok) return fail(ok.error());
  if (!*ok) return {};
  const std::size_t L = block.size() / n;
  auto run = [&](std::size_t lo, std::size_t hi) {
    Scratch s;  // one pair of buffers per worker task
    for (std::size_t c = lo; c < hi; ++c) poly_detrend_row(block.subspan(c * L, L), orders, window_size, s);
  };
  if (n > rows::kParallelAbove) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
  } else {
    run(0, n);
  }
  return {};
}

}  // namespace tavrin::dsp::stats
