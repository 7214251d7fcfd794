// Slepian tapers from the symmetric tridiagonal matrix of the concentration problem: bisection for
// the eigenvalues, inverse iteration for the vectors. No dense matrix is formed.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tavrin/dsp/spectral.hpp"

namespace tavrin::dsp::spectral {

namespace {

// The sum runs over a.size(), so b must be at least as long as a.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Takes out of x its part along each accepted vector. The projection p is not divided by the
// squared length of v, so those vectors must have unit norm.
void orthogonalise(std::vector<double>& x, const std::vector<std::vector<double>>& accepted) {
  for (const auto& v : accepted) {
    const double p = dot(x, v);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] -= p * v[i];
  }
}

void normalise(std::vector<double>& x) {
  const double ss = dot(x, x);
  if (ss > 0.0) {
    const double r = std::sqrt(ss);
    for (double& v : x) v /= r;
  }
}

// Lifts a tiny pivot to magnitude tol and keeps its sign, with 0 counting as positive, so that
// solve does not divide by zero.
double pivot_guard(double a, double tol) {
  if (std::fabs(a) < tol) return a < 0.0 ? -tol : tol;
  return a;
}

// Solves (T - lambda I) y = rhs by Gaussian elimination with partial pivoting.
std::vector<double> solve(const std::vector<double>& d, const std::vector<double>& e, double lambda, double tol,
                          std::vector<double> x) {
  // M must be at least 2 because of y[M - 2] below; dpss passes 3 or more. Row swaps create a
  // second superdiagonal, which sup2 holds.
  const std::size_t M = d.size();
  std::vector<double> a(M), sub(e), sup(e), sup2(M, 0.0);
  for (std::size_t i = 0; i < M; ++i) a[i] = d[i] - lambda;
  for (std::size_t r = 0; r + 1 < M; ++r) {
    if (std::fabs(a[r]) >= std::fabs(sub[r])) {
      a[r] = pivot_guard(a[r], tol);
      const double m = sub[r] / a[r];
      a[r + 1] -= m * sup[r];
      x[r + 1] -= m * x[r];
      sup2[r] = 0.0;
    } else {
      // Swaps rows r and r + 1, right-hand side included, so that the larger entry becomes the
      // pivot and |m| stays below 1.
      const double m = a[r] / sub[r];
      const double a_next = a[r + 1];
      a[r] = sub[r];
      a[r + 1] = sup[r] - m * a_next;
      sup[r] = a_next;
      if (r + 2 < M) {
        sup2[r] = sup[r + 1];
        sup[r + 1] = -(m * sup[r + 1]);
      }
      const double xr = x[r], xr1 = x[r + 1];
      x[r] = xr1;
      x[r + 1] = xr - m * xr1;
    }
  }
  // With lambda close to an eigenvalue this pivot may be almost zero. The guard lets y grow large
  // along the eigenvector, and normalise scales it back.
  a[M - 1] = pivot_guard(a[M - 1], tol);
  std::vector<double> y(M);
  y[M - 1] = x[M - 1] / a[M - 1];
  y[M - 2] = (x[M - 2] - sup[M - 2] * y[M - 1]) / a[M - 2];
  for (std::size_t i = M - 2; i-- > 0;) y[i] = ((x[i] - sup[i] * y[i + 1]) - sup2[i] * y[i + 2]) / a[i];
  return y;
}

}  // namespace

// Returns at most n + 1 tapers, ordered from the largest eigenvalue down, and treats kmax 0 as 1.
// Below two samples it returns K copies of a one-sample taper.
std::vector<std::vector<double>> dpss(std::size_t n, double half_nbw, std::size_t kmax) {
  const std::size_t K = std::max<std::size_t>(kmax, 1);
  if (n < 2) return std::vector<std::vector<double>>(K, std::vector<double>{1.0});
  const std::size_t M = n + 1;
  const std::size_t Kp = std::min(M, K);
  const double Md = static_cast<double>(M);

  const double c = std::cos((half_nbw / Md) * (2.0 * std::numbers::pi));
  std::vector<double> d(M), e(M - 1);
  // For M = 5, h runs 2, 1, 0, -1, -2 and e becomes 2, 3, 3, 2.
  for (std::size_t i = 0; i < M; ++i) {
    const double h = ((Md - 1.0) - 2.0 * static_cast<double>(i)) * 0.5;
    d[i] = h * h * c;
  }
  for (std::size_t i = 1; i < M; ++i) e[i - 1] = (static_cast<double>(i) * static_cast<double>(M - i)) * 0.5;

  // Gershgorin bounds: the eigenvalues lie between gl and gu, so bisection can start from there.
  double gl = INFINITY, gu = -INFINITY;
  for (std::size_t i = 0; i < M; ++i) {
    double r = 0.0;
    if (i > 0) r += std::fabs(e[i - 1]);
    if (i + 1 < M) r += std::fabs(e[i]);
    gl = std::min(gl, d[i] - r);
    gu = std::max(gu, d[i] + r);
  }
  const double tol = std::max({std::fabs(gl), std::fabs(gu), 1.0}) * std::ldexp(1.0, -52);
  const double w = std::max(gu - gl, 1.0);

  std::vector<std::vector<double>> accepted;
  accepted.reserve(Kp);
  for (std::size_t j = 0; j < Kp; ++j) {
    const std::size_t t = M - 1 - j;
    double lo = gl - w, hi = gu + w;
    for (int it = 0; it < 100; ++it) {
      const double mid = (hi + lo) * 0.5;
      double q = d[0] - mid;
      std::size_t count = q < 0.0 ? 1 : 0;
      for (std::size_t i = 1; i < M; ++i) {
        if (std::fabs(q) < tol) q = -tol;
        q = (d[i] - mid) - e[i - 1] * e[i - 1] / q;
        if (q < 0.0) ++count;
      }
      if (count > t) {
        hi = mid;
      } else {
        lo = mid;
      }
      if (hi - lo < 4.0 * tol) break;
    }
    const double lambda = (hi + lo) * 0.5;
    std::vector<double> x(M);
    // A fixed start vector makes the results repeatable.
    for (std::size_t i = 0; i < M; ++i) x[i] = std::sin(static_cast<double>(i) * 1.2345 + 0.6);
    for (int pass = 0; pass < 3; ++pass) {
      // Repeated in each pass, since rounding would let an earlier taper grow back into x.
      orthogonalise(x, accepted);
      x = solve(d, e, lambda, tol, std::move(x));
      normalise(x);
    }
    orthogonalise(x, accepted);
    normalise(x);
    accepted.push_back(std::move(x));
  }

  // Fixes the arbitrary sign: even tapers get a positive sum, odd ones a positive first sample of
  // notable size. A unit vector has mean square 1 / M, hence the threshold.
  const double thresh = std::max(1.0 / Md, 1e-7);
  for (std::size_t j = 0; j < accepted.size(); ++j) {
    auto& v = accepted[j];
    bool negate = false;
    if (j % 2 == 0) {
      double s = 0.0;
      for (double x : v) s += x;
      negate = s < 0.0;
    } else {
      for (double x : v) {
        if (x * x > thresh) {
          negate = x < 0.0;
          break;
        }
      }
    }
    if (negate) {
      for (double& x : v) x = -x;
    }
    // Drops the extra sample, so the unit norm holds for the M samples before this cut.
    v.resize(n);
  }
  return accepted;
}

}  // namespace tavrin::dsp::spectral
