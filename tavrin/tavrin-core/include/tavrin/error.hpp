#pragma once
// The signal library's one error type, returned by value from every fallible operation.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace tavrin {

// An operating-system I/O failure; `text` is what the system says about it.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_errno(int err);
  std::string to_string() const { return text; }
  bool operator==(const IoError&) const = default;
};

// A database-engine failure: extended result code and the engine's message.
struct SqliteError {
  int code = 0;
  std::string text;

  std::string to_string() const { return text; }
  bool operator==(const SqliteError&) const = default;
};

class TavrinError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Sqlite,
    Fiff,
    Npy,
    DimensionMismatch,
    InvalidSamplingRate,
    InvalidChannelCount,
    InsufficientData,
    InvalidParameter,
    TooFewChannels,
  };

  static TavrinError io(IoError e);
  static TavrinError io_errno(int err);
  static TavrinError sqlite(SqliteError e);
  static TavrinError fiff(std::string msg);
  static TavrinError npy(std::string msg);
  static TavrinError dimension_mismatch(std::uint64_t data_len, std::uint64_t n_channels);
  static TavrinError invalid_sampling_rate(double rate);
  static TavrinError invalid_channel_count(std::uint64_t count);
  static TavrinError insufficient_data(std::uint64_t samples, std::uint64_t minimum);
  static TavrinError invalid_parameter(std::string msg);
  static TavrinError too_few_channels(std::string msg);

  Kind kind() const { return kind_; }
  // Display text, e.g. "Invalid sampling rate: 0 (must be > 0)".
  std::string to_string() const;
  // Variant name and payload, e.g. "InsufficientData(3, 10)".
  std::string debug_string() const;

  // Payload accessors; each is meaningful only for the kinds that carry it.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const SqliteError* sqlite_error() const { return std::get_if<SqliteError>(&payload_); }
  const std::string& message() const;          // Fiff, Npy, InvalidParameter, TooFewChannels
  std::uint64_t first() const { return a_; }   // DimensionMismatch, InvalidChannelCount, InsufficientData
  std::uint64_t second() const { return b_; }  // DimensionMismatch, InsufficientData
  double rate() const { return rate_; }        // InvalidSamplingRate

  bool operator==(const TavrinError& o) const;

 private:
  explicit TavrinError(Kind k) : kind_(k) {}
  static TavrinError with_text(Kind k, std::string msg);
  Kind kind_;
  std::variant<std::monostate, IoError, SqliteError, std::string> payload_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  double rate_ = 0.0;
};

template <class T>
using Result = std::expected<T, TavrinError>;
using Status = std::expected<void, TavrinError>;

inline std::unexpected<TavrinError> fail(TavrinError e) { return std::unexpected<TavrinError>(std::move(e)); }

}  // namespace tavrin
