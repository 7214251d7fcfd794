// libFuzzer: the marker-text NPY parser on arbitrary blobs.
#include <cstddef>
#include <cstdint>

#include "tavrin/io/db/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tavrin::io::db::npy::parse_npy_string_array({data, size});
  if (r)
    for (const auto& s : *r) (void)s.size();
  return 0;
}
