#include "tavrin/resample/resample.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>

#include "dsp/rows.hpp"
#include "tavrin/util/buffer.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::resample {

namespace rows = dsp::rows;

namespace {

TavrinError invalid(std::string m) { return TavrinError::invalid_parameter(std::move(m)); }

Status check_factors(std::size_t up, std::size_t down) {
  if (up == 0 || down == 0) return fail(invalid("Resampling factors must be > 0"));
  return {};
}

// ceil(n_in * up / down) with every product checked.
Result<std::size_t> out_len(std::size_t n_in, std::size_t up, std::size_t down) {
  std::size_t prod = 0, tmp = 0;
  if (!util::checked_mul(n_in, up, prod) || !util::checked_add(prod, down, tmp)) {
    return fail(invalid("resampling " + std::to_string(n_in) + " samples by up=" + std::to_string(up) +
                        " overflows the sample count"));
  }
  return prod / down + (prod % down != 0 ? 1 : 0);
}

double polyphase_one(std::span<const double> x, const std::vector<double>& taps, std::size_t up, std::size_t c) {
  const std::size_t v = (taps.size() - 1) / 2;
  const std::size_t n_in = x.size();
  const std::size_t j_lo = c >= v ? (c - v + up - 1) / up : 0;
  const std::size_t j_hi = std::min((c + v) / up, n_in - 1);
  double sum = 0.0;
  for (std::size_t j = j_lo; j <= j_hi; ++j) sum += x[j] * taps[v + c - j * up];
  return sum;
}

// Without upsampling every interior output meets all taps; four outputs are summed side by side
// (each still in increasing j from +0.0), which lets the CPU overlap their additions.
__attribute__((optimize("O3"))) void decimate_interior(const double* __restrict x, const double* __restrict taps,
                                                       std::size_t n_taps, std::size_t down, std::size_t first,
                                                       double* __restrict y, std::size_t count) {
  const std::size_t v = (n_taps - 1) / 2;
  std::size_t w = 0;
  for (; w + 4 <= count; w += 4) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    const double* base = x + (first + w) * down - v;
    for (std::size_t t = 0; t < n_taps; ++t) {
      const double h = taps[n_taps - 1 - t];
      for (std::size_t k = 0; k < 4; ++k) acc[k] += base[k * down + t] * h;
    }
    for (std::size_t k = 0; k < 4; ++k) y[w + k] = acc[k];
  }
  for (; w < count; ++w) {
    double acc = 0.0;
    const double* base = x + (first + w) * down - v;
    for (std::size_t t = 0; t < n_taps; ++t) acc += base[t] * taps[n_taps - 1 - t];
    y[w] = acc;
  }
}

void polyphase_row(std::span<const double> x, std::span<double> y, const std::vector<double>& taps, std::size_t up,
                   std::size_t down) {
  const std::size_t v = (taps.size() - 1) / 2;
  const std::size_t n_in = x.size();
  if (n_in == 0) {
    std::fill(y.begin(), y.end(), 0.0);
    return;
  }
  std::size_t w = 0;
  if (up == 1) {
    // Interior outputs: w * down - v >= 0 and w * down + v <= n_in - 1.
    const std::size_t w_lo = (v + down - 1) / down;
    const std::size_t w_hi = n_in - 1 >= v ? std::min(y.size(), (n_in - 1 - v) / down + 1) : 0;
    for (; w < std::min(w_lo, y.size()); ++w) y[w] = polyphase_one(x, taps, up, w * down);
    if (w_hi > w) {
      decimate_interior(x.data(), taps.data(), taps.size(), down, w, y.data() + w, w_hi - w);
      w = w_hi;
    }
  }
  for (; w < y.size(); ++w) y[w] = polyphase_one(x, taps, up, w * down);
}

}  // namespace

Result<Resampler> Resampler::make(std::size_t up, std::size_t down) {
  if (auto s = check_factors(up, down); !s) return fail(s.error());
  const std::size_t g = std::gcd(up, down);
  up /= g;
  down /= g;
  const std::size_t m = std::max(up, down);
  std::size_t L = 0, n_taps = 0;
  if (!util::checked_mul(m, 20, L) || !util::checked_add(L, 1, n_taps) || n_taps > kMaxTaps) {
    return fail(invalid("resampling factors up=" + std::to_string(up) + ", down=" + std::to_string(down) +
                        " need a filter longer than the " + std::to_string(kMaxTaps) + "-tap limit"));
  }
  Resampler r;
  r.up_ = up;
  r.down_ = down;
  r.taps_.resize(n_taps);
  const double inv_m = 1.0 / static_cast<double>(m);
  const double half = static_cast<double>(L) / 2.0;
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i <= L; ++i) {
    const double x = inv_m * (static_cast<double>(i) - half);
    const double h = std::fabs(x) < 1e-9 ? inv_m : inv_m * (std::sin(std::numbers::pi * x) / (std::numbers::pi * x));
    const double a = std::cos((static_cast<double>(i) * two_pi) / static_cast<double>(L)) * (-0.46) + 0.54;
    r.taps_[i] = (a * h) * static_cast<double>(up);
  }
  return r;
}

Result<std::vector<double>> Resampler::resample_channels(std::span<const double> data, std::size_t n) const {
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  if (data.empty()) return std::vector<double>{};
  if (data.size() % n != 0) return fail(TavrinError::dimension_mismatch(data.size(), n));
  if (up_ == 1 && down_ == 1) return std::vector<double>(data.begin(), data.end());
  const std::size_t n_in = data.size() / n;
  auto n_out = out_len(n_in, up_, down_);
  if (!n_out) return fail(n_out.error());
  std::size_t total = 0;
  if (!util::checked_mul(*n_out, n, total)) return fail(invalid("resampled block size overflows"));
  std::vector<double> out = util::buffer::zeros(total);
  rows::for_each(n, n > rows::kParallelAbove, [&](std::size_t c) {
    polyphase_row(data.subspan(c * n_in, n_in), std::span<double>(out).subspan(c * *n_out, *n_out), taps_, up_, down_);
  });
  return out;
}

Result<std::vector<double>> resample(std::span<const double> data, std::size_t n, std::size_t up, std::size_t down) {
  if (n == 0) return fail(TavrinError::invalid_channel_count(0));
  if (n > 1 && data.size() % n != 0) return fail(TavrinError::dimension_mismatch(data.size(), n));
  if (auto s = check_factors(up, down); !s) return fail(s.error());
  const std::size_t g = std::gcd(up, down);
  if (up / g == 1 && down / g == 1) return std::vector<double>(data.begin(), data.end());
  auto r = Resampler::make(up, down);
  if (!r) return fail(r.error());
  return r->resample_channels(data, n);
}

// ---------------------------------------------------------------------------------------------

namespace {

// FFTW runs an odd real length with a prime factor above this through its real-data Rader
// transform, which allocates and faults in fresh buffers and reduces its indices the slow way on
// every call: at 2/3 of 150 000 samples (174 763, a prime) the inverse took most of a row.
// Even lengths it halves into a complex transform, which stays fast; they keep the plain path.
constexpr std::size_t kChirpFactorAbove = 1024;

bool slow_real_length(std::size_t n) {
  if (n % 2 == 0) return false;
  for (std::size_t p = 3; p <= kChirpFactorAbove && p * p <= n; p += 2)
    while (n % p == 0) n /= p;
  return n > kChirpFactorAbove;
}

// The smallest 2^a 3^b 5^c not below n.
std::size_t smooth_len(std::size_t n) {
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (std::size_t p5 = 1; p5 < best; p5 *= 5) {
    for (std::size_t p35 = p5; p35 < best; p35 *= 3) {
      std::size_t v = p35;
      while (v < n) v *= 2;
      best = std::min(best, v);
      if (p35 > best / 3) break;
    }
    if (p5 > best / 5) break;
  }
  return best;
}

// exp(i pi t^2 / n) with t^2 reduced modulo 2n exactly, so the angle stays within (-pi, pi].
std::complex<double> chirp_at(std::size_t t, std::size_t n) {
  const auto two_n = static_cast<unsigned __int128>(n) * 2;
  auto r = static_cast<double>(static_cast<unsigned __int128>(t) * t % two_n);
  if (r > static_cast<double>(n)) r -= 2.0 * static_cast<double>(n);
  const double a = std::numbers::pi * (r / static_cast<double>(n));
  return {std::cos(a), std::sin(a)};
}

// a * b written out: the library's complex product also checks for infinities on every call.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

// The inverse of length n over the kept bins 0 .. bins-1 of a real signal's spectrum, for the
// outputs first .. first+count-1 only. With W(t) = exp(i pi t^2 / n), e^(2 pi i km / n) =
// W(k) W(m) conj(W(m - k)), so the sum over k is a linear convolution of Y[k] W(k) with
// conj(W(first - (bins - 1) + s)), computed by two transforms of a fast length.
struct FftChirp {
  std::size_t n = 0, bins = 0, first = 0, final_len = 0, count = 0, conv_len = 0;
  // One block (a fresh one costs its first touch): W(k) for the kept bins, doubled where a bin stands
  // for its conjugate too; W(first + j) / n for the outputs; the transform of the conjugate chirps
  // divided by conv_len.
  std::vector<std::complex<double>, util::buffer::BlockAllocator<std::complex<double>>> store;
  std::span<const std::complex<double>> w_in, w_out, kernel;
  std::unique_ptr<const dsp::fft::FftPlan> forward, inverse;

  std::size_t bytes() const { return store.size() * sizeof(std::complex<double>); }

  static std::shared_ptr<const FftChirp> make(std::size_t n, std::size_t bins, std::size_t first,
                                              std::size_t final_len) {
    auto c = std::make_shared<FftChirp>();
    c->n = n;
    c->bins = bins;
    c->first = first;
    c->final_len = final_len;
    c->count = first < n ? std::min(final_len, n - first) : 0;
    if (c->count == 0) return c;
    const std::size_t count = c->count, taps = bins + count - 1;
    const std::size_t L = c->conv_len = smooth_len(taps);
    c->forward = std::make_unique<const dsp::fft::FftPlan>(L, dsp::fft::Direction::Forward);
    c->inverse = std::make_unique<const dsp::fft::FftPlan>(L, dsp::fft::Direction::Inverse);
    constexpr std::size_t kAlign = 64 / sizeof(std::complex<double>);
    c->store.resize(L + bins + count + kAlign);
    const auto all = std::span<std::complex<double>>(c->store);
    const auto addr = reinterpret_cast<std::uintptr_t>(all.data());
    const std::size_t off = ((64 - addr % 64) % 64) / sizeof(std::complex<double>);
    const auto g = all.subspan(off, L), w_in = all.subspan(off + L, bins), w_out = all.subspan(off + L + bins, count);
    const double inv_n = 1.0 / static_cast<double>(n);
    const auto shift = static_cast<std::ptrdiff_t>(first) - static_cast<std::ptrdiff_t>(bins - 1);
    // Each value on its own (W is even in t), so the split over threads changes nothing.
    const std::size_t total = L + bins + count;
    rows::for_each_chunk(total, total > (std::size_t{1} << 14), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (i < taps) {
          const std::ptrdiff_t t = shift + static_cast<std::ptrdiff_t>(i);
          g[i] = std::conj(chirp_at(static_cast<std::size_t>(t < 0 ? -t : t), n));
        } else if (i < L) {
          g[i] = {0.0, 0.0};
        } else if (i < L + bins) {
          const std::size_t k = i - L;
          w_in[k] = chirp_at(k, n) * (k == 0 || 2 * k == n ? 1.0 : 2.0);
        } else {
          const std::size_t j = i - L - bins;
          w_out[j] = chirp_at(first + j, n) * inv_n;
        }
      }
    });
    c->forward->process(g);
    const double inv_l = 1.0 / static_cast<double>(L);
    for (auto& v : g) v *= inv_l;
    c->kernel = g;
    c->w_in = w_in;
    c->w_out = w_out;
    return c;
  }
};

namespace {

// The set-ups of the last two shapes, if small: resampling block after block of one size plans and
// fills its tables once (they cost as much as several rows), and little memory stays behind.
std::shared_ptr<const FftChirp> shared_chirp(std::size_t n, std::size_t bins, std::size_t first,
                                             std::size_t final_len) {
  constexpr std::size_t kKept = 2;
  constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  static std::mutex mu;
  static std::deque<std::shared_ptr<const FftChirp>> kept;
  auto same = [&](const FftChirp& c) {
    return c.n == n && c.bins == bins && c.first == first && c.final_len == final_len;
  };
  {
    std::lock_guard lock(mu);
    for (const auto& c : kept)
      if (same(*c)) return c;
  }
  auto c = FftChirp::make(n, bins, first, final_len);
  if (c->bytes() <= kKeepBytes) {
    std::lock_guard lock(mu);
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return same(*k); })) kept.push_back(c);
    if (kept.size() > kKept) kept.pop_front();
  }
  return c;
}

}  // namespace

namespace {

struct FftScratch {
  std::vector<double> row_store, out_store;
  std::vector<std::complex<double>> spec_store, y_store, conv_store;

  // Buffers of a much longer call are given back; the usual sizes stay for the next call.
  void trim() {
    constexpr std::size_t kKeep = std::size_t{12} << 20;
    const std::size_t bytes =
        (row_store.capacity() + out_store.capacity()) * sizeof(double) +
        (spec_store.capacity() + y_store.capacity() + conv_store.capacity()) * sizeof(std::complex<double>);
    if (bytes > kKeep) *this = FftScratch{};
  }
};

// One scratch per worker thread, kept between calls: fresh buffers per task touched fresh pages,
// which cost more than the transforms.
FftScratch& thread_scratch() {
  thread_local FftScratch w;
  return w;
}

// The kept bins (c.bins of them) through the chirp convolution into the output row.
void chirp_inverse(std::span<const std::complex<double>> spec, std::span<double> out, const FftChirp& c,
                   FftScratch& w) {
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(c.count, out.size())), out.end(), 0.0);
  if (c.count == 0) return;
  const auto buf = dsp::fft::aligned_span(w.conv_store, c.conv_len);
  for (std::size_t k = 0; k < c.bins; ++k) buf[k] = mul(spec[k], c.w_in[k]);
  std::fill(buf.begin() + static_cast<std::ptrdiff_t>(c.bins), buf.end(), std::complex<double>(0.0, 0.0));
  c.forward->process(buf);
  for (std::size_t k = 0; k < c.conv_len; ++k) buf[k] = mul(buf[k], c.kernel[k]);
  c.inverse->process(buf);
  for (std::size_t j = 0; j < c.count; ++j) {
    const auto v = buf[j + c.bins - 1];
    out[j] = v.real() * c.w_out[j].real() - v.imag() * c.w_out[j].imag();
  }
}

void fft_row(std::span<const double> x, std::span<double> out, const FftResampleSetup& s, FftScratch& w) {
  const std::size_t n = x.size(), P = s.padded;
  const auto buf = dsp::fft::aligned_span(w.row_store, P);
  const std::size_t rl = std::min(s.left, n - 1), rr = std::min(s.right, n - 1);
  const std::size_t zl = s.left + 1 > n ? s.left + 1 - n : 0;
  const std::size_t zr = s.right + 1 > n ? s.right + 1 - n : 0;
  std::size_t i = 0;
  for (std::size_t k = 0; k < zl; ++k) buf[i++] = 0.0;
  for (std::size_t k = rl; k >= 1; --k) buf[i++] = 2.0 * x[0] - x[k];
  for (double v : x) buf[i++] = v;
  for (std::size_t k = 0; k < rr; ++k) buf[i++] = 2.0 * x[n - 1] - x[n - 2 - k];
  for (std::size_t k = 0; k < zr; ++k) buf[i++] = 0.0;
  const std::size_t D = P / 2 + 1;
  const auto spec = dsp::fft::aligned_span(w.spec_store, D);
  s.forward->forward(buf.data(), spec.data());

  if (s.use_len % 2 == 0 && s.use_len / 2 < D) spec[s.use_len / 2] *= s.shorter ? 2.0 : 0.5;
  for (std::size_t k = 0; k < D; ++k) spec[k] *= s.scale;

  // The kept bins of the new length; the inverse takes the upper half as their conjugates.
  const std::size_t nl = s.new_len;
  if (s.chirp) {
    chirp_inverse(spec, out, *s.chirp, w);
    return;
  }
  const std::size_t keep = std::min(nl / 2 + 1, D);
  const auto Y = dsp::fft::aligned_span(w.y_store, nl / 2 + 1);
  for (std::size_t k = 0; k < Y.size(); ++k) Y[k] = k < keep ? spec[k] : std::complex<double>(0.0, 0.0);
  const auto y = dsp::fft::aligned_span(w.out_store, nl);
  s.inverse->inverse(Y.data(), y.data());
  const double inv = 1.0 / static_cast<double>(nl);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::size_t src = s.remove_left + k;
    out[k] = src < nl ? y[src] * inv : 0.0;
  }
}

}  // namespace

Result<util::buffer::Samples> resample_fft(std::span<const double> data, std::size_t n_channels, double up,
                                           double down) {
  if (n_channels == 0) return fail(TavrinError::invalid_channel_count(0));
  if (data.size() % n_channels != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_channels));
  if (!util::valid_rate(up) || !util::valid_rate(down)) {
    return fail(invalid("resample factors up=" + util::format_float(up) + ", down=" + util::format_float(down) +
                        " must be finite and > 0"));
  }
  if (data.empty()) return util::buffer::Samples{};
  FftResampleSetup s;
  s.n = data.size() / n_channels;
  const std::size_t n = s.n;
  const std::size_t target = n + 2 * std::min<std::size_t>(n / 8, 100);
  std::size_t P = 1;
  while (P < target) P <<= 1;
  s.padded = P;
  const std::size_t pad = P - n;
  s.left = pad / 2;
  s.right = s.left + pad % 2;
  const double r = up / down;
  const double new_len = std::nearbyint(r * static_cast<double>(P));
  // Past this the output could never be allocated; refuse rather than saturate.
  if (!(new_len < 0x1p48) || !(r * static_cast<double>(n) < 0x1p48)) {
    return fail(invalid("resample factors up=" + util::format_float(up) + ", down=" + util::format_float(down) +
                        " give an output too long for " + std::to_string(n) + " samples"));
  }
  s.new_len = std::max<std::size_t>(util::saturating_count(new_len), 1);
  s.final_len = std::max<std::size_t>(util::saturating_count(std::nearbyint(r * static_cast<double>(n))), 1);
  s.remove_left = util::saturating_count(std::nearbyint(r * static_cast<double>(s.left)));
  s.shorter = s.new_len < P;
  s.use_len = std::min(s.new_len, P);
  s.scale = static_cast<double>(s.new_len) / static_cast<double>(P);
  std::size_t total = 0;
  if (!util::checked_mul(s.final_len, n_channels, total)) return fail(invalid("resampled block size overflows"));
  // The result first: a length past memory is a failed allocation, not a failed plan.
  util::buffer::Samples out = util::buffer::uninitialised(total);  // every row writes all its values
  s.forward = dsp::fft::shared_real_plan(P);
  if (slow_real_length(s.new_len)) {
    s.chirp = shared_chirp(s.new_len, std::min(s.new_len / 2 + 1, P / 2 + 1), s.remove_left, s.final_len);
  } else {
    s.inverse = dsp::fft::shared_real_plan(s.new_len);
  }
  if (!s.forward || !(s.inverse || s.chirp))
    return fail(invalid("resample factors up=" + util::format_float(up) + ", down=" + util::format_float(down) +
                        " need a transform of " + std::to_string(s.forward ? s.new_len : P) +
                        " points, which cannot be set up"));
  rows::for_each_chunk(n_channels, n_channels > rows::kParallelAbove, [&](std::size_t lo, std::size_t hi) {
    FftScratch& w = thread_scratch();
    for (std::size_t c = lo; c < hi; ++c) {
      fft_row(data.subspan(c * n, n), std::span<double>(out).subspan(c * s.final_len, s.final_len), s, w);
    }
    w.trim();
  });
  return out;
}

}  // namespace tavrin::resample
