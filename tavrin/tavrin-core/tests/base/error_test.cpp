/*
 * Pins the exact wording of TavrinError's display and debug texts, and the behaviour of the number
 * helpers format_float and saturating_count. The text tables compare whole strings, so a change in
 * wording, spacing or number of digits fails here.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tavrin/error.hpp"
#include "tavrin/util/num.hpp"

using tavrin::TavrinError;

// The factories do not judge their argument: a rate of 0.1 still gets the text that ends in "must
// be > 0". The display form of an SQLite error shows the message and leaves out the code, and
// too_few_channels has no prefix at all.
TEST(TavrinErrorText, DisplayTexts) {
  struct Case {
    TavrinError err;
    const char* text;
  } cases[] = {
      {TavrinError::fiff("bad tag"), "FIFF parse error: bad tag"},
      {TavrinError::npy("bad magic"), "NPY parse error: bad magic"},
      {TavrinError::dimension_mismatch(7, 2), "Invalid input dimensions: data length 7 is not divisible by 2 channels"},
      {TavrinError::invalid_sampling_rate(0.0), "Invalid sampling rate: 0 (must be > 0)"},
      {TavrinError::invalid_sampling_rate(0.1), "Invalid sampling rate: 0.1 (must be > 0)"},
      {TavrinError::invalid_sampling_rate(-2.0), "Invalid sampling rate: -2 (must be > 0)"},
      {TavrinError::invalid_sampling_rate(std::nan("")), "Invalid sampling rate: NaN (must be > 0)"},
      {TavrinError::invalid_sampling_rate(-INFINITY), "Invalid sampling rate: -inf (must be > 0)"},
      {TavrinError::invalid_channel_count(0), "Number of channels must be positive, got 0"},
      {TavrinError::insufficient_data(3, 10), "Data segment too short: 3 samples, minimum required is 10"},
      {TavrinError::invalid_parameter("x"), "Invalid parameter: x"},
      {TavrinError::too_few_channels("Too few good channels"), "Too few good channels"},
      {TavrinError::sqlite({1, "no such table: x"}), "SQLite error: no such table: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

// The debug form names the variant and lists its payload, with strings in quotes and numbers bare.
TEST(TavrinErrorText, DebugForm) {
  EXPECT_EQ(TavrinError::insufficient_data(3, 10).debug_string(), "InsufficientData(3, 10)");
  EXPECT_EQ(TavrinError::invalid_sampling_rate(1.5).debug_string(), "InvalidSamplingRate(1.5)");
  EXPECT_EQ(TavrinError::npy("x").debug_string(), "Npy(\"x\")");
}

// Up to 24 characters the value is written out in full: 1e21 takes 22. 1.2345678901234567e-11
// would take 29 (two for "0.", ten zeros, 17 digits) and falls back to the short form.
TEST(Num, FormatFloatIsShortestPositional) {
  struct Case {
    double v;
    const char* s;
  } cases[] = {
      {0.0, "0"},
      {125.0, "125"},
      {0.125, "0.125"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      // Past 24 characters a person reads six digits and an exponent, not hundreds of digits.
      {1e300, "1e+300"},
      {-1e300, "-1e+300"},
      {std::numeric_limits<double>::max(), "1.79769e+308"},
      {1e-300, "1e-300"},
      {std::numeric_limits<double>::denorm_min(), "4.94066e-324"},
      {1.2345678901234567e-11, "1.23457e-11"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavrin::util::format_float(c.v), c.s);
  // The error text follows the same length limit, so an extreme rate does not flood the message.
  EXPECT_EQ(TavrinError::invalid_sampling_rate(-1e300).to_string(), "Invalid sampling rate: -1e+300 (must be > 0)");
}

// A plain cast of NaN, a negative value such as -5 or a value beyond the range of size_t is
// undefined in C++. The helper gives 0 for the first two and the maximum for the last, and cuts
// fractions off.
TEST(Num, SaturatingCount) {
  using tavrin::util::saturating_count;
  EXPECT_EQ(saturating_count(std::nan("")), 0u);
  EXPECT_EQ(saturating_count(-5.0), 0u);
  EXPECT_EQ(saturating_count(2.9), 2u);
  EXPECT_EQ(saturating_count(1e300), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(saturating_count(INFINITY), std::numeric_limits<std::size_t>::max());
}

// Covers two numbers, one number, text, and a code with text. Quotes inside a payload come out
// escaped, and the SQLite code that the display form omits appears here.
TEST(TavrinErrorText, DebugFormOfEveryPayloadShape) {
  struct Case {
    TavrinError err;
    const char* text;
  } cases[] = {
      {TavrinError::dimension_mismatch(7, 2), "DimensionMismatch(7, 2)"},
      {TavrinError::invalid_channel_count(0), "InvalidChannelCount(0)"},
      {TavrinError::invalid_sampling_rate(0.0), "InvalidSamplingRate(0)"},
      {TavrinError::invalid_sampling_rate(std::nan("")), "InvalidSamplingRate(NaN)"},
      {TavrinError::fiff("Tag kind 200 not found"), "Fiff(\"Tag kind 200 not found\")"},
      {TavrinError::too_few_channels("say \"hi\""), "TooFewChannels(\"say \\\"hi\\\"\")"},
      {TavrinError::io_errno(2), "Io(\"No such file or directory (os error 2)\")"},
      {TavrinError::sqlite({14, "unable to open database file"}), "Sqlite(14, \"unable to open database file\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.debug_string(), c.text);
  // The system's message for error number 2 is part of the payload, so both forms carry it.
  EXPECT_EQ(TavrinError::io_errno(2).to_string(), "IO error: No such file or directory (os error 2)");
}
