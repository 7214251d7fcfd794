#pragma once
// NPY blobs of the recording database: float64 arrays (samples, time stamps) and string arrays
// (marker texts).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin::io::db::npy {

// Marker texts: 1-D (or one-row/one-column 2-D) `<U<N>` or `|S<N>` arrays.
Result<std::vector<std::string>> parse_npy_string_array(std::span<const std::uint8_t> blob);

// A checked float64 header: element count, order and where the values start. Big-endian
// `>f8` is accepted and swapped on decoding; every other dtype is refused.
struct F64Header {
  std::size_t count = 0;
  bool fortran_order = false;
  bool big_endian = false;
  std::size_t data_offset = 0;
};

// Checks magic, version, header length, descr, shape (product overflow) and that the blob holds
// all values. Every failure is an Npy error.
Result<F64Header> parse_f64_header(std::span<const std::uint8_t> blob);
// The same from the first bytes of a blob of `blob_size` bytes; they must hold the whole header.
Result<F64Header> parse_f64_header(std::span<const std::uint8_t> head, std::size_t blob_size);

// Element i of a blob whose header passed parse_f64_header.
double f64_at(std::span<const std::uint8_t> blob, const F64Header& h, std::size_t i);
// All elements, in storage order, to out[0 .. count).
void copy_f64(std::span<const std::uint8_t> blob, const F64Header& h, double* out);

struct F64Array {
  std::vector<double> values;
  bool fortran_order = false;
};
Result<F64Array> read_npy_f64(std::span<const std::uint8_t> blob);
// Same into a reused vector; returns the Fortran flag.
Result<bool> read_npy_f64_into(std::span<const std::uint8_t> blob, std::vector<double>& out);

}  // namespace tavrin::io::db::npy
