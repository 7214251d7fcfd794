// Wavelet-packet and ATAR bindings.
#include "lib/frame.hpp"

#include <tavrin/atar.hpp>
#include <tavrin/util/num.hpp>
#include <tavrin/wavelet/wavelet.hpp>

#include <cmath>
#include <mutex>

namespace {

using namespace tavrin_py::lib::frame;
namespace wv = tavrin::wavelet;

// The node storage of the last packet dropped is handed to the next decomposition: a fresh
// block of that size costs more in first-touch page faults than the decomposition itself.
class KeptStorage {
 public:
  // 64 MiB, or 8,388,608 doubles. This bounds what the process keeps resident between
  // decompositions.
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  // Ownership leaves with the block: the exchange empties kept_, so two threads that call at once
  // cannot get the same storage, and the second one gets an empty vector. The block still has the
  // size and values its last packet left in it, so the taker must treat its contents as stale.
  std::vector<double> take() {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, {});
  }
  // The test is on capacity and not size, because capacity is the memory that stays held. A block
  // over the limit is not moved from, so it remains with the caller's vector and is freed along
  // with it.
  void give(std::vector<double>&& v) {
    if (v.capacity() * sizeof(double) > kMaxBytes) return;
    std::lock_guard lock(mu_);
    // The larger block wins, whichever came last, and the smaller one is freed. The strict
    // comparison also means that an empty vector, such as the storage of a packet that was never
    // filled, cannot displace a useful block.
    if (v.capacity() > kept_.capacity()) kept_ = std::move(v);
  }

 private:
  std::mutex mu_;
  std::vector<double> kept_;
};

// The first call creates the store, and initialisation of a local static runs once even when
// several threads arrive together.
KeptStorage& kept_storage() {
  static auto* k = new KeptStorage;  // never destroyed: packets may die during interpreter exit
  return *k;
}

struct Packet : wv::WaveletPacket {
  using wv::WaveletPacket::WaveletPacket;
  // Together with the destructor below, the deleted copies leave the type without implicit moves
  // either. A packet therefore stays where it was built and is passed around by unique_ptr, and
  // its storage is given back once.
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  // This runs for packets dropped after a failed decomposition too, so the block taken for them
  // returns to the store. The body runs before the base class is destroyed, so storage is still
  // valid here.
  ~Packet() { kept_storage().give(std::move(storage)); }
};

TAVRIN_CLASS(WaveletPacket, Packet, "WaveletPacket",
             "A full wavelet-packet decomposition of one signal, as pywt.WaveletPacket(data, wavelet,\n"
             "mode=\"symmetric\", maxlevel=max_level). Made by WaveletPacket.decompose, not by calling the class.",
             nullptr);

TAVRIN_METHOD(
    WaveletPacket, decompose,
    "decompose(data, max_level, wavelet=\"db3\")\n--\n\n"
    "Decomposes a non-empty 1D signal down to max_level (>= 0) with a PyWavelets discrete wavelet\n"
    "(name case-insensitive, symmetric signal extension).\n\n"
    "Parameters\n----------\ndata : ndarray\n    Non-empty 1D float64 signal.\n"
    "max_level : int\n    Decomposition depth, >= 0.\nwavelet : str\n    PyWavelets discrete wavelet name.\n\n"
    "Returns\n-------\nWaveletPacket\n    A new decomposition.",
    Access::None, 2) {
  const ArrayArg& da = a.array("data");
  // Read as a signed value and checked before it becomes unsigned: a plain cast would turn -1 into
  // 18446744073709551615 levels.
  std::int64_t level = a.integer("max_level");
  std::string name = a.str("wavelet");
  std::uint64_t max_level = require_non_negative("max_level", level);
  Vec data = extract_named_vector_1d("data", da);
  auto w = unwrap(wv::Wavelet::from_name(name));
  auto packet = std::make_unique<Packet>(w);
  // Taken only after the arguments and the wavelet name have been accepted, so a refused call
  // leaves the kept block in place. It has to be set before decompose for the old capacity to be
  // of use.
  packet->storage = kept_storage().take();
  // The lambda touches only C++ data. The result is kept in r and unwrapped afterwards, because
  // turning an error into a Python exception needs the interpreter lock again.
  auto r = nogil([&] { return packet->decompose(span_of(data), max_level); });
  unwrap(std::move(r));
  // The Python object takes over the packet here, so its storage goes back to the store when that
  // object dies.
  return new_instance(WaveletPacket_class, std::move(packet));
}

TAVRIN_METHOD(WaveletPacket, reconstruct,
              "reconstruct($self)\n--\n\nThe signal rebuilt from the leaves.\n\n"
              "Returns\n-------\nndarray\n    A 1D array of the original length.",
              Access::Shared, 1) {
  const auto& p = native<Packet>(self);
  // The library fills a buffer it is handed, so the length is fixed beforehand from the packet's
  // own record of the signal length.
  std::vector<double> out(p.data_len);
  unwrap(nogil([&] { return p.reconstruct(out); }));
  return to_array_1d(std::move(out));
}

TAVRIN_METHOD(WaveletPacket, get_coefficients_at_level,
              "get_coefficients_at_level($self, level)\n--\n\n"
              "The coefficients of the nodes of one level, concatenated in one 1D array in natural order\n"
              "(pywt get_level's default).\n\n"
              "Parameters\n----------\nlevel : int\n    Level, >= 0 (0 is the signal itself).\n\n"
              "Returns\n-------\nndarray\n    1D coefficients; empty above max_level.",
              Access::Shared, 0) {
  std::uint64_t level = require_non_negative("level", a.integer("level"));
  const auto& p = native<Packet>(self);
  // A level above the depth is not refused here; it passes to the library and comes back as an
  // empty array. The call returns a plain vector, so there is no error to unwrap.
  return to_array_1d(nogil([&] { return p.get_coefficients_at_level(level); }));
}

TAVRIN_METHOD(WaveletPacket, max_level,
              "max_level($self)\n--\n\nThe depth of the decomposition.\n\nReturns\n-------\nint\n    max_level as "
              "given to decompose.",
              Access::Shared, 1) {
  return py_int(native<Packet>(self).max_level);
}

TAVRIN_METHOD(WaveletPacket, wavelet,
              "wavelet($self)\n--\n\nThe wavelet's PyWavelets name.\n\nReturns\n-------\nstr\n    The name.",
              Access::Shared, 1) {
  return py_str(native<Packet>(self).wavelet.name());
}

// --- ATAR --------------------------------------------------------------------------------------

// A window and its overlap-add buffers: the window itself, the padded row, its sum and the packet
// coefficients are each about one window long.
double window_bytes(double winsize) { return 4.0 * winsize * sizeof(double); }

// The mode refusal is the binding's own text, without the library's prefix.
PyObject* atar_result(tavrin::Result<std::vector<double>>&& r, const Channels& x) {
  // The failure test comes first because error() has meaning only for a failed result. Kind and
  // prefix must both match; any other error, like a success, goes on to same_shape.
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
          "In each window the threshold is theta = max(k1, k2 * exp(-beta * control_c * r / (2 * k2))),\n"
          "r the interpercentile range of the window's wavelet-packet coefficients; coefficients beyond\n"
          "it are shrunk (soft), zeroed (elim) or attenuated (linatten). k1 and k2 are in the data's\n"
          "units and their defaults suit \u00b5V: given volts, ATAR does almost nothing.\n\n"
          "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal, in \u00b5V for "
          "the default k1 and k2.\n"
          "winsize : int\n    Window length in samples, > 0; windows overlap by half (step winsize // 2).\n"
          "beta : float\n    How fast theta falls from k2 towards k1 as r grows.\n"
          "opt_mode : str\n    \"soft\", \"elim\" or \"linatten\" (also \"lin_atten\"; any case).\n"
          "k1 : float\n    Lower bound of theta, in \u00b5V (data units); k1 < k2.\n"
          "k2 : float\n    Upper bound of theta, in \u00b5V (data units).\n"
          "ipr : tuple of two floats\n    Interpercentile range in percent, default (25.0, 75.0); ipr[0] < ipr[1].\n"
          "max_level : int, optional\n    None selects PyWavelets' dwt_max_level(winsize, dec_len); else >= 1.\n"
          "control_c : float\n    Scale of r in theta's exponent.\n"
          "bf : float\n    linatten: coefficients above bf * theta are zeroed, those between attenuated "
          "linearly;\n    finite and > 1.\n"
          "gf : float\n    soft: coefficients below gf * theta are kept as they are (0.8 used when gf >= 1).\n"
          "fs : float\n    Sampling rate in Hz of the internal high-pass (default 250).\n"
          "hp_cutoff : float, optional\n    Cutoff in Hz of the internal zero-phase high-pass at fs; None skips it "
          "(for\n    callers that filtered already).\n"
          "wavelet : str\n    Any PyWavelets discrete wavelet name.\n\n"
          "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  tavrin::atar::AtarArgs args;
  args.winsize = a.count("winsize");
  // With the default beta, control_c and k2 the exponent is -0.1 * 100 * r / 200 = -r / 20. A
  // window with r = 20 gets theta = 100 * exp(-1), about 36.8, and from r of about 46 upwards the
  // lower bound k1 = 10 applies.
  args.beta = a.f64("beta");
  std::string mode = a.str("opt_mode");
  args.k1 = a.f64("k1");
  args.k2 = a.f64("k2");
  // The Python signature shows this default only as "...", so the pair given here is the one that
  // counts.
  args.ipr = a.pair("ipr", {25.0, 75.0});
  // None leaves the field as AtarArgs initialises it.
  if (auto m = a.opt_count("max_level")) args.max_level = static_cast<std::size_t>(*m);
  args.control_c = a.f64("control_c");
  args.bf = a.f64("bf");
  args.gf = a.f64("gf");
  args.fs = a.f64("fs");
  // None skips the high-pass.
  args.hp_cutoff = a.opt_f64("hp_cutoff");
  std::string wavelet = a.str("wavelet");
  Channels x = extract_channels(xa);
  // mode and wavelet are locals that live until the function returns, so the text stays valid
  // throughout the library call even if the fields only refer to it.
  args.opt_mode = mode;
  args.wavelet = wavelet;
  // The default winsize of 128 counts as 4 * 128 * 8 = 4096 bytes. The product is computed in
  // double, so a huge winsize gives a huge estimate instead of wrapping round to a small one.
  require_memory("winsize = " + std::to_string(args.winsize), window_bytes(args.winsize));
  // From the inside out: the library runs without the interpreter lock, asking is given a text
  // that names the request, and atar_result restores the caller's shape. x must outlive all three,
  // since the span and the shape both come from it.
  return atar_result(asking([&] { return "a window of winsize = " + samples_text(static_cast<double>(args.winsize)); },
                            [&] { return nogil([&] { return tavrin::atar::atar_fixed(span_of(x), x.rows, args); }); }),
                     x);
}

TAVRIN_FN(
    atar_adaptive,
    "atar_adaptive(x, fs, mode, winsize=None, hp_cutoff=0.5)\n--\n\n"
    "ATAR with thresholds from the data: k1 = std(x), k2 = 2 * std(x) over all channels (of the\n"
    "high-passed data), and winsize = 3 * fs by default; the other settings are atar's defaults.\n\n"
    "Parameters\n----------\nx : ndarray\n    1D or 2D (channels, samples) float64 signal.\n"
    "fs : float\n    Sampling rate in Hz.\nmode : str\n    \"soft\", \"elim\" or \"linatten\", as atar's opt_mode.\n"
    "winsize : int, optional\n    Window length in samples; None gives int(3 * fs).\n"
    "hp_cutoff : float, optional\n    Cutoff in Hz of the internal zero-phase high-pass; None skips it.\n\n"
    "Returns\n-------\nndarray\n    Same shape as x.") {
  const ArrayArg& xa = a.array("x");
  double fs = a.f64("fs");
  std::string mode = a.str("mode");
  std::optional<std::uint64_t> winsize = a.opt_count("winsize");
  std::optional<double> hp = a.opt_f64("hp_cutoff");
  Channels x = extract_channels(xa);
  std::optional<std::size_t> ws;
  if (winsize) ws = static_cast<std::size_t>(*winsize);
  // The window the call asks for: winsize, or 3 * fs samples when winsize is None.
  std::string what;
  // For fs = 250 without a winsize this becomes 750 samples, counted as 24,000 bytes. When fs is
  // zero, negative, NaN or infinite, what stays empty and no window is estimated.
  double window = 0.0;
  if (ws) {
    what = "winsize = " + std::to_string(*ws);
    window = static_cast<double>(*ws);
  } else if (fs > 0.0 && std::isfinite(fs)) {
    // Rounded down as int(3 * fs) does for positive values: fs = 256.5 gives 769.5 and so 769
    // samples.
    window = std::floor(3.0 * fs);
    what = "fs = " + tavrin::util::format_float(fs) + " (a window of winsize = 3 * fs = " + fmt_count(window) +
           " samples)";
  }
  // An empty what doubles as the sign that no window could be worked out; the memory check is then
  // skipped and the library judges fs itself.
  if (!what.empty()) require_memory(what, window_bytes(window));
  // ws is passed on as given, still empty for None. The window computed above serves only the
  // memory check and its message, so a change to the default length in the library must be
  // repeated here.
  return atar_result(
      asking([&] { return what.empty() ? std::string("the ATAR window") : what; },
             [&] { return nogil([&] { return tavrin::atar::atar_adaptive(span_of(x), x.rows, fs, mode, ws, hp); }); }),
      x);
}

}  // namespace
