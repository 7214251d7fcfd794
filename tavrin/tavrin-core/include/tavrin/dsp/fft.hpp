#pragma once
// Complex double-precision FFT plans (unnormalised) handed out by length and direction.
// Plans are immutable and may run on any thread at once; planning itself is serialised
// process-wide, because the underlying FFT library's planner is not thread-safe.

#include <complex>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <utility>

namespace tavrin::dsp::fft {

enum class Direction { Forward, Inverse };

class FftPlan {
public:
    FftPlan(std::size_t n, Direction dir);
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
