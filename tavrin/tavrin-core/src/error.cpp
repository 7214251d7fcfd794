/*
 * Builds the library's error values, turns them into text and compares them. Each factory sets a
 * kind together with the fields that kind uses: a payload (I/O error, SQLite error or message),
 * one or two counts, or a rate. to_string and debug_string then choose by kind which fields to
 * read, so a new kind needs a factory, a name and a case in both.
 */
#include "tavrin/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "tavrin/util/num.hpp"

namespace tavrin {

// The generic category lets callers compare the code with std::errc values. On Linux, err = 2
// typically gives "No such file or directory (os error 2)".
IoError IoError::from_errno(int err) {
  // Same shape as the platform's own I/O error texts: "<strerror> (os error N)".
  return IoError{std::error_code(err, std::generic_category()),
                 fmt::format("{} (os error {})", std::strerror(err), err)};
}

// to_string and debug_string dereference io_error() on the strength of the kind alone, so kind and
// payload must be set together, as here; the same holds for SQLite errors.
TavrinError TavrinError::io(IoError e) {
  TavrinError t(Kind::Io);
  t.payload_ = std::move(e);
  return t;
}
TavrinError TavrinError::io_errno(int err) { return io(IoError::from_errno(err)); }
TavrinError TavrinError::sqlite(SqliteError e) {
  TavrinError t(Kind::Sqlite);
  t.payload_ = std::move(e);
  return t;
}
TavrinError TavrinError::with_text(Kind k, std::string msg) {
  TavrinError t(k);
  t.payload_ = std::move(msg);
  return t;
}
TavrinError TavrinError::fiff(std::string msg) { return with_text(Kind::Fiff, std::move(msg)); }
TavrinError TavrinError::npy(std::string msg) { return with_text(Kind::Npy, std::move(msg)); }
TavrinError TavrinError::invalid_parameter(std::string msg) {
  return with_text(Kind::InvalidParameter, std::move(msg));
}
TavrinError TavrinError::too_few_channels(std::string msg) { return with_text(Kind::TooFewChannels, std::move(msg)); }
// The two counters change meaning with the kind: here data length and channel count, in
// insufficient_data the samples present and the minimum. The texts print them in that order.
TavrinError TavrinError::dimension_mismatch(std::uint64_t data_len, std::uint64_t n_channels) {
  TavrinError t(Kind::DimensionMismatch);
  t.a_ = data_len;
  t.b_ = n_channels;
  return t;
}
TavrinError TavrinError::invalid_sampling_rate(double rate) {
  TavrinError t(Kind::InvalidSamplingRate);
  t.rate_ = rate;
  return t;
}
TavrinError TavrinError::invalid_channel_count(std::uint64_t count) {
  TavrinError t(Kind::InvalidChannelCount);
  t.a_ = count;
  return t;
}
TavrinError TavrinError::insufficient_data(std::uint64_t samples, std::uint64_t minimum) {
  TavrinError t(Kind::InsufficientData);
  t.a_ = samples;
  t.b_ = minimum;
  return t;
}

// The reference may point into this error, so it must not outlive it. Kinds without a message get
// one shared empty string, which spares callers a check of the kind.
const std::string& TavrinError::message() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

std::string TavrinError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_error()->text;
    case Kind::Sqlite: return "SQLite error: " + sqlite_error()->text;
    case Kind::Fiff: return "FIFF parse error: " + message();
    case Kind::Npy: return "NPY parse error: " + message();
    case Kind::DimensionMismatch:
      return fmt::format("Invalid input dimensions: data length {} is not divisible by {} channels", a_, b_);
    case Kind::InvalidSamplingRate:
      return fmt::format("Invalid sampling rate: {} (must be > 0)", util::format_float(rate_));
    case Kind::InvalidChannelCount: return fmt::format("Number of channels must be positive, got {}", a_);
    case Kind::InsufficientData:
      return fmt::format("Data segment too short: {} samples, minimum required is {}", a_, b_);
    case Kind::InvalidParameter: return "Invalid parameter: " + message();
    // The message is the whole text here, with no prefix.
    case Kind::TooFewChannels: return message();
  }
  return {};
}

static const char* kind_name(TavrinError::Kind k) {
  using K = TavrinError::Kind;
  switch (k) {
    case K::Io: return "Io";
    case K::Sqlite: return "Sqlite";
    case K::Fiff: return "Fiff";
    case K::Npy: return "Npy";
    case K::DimensionMismatch: return "DimensionMismatch";
    case K::InvalidSamplingRate: return "InvalidSamplingRate";
    case K::InvalidChannelCount: return "InvalidChannelCount";
    case K::InsufficientData: return "InsufficientData";
    case K::InvalidParameter: return "InvalidParameter";
    case K::TooFewChannels: return "TooFewChannels";
  }
  return "?";
}

// The {:?} format quotes and escapes text, so a Fiff error with the message bad tag prints as
// Fiff("bad tag"). Counts print bare: length 10 with 3 channels gives DimensionMismatch(10, 3).
std::string TavrinError::debug_string() const {
  const char* n = kind_name(kind_);
  switch (kind_) {
    case Kind::Io: return fmt::format("{}({:?})", n, io_error()->text);
    case Kind::Sqlite: return fmt::format("{}({}, {:?})", n, sqlite_error()->code, sqlite_error()->text);
    case Kind::Fiff:
    case Kind::Npy:
    case Kind::InvalidParameter:
    case Kind::TooFewChannels: return fmt::format("{}({:?})", n, message());
    case Kind::DimensionMismatch:
    case Kind::InsufficientData: return fmt::format("{}({}, {})", n, a_, b_);
    case Kind::InvalidSamplingRate: return fmt::format("{}({})", n, util::format_float(rate_));
    case Kind::InvalidChannelCount: return fmt::format("{}({})", n, a_);
  }
  return n;
}

bool TavrinError::operator==(const TavrinError& o) const {
  if (kind_ != o.kind_ || payload_ != o.payload_ || a_ != o.a_ || b_ != o.b_) return false;
  // The rate counts for its own kind alone. NaN differs from itself, so the last clause is what
  // makes two errors with NaN rates equal.
  return kind_ != Kind::InvalidSamplingRate || rate_ == o.rate_ || (rate_ != rate_ && o.rate_ != o.rate_);
}

}  // namespace tavrin
