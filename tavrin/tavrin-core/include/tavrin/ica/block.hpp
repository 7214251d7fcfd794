#pragma once
// The small dense kernels of the Infomax block update, over row-major blocks. Every output element
// is summed in index order whatever the vector width, so the results do not depend on the CPU the
// library runs on.

#include <cstddef>

namespace tavrin::ica::block {

// out (rows × n) = a (rows × k) · b (k × n), plus add[j] on column j when add is not NULL.
void multiply(const double* a, std::size_t rows, std::size_t k, const double* b, std::size_t n, const double* add,
              double* out);

// multiply with rows picked from z (k columns): row r of a is row picked[r] of z.
void multiply_picked(const double* z, const std::size_t* picked, std::size_t rows, std::size_t k, const double* b,
                     std::size_t n, const double* add, double* out);

// out (cols × rows) = the transpose of a (rows × cols).
void transpose(const double* a, std::size_t rows, std::size_t cols, double* out);

// y = tanh(x) over len values, within a few ulps of std::tanh.
void tanh(const double* x, std::size_t len, double* y);

}  // namespace tavrin::ica::block
