/*
 * Provides the operations that the parity driver calls by name, each turning one JSON case into a
 * JSON result through the library. The Register objects at namespace scope fill the table behind
 * ops() during static initialisation, before the driver looks up a case's "op". Arguments are read
 * with at(), which throws on a missing key, while optional ones are tested first or given a
 * default. Where the library refuses a case, the refusal is normally returned as an "error" object
 * so that the run goes on to the next case.
 */
#include <cmath>
#include <optional>

#include "driver_ops.hpp"
#include "tavrin/dsp/filters.hpp"
#include "tavrin/filter/filter.hpp"
#include "tavrin/rng/mt19937.hpp"

namespace dsp_driver {

// The table is a local static, built on the first call. Register objects in other source files may
// therefore insert into it whatever the order in which the files are initialised; a plain global
// could still be unconstructed at that point.
std::map<std::string, Op>& ops() {
  static std::map<std::string, Op> table;
  return table;
}

namespace {

using namespace tavrin;

const Register mt("mt", [](const Json& c) {
  rng::Mt19937 g(c.at("seed").get<std::uint32_t>());
  Json u = Json::array(), d = Json::array();
  for (int i = 0; i < c.at("n_u32").get<int>(); ++i) u.push_back(g.next_u32());
  // A second generator with the same seed starts the doubles from the beginning of the stream, so
  // they don't depend on how many integers were drawn above.
  rng::Mt19937 h(c.at("seed").get<std::uint32_t>());
  for (int i = 0; i < c.at("n_f64").get<int>(); ++i) d.push_back(h.next_f64());
  return Json{{"u32", u}, {"f64", d}};
});

filter::FilterType kind_of(const std::string& k) {
  if (k == "lowpass") return filter::FilterType::LowPass;
  if (k == "highpass") return filter::FilterType::HighPass;
  if (k == "bandpass") return filter::FilterType::BandPass;
  // Whatever is not one of the three names above is treated as a band-stop.
  return filter::FilterType::BandStop;
}

const Register butter("butter", [](const Json& c) {
  filter::FilterBuilder b(kind_of(c.at("kind")), c.at("order"), c.at("fs"));
  const auto& w = c.at("wn");
  b.cutoff_low(w.at(0).get<double>());
  // One entry in wn sets only the low edge. A band kind given a single entry is then refused by
  // build(), and that comes back as an error result.
  if (w.size() > 1) b.cutoff_high(w.at(1).get<double>());
  auto f = b.build();
  if (!f) return error_json(f.error());
  Json sos = Json::array();
  // Six numbers per section in SciPy's sos layout. Sections are stored with a0 already divided
  // out, so the fourth value is written as a literal 1.
  for (const auto& s : f->sections) sos.push_back({s.b0, s.b1, s.b2, 1.0, s.a1, s.a2});
  auto x = vec(c.at("x"));
  auto causal = x;
  // process() advances the delay state held in the sections, so the causal pass runs on a copy and
  // leaves f as it was built for filtfilt.
  auto g = *f;
  g.process(causal);
  auto zero = x;
  f->filtfilt(zero);
  return Json{{"sos", sos}, {"causal", causal}, {"zero", zero}};
});

}  // namespace
}  // namespace dsp_driver

#include "tavrin/dsp/spectral.hpp"

namespace dsp_driver {
namespace {

using namespace tavrin::dsp::spectral;

const Register welch("welch", [](const Json& c) {
  WelchConfig cfg;
  cfg.nperseg = c.at("nperseg");
  // An absent or null noverlap keeps the default of WelchConfig.
  if (c.contains("noverlap") && !c.at("noverlap").is_null()) cfg.noverlap = c.at("noverlap").get<std::size_t>();
  const std::string d = c.value("detrend", "constant"), s = c.value("scaling", "density");
  cfg.detrend = d == "linear" ? WelchDetrend::Linear : (d == "none" ? WelchDetrend::None : WelchDetrend::Constant);
  cfg.scaling = s == "spectrum" ? WelchScaling::Spectrum : WelchScaling::Density;
  auto [f, p] = welch_config(vec(c.at("x")), c.at("fs"), cfg);
  // The band of the power figure is fixed at 1 to 40 and is not read from the case.
  return Json{{"f", f}, {"p", p}, {"bandpower", bandpower(vec(c.at("x")), c.at("fs"), 1.0, 40.0)}};
});

const Register dpss_op("dpss", [](const Json& c) { return Json{{"tapers", dpss(c.at("n"), c.at("nw"), c.at("k"))}}; });

}  // namespace
}  // namespace dsp_driver

#include "tavrin/dsp/fir.hpp"

namespace dsp_driver {
namespace {

// A missing key and an explicit null both mean "not given", which stays distinct from a value of
// 0.
std::optional<double> opt(const Json& c, const char* k) {
  if (!c.contains(k) || c.at(k).is_null()) return std::nullopt;
  return c.at(k).get<double>();
}

const Register fir_op("fir", [](const Json& c) {
  // The values are matched to the members of FirConfig by position. They all have the same type,
  // so a swapped pair would still compile.
  tavrin::dsp::fir::FirConfig cfg{opt(c, "l_freq"), opt(c, "h_freq"), opt(c, "l_trans"), opt(c, "h_trans"), {}};
  if (c.contains("filter_length") && !c.at("filter_length").is_null())
    cfg.filter_length = c.at("filter_length").get<std::size_t>();
  auto taps = tavrin::dsp::fir::design_fir(cfg, c.at("srate"));
  if (!taps) return error_json(taps.error());
  Json out{{"taps", *taps}};
  // Without "x" the case tests the design alone and the result holds only the taps.
  if (c.contains("x")) {
    auto y = tavrin::dsp::fir::apply_fir(vec(c.at("x")), c.at("n_channels"), *taps);
    if (!y) return error_json(y.error());
    out["y"] = *y;
  }
  return out;
});

}  // namespace
}  // namespace dsp_driver

#include "tavrin/wavelet/wavelet.hpp"

namespace dsp_driver {
namespace {

using tavrin::wavelet::Wavelet;
using tavrin::wavelet::WaveletPacket;

// Takes nothing from the case: it dumps the four filters of every built-in wavelet, found by
// index.
const Register banks_op("wavelet_banks", [](const Json&) {
  Json out = Json::array();
  for (std::size_t i = 0; i < tavrin::wavelet::kWaveletCount; ++i) {
    auto w = Wavelet::at(i);
    auto v = [](std::span<const double> s) { return std::vector<double>(s.begin(), s.end()); };
    out.push_back({{"name", std::string(w.name())},
                   {"dec_lo", v(w.dec_lo())},
                   {"dec_hi", v(w.dec_hi())},
                   {"rec_lo", v(w.rec_lo())},
                   {"rec_hi", v(w.rec_hi())}});
  }
  return Json{{"banks", out}};
});

const Register max_level_op("dwt_max_level", [](const Json& c) {
  Json out = Json::array();
  auto w = Wavelet::from_name(c.at("wavelet").get<std::string>());
  if (!w) return error_json(w.error());
  // One case covers a list of signal lengths for the same wavelet, with the levels returned in the
  // order of "lens".
  for (const auto& n : c.at("lens")) out.push_back(tavrin::wavelet::dwt_max_level(n.get<std::size_t>(), *w));
  return Json{{"levels", out}};
});

const Register wp_op("wp", [](const Json& c) {
  auto w = Wavelet::from_name(c.at("wavelet").get<std::string>());
  if (!w) return error_json(w.error());
  WaveletPacket p(*w);
  const auto x = vec(c.at("x"));
  const std::size_t L = c.at("level");
  if (auto s = p.decompose(x, L); !s) return error_json(s.error());
  Json nodes = Json::array();
  // The coefficients of all nodes share one storage array. A node is the slice from offset to
  // offset + len, copied out here in the order of p.nodes.
  for (const auto& n : p.nodes) {
    nodes.push_back(std::vector<double>(p.storage.begin() + static_cast<std::ptrdiff_t>(n.offset),
                                        p.storage.begin() + static_cast<std::ptrdiff_t>(n.offset + n.len)));
  }
  // The output is sized to the input, so the round trip can be compared sample by sample.
  std::vector<double> y(x.size());
  (void)p.reconstruct(y);
  return Json{{"nodes", nodes}, {"rec", y}};
});

}  // namespace
}  // namespace dsp_driver

#include "tavrin/resample/resample.hpp"

namespace dsp_driver {
namespace {

const Register poly_op("resample_poly", [](const Json& c) {
  auto r = tavrin::resample::Resampler::make(c.at("up"), c.at("down"));
  if (!r) return error_json(r.error());
  auto y = r->resample_channels(vec(c.at("x")), c.at("n_channels"));
  if (!y) return error_json(y.error());
  // The taps go out beside the output so that a mismatch can be traced to the filter design or to
  // the resampling itself.
  return Json{{"taps", r->taps()}, {"y", *y}};
});

const Register fft_op("resample_fft", [](const Json& c) {
  auto y = tavrin::resample::resample_fft(vec(c.at("x")), c.at("n_channels"), c.at("up"), c.at("down"));
  if (!y) return error_json(y.error());
  return Json{{"y", std::vector<double>(y->begin(), y->end())}};
});

}  // namespace
}  // namespace dsp_driver

#include "tavrin/dsp/stats.hpp"
#include "tavrin/poly/poly.hpp"

namespace dsp_driver {
namespace {

const Register polyfit_op("polyfit", [](const Json& c) {
  const auto x = vec(c.at("x")), y = vec(c.at("y"));
  // The last argument is the number of points times 2^-52, the double epsilon, which is also
  // NumPy's default cutoff for polyfit. For 100 points it is about 2.2e-14.
  auto r = tavrin::poly::polyfit(x, y, c.at("order"), static_cast<double>(x.size()) * 0x1p-52);
  // A failed fit is reported as null coefficients, not as an error text.
  if (!r) return Json{{"coeffs", nullptr}};
  return Json{{"coeffs", *r}, {"pairwise_sum", tavrin::dsp::stats::pairwise_sum(y)}};
});

}  // namespace
}  // namespace dsp_driver
