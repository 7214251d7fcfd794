// Array arguments: the buffer view and the extract_* helpers with their refusal texts.
#include "lib/frame.hpp"

#include <tavrin/util/buffer.hpp>
#include <tavrin/util/num.hpp>

#include <cstring>

namespace tavrin_py::lib::frame {

static std::string shape_string(const Py_ssize_t* shape, int ndim) {
  std::string s = "[";
  for (int i = 0; i < ndim; ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// PyBuffer_Release may only be called on a view that was filled, so an ArrayArg that never got one
// is left alone.
ArrayArg::~ArrayArg() {
  if (held_) PyBuffer_Release(&view_);
}

// A zero-dimensional array counts as one element, the empty product; a single zero dimension makes
// the result 0.
Py_ssize_t ArrayArg::size() const {
  Py_ssize_t n = 1;
  for (int i = 0; i < view_.ndim; ++i) n *= view_.shape[i];
  return n;
}

std::string ArrayArg::shape_text() const { return shape_string(view_.shape, view_.ndim); }

// Maps a row-major index to an address by peeling off the last axis first. In shape (2, 3), index
// 4 gives column 4 % 3 = 1, then row 1. Strides are in bytes and may be negative. The index must
// be below size(), which also rules out division by a zero dimension.
const char* ArrayArg::elem(Py_ssize_t flat) const {
  const char* p = static_cast<const char*>(view_.buf);
  for (int d = view_.ndim - 1; d >= 0; --d) {
    Py_ssize_t i = flat % view_.shape[d];
    flat /= view_.shape[d];
    p += i * view_.strides[d];
  }
  return p;
}

// Returns the array's own memory if it can be read as one row-major run of doubles, otherwise
// null. Shape (2, 3) needs strides (24, 8).
const double* ArrayArg::contiguous() const {
  Py_ssize_t expect = view_.itemsize;
  for (int d = view_.ndim - 1; d >= 0; --d) {
    // The stride of an axis of length 1 is never stepped over, so its value does not matter. This
    // lets an (n, 1) column with stride 8 count as contiguous.
    if (view_.shape[d] != 1 && view_.strides[d] != expect) return nullptr;
    expect *= view_.shape[d];
  }
  // Reading a misaligned double through a pointer is undefined; such arrays go through the memcpy
  // calls in copy().
  if (reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) != 0) return nullptr;
  return static_cast<const double*>(view_.buf);
}

std::vector<double> ArrayArg::copy() const {
  Py_ssize_t n = size();
  std::vector<double> out = tavrin::util::buffer::zeros(static_cast<std::size_t>(n));
  if (const double* p = contiguous()) {
    // An empty vector may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (n) std::memcpy(out.data(), p, static_cast<std::size_t>(n) * sizeof(double));
    return out;
  }
  if (view_.ndim == 2) {
    // The common non-contiguous case (transposed or sliced blocks) without per-element division.
    const char* base = static_cast<const char*>(view_.buf);
    std::size_t k = 0;
    for (Py_ssize_t r = 0; r < view_.shape[0]; ++r)
      for (Py_ssize_t c = 0; c < view_.shape[1]; ++c)
        std::memcpy(&out[k++], base + r * view_.strides[0] + c * view_.strides[1], sizeof(double));
    return out;
  }
  // Takes what is left: strided or misaligned arrays that do not have two dimensions.
  for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[static_cast<std::size_t>(i)], elem(i), sizeof(double));
  return out;
}

std::vector<std::uint8_t> ArrayArg::copy_bool() const {
  Py_ssize_t n = size();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  // Any non-zero byte becomes 1, so the result holds nothing but 0 and 1.
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = *elem(i) != 0;
  return out;
}

[[noreturn]] static void value_error_shape(const std::string& prefix, const ArrayArg& a) {
  raise_value(prefix + a.shape_text());
}
// A 1D array of 5 samples becomes one row of 5 columns, with one_d recording the original form.
Channels extract_channels(const ArrayArg& a) {
  Channels ch;
  if (a.ndim() == 1) {
    ch.rows = 1;
    ch.cols = static_cast<std::size_t>(a.dim(0));
    ch.one_d = true;
  } else if (a.ndim() == 2) {
    ch.rows = static_cast<std::size_t>(a.dim(0));
    ch.cols = static_cast<std::size_t>(a.dim(1));
  } else {
    raise_value("Input must be 1D or 2D array");
  }
  if (ch.rows == 0 || ch.cols == 0) value_error_shape("Input array must be non-empty, got shape ", a);
  ch.data = a.contiguous();
  // Without a copy, data points into the array's buffer and must not outlive the view held by the
  // ArrayArg. With one, it points into owned.
  if (!ch.data) {
    ch.owned = a.copy();
    ch.data = ch.owned.data();
  }
  return ch;
}

// Accepts (n,), (1, n) and (n, 1) with n at least 1, so the readers behind it never see an empty
// vector.
static bool vector_shaped(const ArrayArg& a) {
  if (a.ndim() == 1) return a.dim(0) >= 1;
  if (a.ndim() == 2) return (a.dim(0) == 1 && a.dim(1) >= 1) || (a.dim(1) == 1 && a.dim(0) >= 1);
  return false;
}

// Rows and columns need no distinction here: row-major order visits the elements of either in
// sequence. As in extract_channels(), data may borrow from the array.
static Vec read_vector(const ArrayArg& a) {
  Vec v;
  v.n = static_cast<std::size_t>(a.size());
  v.data = a.contiguous();
  if (!v.data) {
    v.owned = a.copy();
    v.data = v.owned.data();
  }
  return v;
}

Vec extract_vector_1d(const ArrayArg& a) {
  if (!vector_shaped(a)) value_error_shape("Expected 1D array, got shape ", a);
  return read_vector(a);
}

Vec extract_named_vector_1d(const char* name, const ArrayArg& a) {
  if (!vector_shaped(a)) value_error_shape(std::string(name) + " must be a non-empty 1D array, got shape ", a);
  return read_vector(a);
}

Matrix extract_named_matrix(const char* name, const ArrayArg& a) {
  Matrix m;
  if (a.ndim() == 1) {
    m.rows = 1;
    m.cols = static_cast<std::size_t>(a.dim(0));
  } else if (a.ndim() == 2) {
    m.rows = static_cast<std::size_t>(a.dim(0));
    m.cols = static_cast<std::size_t>(a.dim(1));
  } else {
    value_error_shape(std::string(name) + " must be 1D or 2D, got shape ", a);
  }
  if (m.rows == 0 || m.cols == 0) value_error_shape(std::string(name) + " must be non-empty, got shape ", a);
  // Always a copy, so the matrix stays valid after the array's view is released.
  m.values = a.copy();
  return m;
}

std::vector<double> extract_named_vector(const char* name, const ArrayArg& a) {
  Matrix m = extract_named_matrix(name, a);
  // A 1D input arrives as a single row and passes. The values of a column or a row are stored in
  // the same order, so they can be handed out without rearranging.
  if (m.rows != 1 && m.cols != 1)
    raise_value(std::string(name) + " must be 1D (or a column/row vector), got " + std::to_string(m.rows) + "\u00d7" +
                std::to_string(m.cols));
  return std::move(m.values);
}

std::vector<double> extract_positions(const char* name, const ArrayArg& a) {
  if (a.ndim() != 2 || a.dim(1) != 3 || a.dim(0) < 1)
    value_error_shape(std::string(name) + " must have shape (n, 3) with n > 0, got ", a);
  // The copy is row-major, so point k occupies elements 3k to 3k + 2.
  return a.copy();
}

// Taking a signed value lets a negative number be refused with this text and the parameter's name;
// after the test the cast cannot wrap.
std::uint64_t require_positive(const char* name, std::int64_t v) {
  if (v <= 0) raise_value(std::string(name) + " must be greater than zero");
  return static_cast<std::uint64_t>(v);
}

std::uint64_t require_non_negative(const char* name, std::int64_t v) {
  if (v < 0) raise_value(std::string(name) + " must be non-negative");
  return static_cast<std::uint64_t>(v);
}

void require_same_length(const char* a, std::size_t na, const char* b, std::size_t nb) {
  if (na != nb)
    raise_value(std::string(a) + " and " + b + " must have the same length, got " + std::to_string(na) + " and " +
                std::to_string(nb));
}

void require_band(double fmin, double fmax) {
  // Written as a negation so that NaN on either side is refused too. Equal limits pass.
  if (!(fmin <= fmax))
    raise_value("fmin " + tavrin::util::format_float(fmin) + " must be <= fmax " + tavrin::util::format_float(fmax));
}

}  // namespace tavrin_py::lib::frame
