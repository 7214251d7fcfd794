// Wavelet-packet and ATAR bindings.
#include "lib/frame.hpp"

#include <tavrin/atar.hpp>
#include <tavrin/wavelet/wavelet.hpp>

#include <mutex>

namespace {

using namespace tavrin_py::lib::frame;
namespace wv = tavrin::wavelet;

// The node storage of the last packet dropped is handed to the next decomposition: a fresh
// block of that size costs more in first-touch page faults than the decomposition itself.
class KeptStorage {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  std::vector<double> take() {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, {});
  }
  void give(std::vector<double>&& v) {
    if (v.capacity() * sizeof(double) > kMaxBytes) return;
    std::lock_guard lock(mu_);
    if (v.capacity() > kept_.capacity()) kept_ = std::move(v);
  }

 private:
  std::mutex mu_;
  std::vector<double> kept_;
};

KeptStorage& kept_storage() {
  static auto* k = new KeptStorage;  // never destroyed: packets may die during interpreter exit
  return *k;
}

struct Packet : wv::WaveletPacket {
  using wv::WaveletPacket::WaveletPacket;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet() { kept_storage().give(std::move(storage)); }
};

TAVRIN_CLASS(WaveletPacket, Packet, "WaveletPacket",
             "A full wavelet-packet decomposition of one signal, as pywt.WaveletPacket(data, wavelet,\n"
             "mode=\"symmetric\", maxlevel=max_level). Made by WaveletPacket.decompose, not by calling the class.",
             nullptr);

TAVRIN_METHOD(WaveletPacket, decompose,
              "decompose(data, max_level, wavelet=\"db3\")\n--\n\n"
              "Decomposes a non-empty 1D signal down to max_level (>= 0) with a PyWavelets discrete wavelet\n"
              "(name case-insensitive, symmetric signal extension). Returns a new WaveletPacket.",
              Access::None, 2) {
  const ArrayArg& da = a.array("data");
  std::int64_t level = a.integer("max_level");
  std::string name = a.str("wavelet");
  std::uint64_t max_level = require_non_negative("max_level", level);
  Vec data = extract_named_vector_1d("data", da);
  auto w = unwrap(wv::Wavelet::from_name(name));
  auto packet = std::make_unique<Packet>(w);
  packet->storage = kept_storage().take();
  auto r = nogil([&] { return packet->decompose(span_of(data), max_level); });
  unwrap(std::move(r));
  return new_instance(WaveletPacket_class, std::move(packet));
}

TAVRIN_METHOD(WaveletPacket, reconstruct,
              "reconstruct($self)\n--\n\nThe signal rebuilt from the leaves: a 1D array of the original length.",
              Access::Shared, 1) {
  const auto& p = native<Packet>(self);
  std::vector<double> out(p.data_len);
  unwrap(nogil([&] { return p.reconstruct(out); }));
  return to_array_1d(std::move(out));
}

TAVRIN_METHOD(WaveletPacket, get_coefficients_at_level,
              "get_coefficients_at_level($self, level)\n--\n\n"
              "The coefficients of the nodes of one level, concatenated in one 1D array in natural order\n"
              "(pywt get_level's default); empty above max_level.",
              Access::Shared, 0) {
  std::uint64_t level = require_non_negative("level", a.integer("level"));
  const auto& p = native<Packet>(self);
  return to_array_1d(nogil([&] { return p.get_coefficients_at_level(level); }));
}

TAVRIN_METHOD(WaveletPacket, max_level, "max_level($self)\n--\n\nThe depth of the decomposition.", Access::Shared, 1) {
  return py_int(native<Packet>(self).max_level);
}

TAVRIN_METHOD(WaveletPacket, wavelet, "wavelet($self)\n--\n\nThe wavelet's PyWavelets name.", Access::Shared, 1) {
  return py_str(native<Packet>(self).wavelet.name());
}

// --- ATAR --------------------------------------------------------------------------------------

// The mode refusal is the binding's own text, without the library's prefix.
PyObject* atar_result(tavrin::Result<std::vector<double>>&& r, const Channels& x) {
  if (!r && r.error().kind() == tavrin::TavrinError::Kind::InvalidParameter &&
      r.error().message().starts_with("Invalid opt_mode: "))
    raise_value(r.error().message());
  return same_shape(std::move(r), x);
}

TAVRIN_FN(atar,
          "atar(x, winsize=128, beta=0.1, opt_mode=\"soft\", k1=10.0, k2=100.0, ipr=..., max_level=None, "
          "control_c=100.0, bf=2.0, gf=0.8, fs=250.0, hp_cutoff=0.5, wavelet=\"db3\")\n--\n\n"
          "Automatic transient artifact removal, bit-compatible with spkit's ATAR (wavelet-packet\n"
          "thresholding over a Hamming overlap-add); channels run in parallel.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
          "opt_mode : str\n    \"soft\", \"elim\" or \"linatten\".\n"
          "ipr : tuple of two floats\n    Interpercentile range, default (25.0, 75.0).\n"
          "max_level : int, optional\n    None selects PyWavelets' dwt_max_level(winsize, dec_len).\n"
          "hp_cutoff : float, optional\n    Internal zero-phase high-pass at fs; None skips it (for callers\n"
          "    that filtered already).\n"
          "wavelet : str\n    Any PyWavelets discrete wavelet name.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  tavrin::atar::AtarArgs args;
  args.winsize = a.count("winsize");
  args.beta = a.f64("beta");
  std::string mode = a.str("opt_mode");
  args.k1 = a.f64("k1");
  args.k2 = a.f64("k2");
  args.ipr = a.pair("ipr", {25.0, 75.0});
  if (auto m = a.opt_count("max_level")) args.max_level = static_cast<std::size_t>(*m);
  args.control_c = a.f64("control_c");
  args.bf = a.f64("bf");
  args.gf = a.f64("gf");
  args.fs = a.f64("fs");
  // None skips the high-pass.
  args.hp_cutoff = a.opt_f64("hp_cutoff");
  std::string wavelet = a.str("wavelet");
  Channels x = extract_channels(xa);
  args.opt_mode = mode;
  args.wavelet = wavelet;
  return atar_result(asking([&] { return "a window of winsize = " + samples_text(static_cast<double>(args.winsize)); },
                            [&] { return nogil([&] { return tavrin::atar::atar_fixed(span_of(x), x.rows, args); }); }),
                     x);
}

TAVRIN_FN(atar_adaptive,
          "atar_adaptive(x, fs, mode, winsize=None, hp_cutoff=0.5)\n--\n\n"
          "ATAR with thresholds from the data: k1 = std(x), k2 = 2 * std(x) over all channels, and\n"
          "winsize = 3 * fs by default; hp_cutoff None skips the internal high-pass as in atar.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  double fs = a.f64("fs");
  std::string mode = a.str("mode");
  std::optional<std::uint64_t> winsize = a.opt_count("winsize");
  std::optional<double> hp = a.opt_f64("hp_cutoff");
  Channels x = extract_channels(xa);
  std::optional<std::size_t> ws;
  if (winsize) ws = static_cast<std::size_t>(*winsize);
  return atar_result(nogil([&] { return tavrin::atar::atar_adaptive(span_of(x), x.rows, fs, mode, ws, hp); }), x);
}

}  // namespace
