// libFuzzer: the FIF reader on arbitrary files.
#include "file_input.hpp"
#include "tavrin/io/fif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemFile f(data, size);
  if (f.fd < 0) return 0;
  auto r = tavrin::io::fif::load_fif(f.path());
  if (r)
    for (const auto& [id, d] : *r) (void)d.n_samples();
  return 0;
}
