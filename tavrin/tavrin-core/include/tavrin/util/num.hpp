#pragma once
// Number texts and float-to-count conversions shared by the whole library.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin::util {

// Shortest decimal that reads back to the same double, positional (never an exponent), whole
// values without a fraction: 0, 0.1, -2, 125, 1e-7 -> "0.0000001"; "NaN", "inf", "-inf". A value
// whose positional form would pass 24 characters prints as %.6g does: 1e300 -> "1e+300".
std::string format_float(double v);

// Saturating conversion of a float to a count: NaN and negatives give 0, values past the range give
// the maximum, everything else is truncated toward zero. Every rate × seconds product goes through it.
std::size_t saturating_count(double v);
std::uint64_t saturating_u64(double v);
std::int64_t saturating_i64(double v);

// A rate or frequency is valid when finite and greater than zero.
inline bool valid_rate(double r) { return r > 0.0 && r <= 1.7976931348623157e308; }

// Overflow-checked arithmetic on counts; false on overflow.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool checked_add(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace tavrin::util
