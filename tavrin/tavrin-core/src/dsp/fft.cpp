#include "tavrin/dsp/fft.hpp"

#include <fftw3.h>

#include <cstdlib>
#include <mutex>

namespace tavrin::dsp::fft {

namespace {

std::mutex& fftw_mutex() {
    static std::mutex mu;
    return mu;
}

fftw_plan make(std::size_t n, Direction dir, fftw_complex* buf, unsigned extra) {
    const int sign = dir == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
    return fftw_plan_guru64_dft(1, &dim, 0, nullptr, buf, buf, sign, FFTW_ESTIMATE | extra);
}

}  // namespace

FftPlan::FftPlan(std::size_t n, Direction dir) : n_(n), dir_(dir) {
    if (n == 0) return;
    std::lock_guard lock(fftw_mutex());
    auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    if (!buf) std::abort();
    aligned_ = make(n, dir, buf, 0);
    unaligned_ = make(n, dir, buf, FFTW_UNALIGNED);
    fftw_free(buf);
    if (!aligned_ || !unaligned_) std::abort();
}

FftPlan::~FftPlan() {
    if (!aligned_ && !unaligned_) return;
    std::lock_guard lock(fftw_mutex());
    if (aligned_) fftw_destroy_plan(static_cast<fftw_plan>(aligned_));
    if (unaligned_) fftw_destroy_plan(static_cast<fftw_plan>(unaligned_));
}

void FftPlan::process(std::span<std::complex<double>> data) const {
    if (n_ == 0 || data.size() < n_) return;
    auto* p = reinterpret_cast<fftw_complex*>(data.data());
    // A buffer allocated like the planning buffer can take the SIMD plan.
    const bool same = fftw_alignment_of(reinterpret_cast<double*>(p)) == 0;
    fftw_execute_dft(static_cast<fftw_plan>(same ? aligned_ : unaligned_), p, p);
}

std::shared_ptr<const FftPlan> FftPlanner::plan(std::size_t n, Direction dir) {
    auto key = std::make_pair(n, static_cast<int>(dir));
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    auto p = std::make_shared<const FftPlan>(n, dir);
    cache_.emplace(key, p);
    return p;
}

}  // namespace tavrin::dsp::fft
