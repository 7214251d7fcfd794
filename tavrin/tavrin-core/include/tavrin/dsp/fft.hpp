#pragma once
// Complex double-precision FFT plans (unnormalised) handed out by length and direction.
// Plans are immutable and may run on any thread at once; planning itself is serialised
// process-wide, because the underlying FFT library's planner is not thread-safe.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tavrin::dsp::fft {

enum class Direction { Forward, Inverse };

class FftPlan {
 public:
  FftPlan(std::size_t n, Direction dir);  // throws std::bad_alloc when n cannot be planned
  ~FftPlan();
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  std::size_t len() const { return n_; }
  Direction direction() const { return dir_; }
  // In place over exactly len() values: X[k] = sum_j x[j] e^(-+2 pi i jk/n).
  void process(std::span<std::complex<double>> data) const;

 private:
  std::size_t n_;
  Direction dir_;
  void* aligned_ = nullptr;    // plan for SIMD-aligned buffers
  void* unaligned_ = nullptr;  // plan for any other buffer
};

// Transforms of n real values: forward gives the n/2 + 1 bins of non-negative frequency, inverse
// takes them back to n reals (unnormalised; the imaginary parts of bin 0 and, for even n, bin n/2
// are ignored). Made by shared_real_plan.
class RealFftPlan {
 public:
  explicit RealFftPlan(std::size_t n);  // check valid(): a length that cannot be planned is refused
  ~RealFftPlan();
  RealFftPlan(const RealFftPlan&) = delete;
  RealFftPlan& operator=(const RealFftPlan&) = delete;

  bool valid() const { return n_ == 0 || (fwd_[0] && fwd_[1] && inv_[0] && inv_[1]); }
  std::size_t len() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  void forward(const double* in, std::complex<double>* out) const;
  void inverse(std::complex<double>* in, double* out) const;  // overwrites in

 private:
  std::size_t n_;
  void* fwd_[2] = {nullptr, nullptr};  // aligned, unaligned
  void* inv_[2] = {nullptr, nullptr};
};

// The process-wide real plan of length n (the last few lengths are kept), or NULL when that length
// cannot be planned or its buffers cannot be allocated.
std::shared_ptr<const RealFftPlan> shared_real_plan(std::size_t n);

// n values inside store, starting on a 64-byte boundary: every buffer then takes the same (SIMD)
// plan, so a transform's result does not depend on where its buffer happened to be allocated.
template <class T>
std::span<T> aligned_span(std::vector<T>& store, std::size_t n) {
  store.resize(n + 64 / sizeof(T));
  const auto addr = reinterpret_cast<std::uintptr_t>(store.data());
  return {store.data() + ((64 - addr % 64) % 64) / sizeof(T), n};
}

// A reusable planner: remembers one plan per (length, direction). Not internally locked; a
// planner shared between threads is guarded by its owner (see spectral::shared_fft_plan).
class FftPlanner {
 public:
  std::shared_ptr<const FftPlan> plan_forward(std::size_t n) { return plan(n, Direction::Forward); }
  std::shared_ptr<const FftPlan> plan_inverse(std::size_t n) { return plan(n, Direction::Inverse); }
  std::shared_ptr<const FftPlan> plan(std::size_t n, Direction dir);

 private:
  std::map<std::pair<std::size_t, int>, std::shared_ptr<const FftPlan>> cache_;
};

}  // namespace tavrin::dsp::fft
