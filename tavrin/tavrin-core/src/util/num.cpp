#include "tavrin/util/num.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tavrin::util {

namespace {
constexpr std::ptrdiff_t kPlainChars = 24;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation without precision is the shortest round-trip form; 1e308 needs ~310 chars.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return "NaN";
  // Past a couple of dozen characters (beyond about 1e24, below about 1e-17) nobody reads the
  // digits: six significant ones with an exponent, as %.6g prints them.
  if (end - buf > kPlainChars) return fmt::format("{:.6g}", v);
  return std::string(buf, end);
}

template <class T>
static T saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  if (v >= hi) return std::numeric_limits<T>::max();
  if (v <= lo) return std::numeric_limits<T>::min();
  return static_cast<T>(v);
}

std::size_t saturating_count(double v) { return saturate<std::size_t>(v); }
std::uint64_t saturating_u64(double v) { return saturate<std::uint64_t>(v); }
std::int64_t saturating_i64(double v) { return saturate<std::int64_t>(v); }

}  // namespace tavrin::util
