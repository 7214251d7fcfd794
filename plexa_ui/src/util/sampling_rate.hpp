#pragma once
// The sampling rates the program accepts from any source, live or on file.
#include <optional>
#include <string>

namespace plexa::util {

// No source here delivers more; a count derived from a larger rate would not fit in memory.
inline constexpr double kMaxSamplingRate = 100'000.0;

// Why a stream with this rate cannot be used (not finite, negative, above kMaxSamplingRate), or
// none. A rate of 0 means the source gives none.
std::optional<std::string> sampling_rate_problem(double srate);

}  // namespace plexa::util
