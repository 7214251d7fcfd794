// Runs one library routine on a raw block so the tests can check that the module hands the library
// exactly the caller's samples and shapes the result back without reordering.
//   tavrin_py_reference FUNCTION IN.f64 ROWS COLS OUT.f64
#include <tavrin/atar.hpp>
#include <tavrin/cleanline.hpp>
#include <tavrin/dsp/filters.hpp>
#include <tavrin/dsp/stats.hpp>
#include <tavrin/quality.hpp>
#include <tavrin/zapline.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reads n doubles in the machine's own byte order, with no header. A file that is missing or too
// short ends the program with status 2; values beyond the first n are ignored.
std::vector<double> read_block(const char* path, std::size_t n) {
  std::vector<double> v(n);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(double)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu values from %s\n", n, path);
    std::exit(2);
  }
  return v;
}

}  // namespace

// Status 2 means that the request itself could not be used (wrong argument count, unreadable
// input, unknown function); status 1 means that the library returned an error or the output stream
// failed.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FUNCTION IN.f64 ROWS COLS OUT.f64\n", argv[0]);
    return 2;
  }
  const std::string fn = argv[1];
  const std::size_t rows = std::stoul(argv[3]), cols = std::stoul(argv[4]);
  std::vector<double> x = read_block(argv[2], rows * cols);
  // Begins as an empty success, which each known function replaces with its own result.
  tavrin::Result<std::vector<double>> out = std::vector<double>{};
  if (fn == "atar") {
    out = tavrin::atar::atar_fixed(x, rows, tavrin::atar::AtarArgs{});
  } else if (fn == "dss_line") {
    out = tavrin::zapline::dss_line(x, rows, 4, 2500, 250.0, 50.0);
  } else if (fn == "notch_spectrum_fit") {
    out = tavrin::cleanline::notch_spectrum_fit(x, rows, 250.0, 50.0, 0.2);
  } else if (fn == "ema") {
    out = tavrin::dsp::filters::ema_channels(x, rows, 0.3);
  } else if (fn == "poly_detrend") {
    const std::size_t orders[] = {1, 4};
    // Works in place: the detrended samples are in x afterwards, and the call itself reports only
    // success or failure. That is why x is what gets copied to the output.
    auto st = tavrin::dsp::stats::poly_detrend(x, rows, orders, 250);
    if (st)
      out = x;
    else
      out = tavrin::fail(st.error());
  } else if (fn == "compute_qi") {
    // Same factor and weights as the compute_qi binding uses by default; only the per-channel qi
    // is written out.
    auto q = tavrin::quality::get_quality(x, rows, 250.0, std::nullopt, 1.0, 2800000.0, 250.0, 100.0);
    if (q)
      out = q->qi;
    else
      out = tavrin::fail(q.error());
  } else {
    std::fprintf(stderr, "unknown function %s\n", fn.c_str());
    return 2;
  }
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
    return 1;
  }
  std::ofstream o(argv[5], std::ios::binary);
  // Only the values are written, so the reader has to know the shape already.
  o.write(reinterpret_cast<const char*>(out->data()), static_cast<std::streamsize>(out->size() * sizeof(double)));
  return o ? 0 : 1;
}
