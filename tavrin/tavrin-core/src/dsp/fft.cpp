/*
 * Wraps FFTW's double-precision transforms in plan objects that destroy their plans with
 * themselves. A length is planned twice, once for SIMD-aligned buffers and once for other
 * addresses, and execution picks by the pointers it receives. One mutex covers planning and
 * destroying, which FFTW does not allow concurrently, while execution takes no lock. Transforms
 * are unscaled, so a forward and inverse pair multiplies the data by the length.
 */
#include "tavrin/dsp/fft.hpp"

#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

namespace tavrin::dsp::fft {

namespace {

std::mutex& fftw_mutex() {
  static std::mutex mu;
  return mu;
}

// Passing buf as input and output makes the plan in-place, so it must be executed in-place too.
// FFTW_ESTIMATE plans without touching the contents of buf.
fftw_plan make(std::size_t n, Direction dir, fftw_complex* buf, unsigned extra) {
  const int sign = dir == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
  fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
  return fftw_plan_guru64_dft(1, &dim, 0, nullptr, buf, buf, sign, FFTW_ESTIMATE | extra);
}

}  // namespace

FftPlan::FftPlan(std::size_t n, Direction dir) : n_(n), dir_(dir) {
  if (n == 0) return;
  std::lock_guard lock(fftw_mutex());
  // The size test keeps the byte count from overflowing. A length that fails it ends in bad_alloc,
  // like a failed allocation.
  auto* buf = n <= SIZE_MAX / sizeof(fftw_complex) ? static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n))
                                                   : nullptr;
  if (buf) {
    aligned_ = make(n, dir, buf, 0);
    unaligned_ = make(n, dir, buf, FFTW_UNALIGNED);
    fftw_free(buf);
  }
  // A destructor does not run for an object whose constructor throws, so a plan that did succeed
  // is destroyed here, still under the lock.
  if (!aligned_ || !unaligned_) {
    if (aligned_) fftw_destroy_plan(static_cast<fftw_plan>(aligned_));
    if (unaligned_) fftw_destroy_plan(static_cast<fftw_plan>(unaligned_));
    throw std::bad_alloc();
  }
}

FftPlan::~FftPlan() {
  if (!aligned_ && !unaligned_) return;
  std::lock_guard lock(fftw_mutex());
  if (aligned_) fftw_destroy_plan(static_cast<fftw_plan>(aligned_));
  if (unaligned_) fftw_destroy_plan(static_cast<fftw_plan>(unaligned_));
}

void FftPlan::process(std::span<std::complex<double>> data) const {
  // A span that is too short stays untouched; in a longer one the first n_ elements are
  // transformed.
  if (n_ == 0 || data.size() < n_) return;
  auto* p = reinterpret_cast<fftw_complex*>(data.data());
  // A buffer allocated like the planning buffer can take the SIMD plan.
  const bool same = fftw_alignment_of(reinterpret_cast<double*>(p)) == 0;
  fftw_execute_dft(static_cast<fftw_plan>(same ? aligned_ : unaligned_), p, p);
}

// Unlike FftPlan, this constructor does not throw when planning fails, which is why
// shared_real_plan asks valid() before keeping the object.
RealFftPlan::RealFftPlan(std::size_t n) : n_(n) {
  if (n == 0) return;
  const std::size_t bins = n / 2 + 1;
  if (n > SIZE_MAX / sizeof(fftw_complex)) return;
  std::lock_guard lock(fftw_mutex());
  auto* re = static_cast<double*>(fftw_malloc(sizeof(double) * n));
  auto* cx = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * bins));
  if (re && cx) {
    fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
    const unsigned flags[2] = {FFTW_ESTIMATE, FFTW_ESTIMATE | FFTW_UNALIGNED};
    // Slot 0 needs aligned buffers and slot 1 takes any; forward and inverse index by the same
    // rule.
    for (int k = 0; k < 2; ++k) {
      fwd_[k] = fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, re, cx, flags[k]);
      inv_[k] = fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, cx, re, flags[k]);
    }
  }
  fftw_free(re);
  fftw_free(cx);
}

RealFftPlan::~RealFftPlan() {
  std::lock_guard lock(fftw_mutex());
  for (void* p : {fwd_[0], fwd_[1], inv_[0], inv_[1]})
    if (p) fftw_destroy_plan(static_cast<fftw_plan>(p));
}

// out needs room for n / 2 + 1 bins, for example 5 for a length of 8.
void RealFftPlan::forward(const double* in, std::complex<double>* out) const {
  if (n_ == 0) return;
  auto* o = reinterpret_cast<fftw_complex*>(out);
  const bool aligned =
      fftw_alignment_of(const_cast<double*>(in)) == 0 && fftw_alignment_of(reinterpret_cast<double*>(o)) == 0;
  fftw_execute_dft_r2c(static_cast<fftw_plan>(fwd_[aligned ? 0 : 1]), const_cast<double*>(in), o);
}

// FFTW's complex-to-real transform may overwrite its input, so the contents of in must not be
// relied on afterwards.
void RealFftPlan::inverse(std::complex<double>* in, double* out) const {
  if (n_ == 0) return;
  auto* i = reinterpret_cast<fftw_complex*>(in);
  const bool aligned = fftw_alignment_of(reinterpret_cast<double*>(i)) == 0 && fftw_alignment_of(out) == 0;
  fftw_execute_dft_c2r(static_cast<fftw_plan>(inv_[aligned ? 0 : 1]), i, out);
}

std::shared_ptr<const RealFftPlan> shared_real_plan(std::size_t n) {
  // A few lengths: a resampling of many blocks of one size plans once, odd sizes do not pile up.
  constexpr std::size_t kKept = 16;
  static std::mutex mu;
  static std::deque<std::shared_ptr<const RealFftPlan>> kept;
  std::lock_guard lock(mu);
  for (const auto& p : kept)
    if (p->len() == n) return p;
  // Planning happens with mu held, so two threads asking for the same new length share one plan.
  auto p = std::make_shared<const RealFftPlan>(n);
  if (!p->valid()) return nullptr;
  kept.push_back(p);
  // Drops the plan inserted first, whether or not it was used lately. Callers holding its
  // shared_ptr keep it alive.
  if (kept.size() > kKept) kept.pop_front();
  return p;
}

// Nothing here locks cache_, so concurrent calls on one planner need outside synchronisation. If
// the constructor throws, no entry is stored.
std::shared_ptr<const FftPlan> FftPlanner::plan(std::size_t n, Direction dir) {
  auto key = std::make_pair(n, static_cast<int>(dir));
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  auto p = std::make_shared<const FftPlan>(n, dir);
  cache_.emplace(key, p);
  return p;
}

}  // namespace tavrin::dsp::fft
