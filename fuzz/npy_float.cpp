// libFuzzer: the float64 NPY reader on arbitrary blobs.
#include <cstddef>
#include <cstdint>

#include "tavrin/io/db/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tavrin::io::db::npy::read_npy_f64({data, size});
  if (r && !r->values.empty()) {
    volatile double sink = r->values.front() + r->values.back();
    (void)sink;
  }
  return 0;
}
