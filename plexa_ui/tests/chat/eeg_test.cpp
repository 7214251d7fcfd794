// The raw EEG window: channel selection, trailing windows, alignment, units, order, encoding.
#include "backend/chat_client/eeg.hpp"
#include "backend/chat_client/protocol.hpp"
#include "chat_env.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace cc = plexa::backend::chat_client;
namespace eeg = cc::eeg;
using nlohmann::json;
using plexa::state::SignalBuffer;

namespace {

// Builds n samples per channel as a sine whose phase is shifted by the channel index, so mixed-up
// channels show as wrong values. The default scale of 20 reads as microvolts, while a scale such
// as 25e-6 makes the same signal look like volts. Timestamps start at t0 and step by 1 / rate.
SignalBuffer buffer(double rate, std::vector<std::string> names, std::vector<std::string> types, std::size_t n,
                    double t0 = 0.0, double scale = 20.0) {
  SignalBuffer b;
  b.sampling_rate = rate;
  b.channel_names = std::make_shared<const std::vector<std::string>>(std::move(names));
  b.channel_types = std::make_shared<const std::vector<std::string>>(std::move(types));
  for (std::size_t c = 0; c < b.channel_names->size(); ++c) {
    plexa::state::SampleColumn col;
    for (std::size_t i = 0; i < n; ++i) col.push_back(scale * std::sin(0.01 * static_cast<double>(i) + c));
    b.samples.push_back(std::move(col));
  }
  for (std::size_t i = 0; i < n; ++i) b.timestamps.push_back(t0 + static_cast<double>(i) / rate);
  return b;
}

// `script` reads the cases from its input and prints "ok" for each one it accepts, else what it saw.
void expect_every_case_ok(const std::string& script, const json& cases) {
  // Comparing the whole output means that a missing or extra line fails as surely as a rejected
  // case, and the failure shows what the script printed for it.
  const std::string out = plexa::chat_test::python(script, cases.dump());
  std::string want;
  for (std::size_t i = 0; i < cases.size(); ++i) want += "ok\n";
  EXPECT_EQ(out, want);
}

// The type has to equal "eeg" in any letter case but is not trimmed, so "eeg " fails. A name can
// still rule a channel out: "A-c-c" is refused like "ACC_X", so separators don't hide the match,
// while the shorter "ac" passes.
TEST(ChatEeg, ChannelTest) {
  struct Case {
    const char* name;
    const char* type;
    bool eeg;
  };
  std::vector<Case> cases = {{"Fp1", "eeg", true},        {"O2", "EEG", true},     {"X", "EeG", true},
                             {"", "eeg", true},           {"Cz", "eeg ", false},   {"ACC_X", "eeg", false},
                             {"Trigger 1", "eeg", false}, {"temp2", "eeg", false}, {"Cz", "emg", false},
                             {"A-c-c", "eeg", false},     {"ac", "eeg", true}};
  for (const auto& c : cases) EXPECT_EQ(eeg::is_eeg_channel(c.name, c.type), c.eeg) << c.name << "/" << c.type;
}

TEST(ChatEeg, SnapshotTakesTheTrailingWindowOfUsableDevices) {
  plexa::state::AppState st;
  // Inserted before "a" on purpose for the order check: the snapshot lists devices by id. Its ACC
  // channel is typed "eeg" and must still be left out.
  st.live.signal_buffers["b"] = buffer(128.25, {"Cz", "ACC"}, {"eeg", "eeg"}, 3000);
  st.live.signal_buffers["a"] = buffer(250, {"O1", "Pz"}, {"eeg", "eeg"}, 2600);
  st.live.signal_buffers["nan-rate"] = buffer(NAN, {"O1"}, {"eeg"}, 100);
  st.live.signal_buffers["neg-rate"] = buffer(-1, {"O1"}, {"eeg"}, 100);
  st.live.signal_buffers["no-eeg"] = buffer(250, {"ACC_X"}, {"eeg"}, 100);
  st.set_devices_info({{"a", {{"device_name", "Device A"}}}});
  auto snap = eeg::snapshot(st);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->devices.size(), 2u);
  // Five buffers go in, but the NaN rate, the negative rate and the one without an EEG channel are
  // not counted as sources.
  EXPECT_EQ(snap->source_device_count, 2u);
  EXPECT_EQ(snap->devices[0].device_id, "a");
  // The window is ten seconds: 250 Hz * 10 s = 2500 of the 2600 samples.
  EXPECT_EQ(snap->devices[0].samples[0].size(), 2500u);
  EXPECT_EQ(snap->devices[1].channel_names, std::vector<std::string>{"Cz"});
  // No device info was set for "b", so its id serves as its name.
  EXPECT_EQ(snap->devices[1].device_name, "b");

  plexa::state::AppState uneven;
  auto b = buffer(250, {"O1", "O2", "Cz"}, {"eeg", "eeg", "eeg"}, 3000);
  // The columns now hold 3000, 2500 and 2400 samples. The shortest one limits the window, so all
  // three channels come out with 2400 instead of the 2500 that ten seconds would give.
  b.samples[1].drop_front(500);
  b.samples[2].drop_front(600);
  uneven.live.signal_buffers["u"] = std::move(b);
  auto us = eeg::snapshot(uneven);
  ASSERT_TRUE(us);
  for (const auto& ch : us->devices[0].samples) EXPECT_EQ(ch.size(), 2400u);
  // Sample 2999 was the last one written, so the columns are lined up at their newest end and the
  // surplus is cut from the front.
  EXPECT_FLOAT_EQ(us->devices[0].samples[0].back(), static_cast<float>(20.0 * std::sin(0.01 * 2999)));
  EXPECT_EQ(us->alignment_method, "single_device");
  EXPECT_EQ(us->alignment_status, "not_applicable");

  plexa::state::AppState empty;
  // A rate of zero makes the sole device unusable, and with no device left the snapshot is empty.
  empty.live.signal_buffers["x"] = buffer(0, {"O1"}, {"eeg"}, 10);
  EXPECT_FALSE(eeg::snapshot(empty));
}

TEST(ChatEeg, Alignment) {
  plexa::state::AppState st;
  st.live.signal_buffers["a"] = buffer(100, {"O1"}, {"eeg"}, 1000, 0.0);
  // Device a covers 0.00 to 9.99 s and b covers 6.00 to 15.99 s. Both are cropped to 6.00 to 9.99
  // s, which is 400 samples each at 100 Hz.
  st.live.signal_buffers["b"] = buffer(100, {"O1"}, {"eeg"}, 1000, 6.0);  // 4 s overlap
  auto snap = eeg::snapshot(st);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->alignment_status, "aligned");
  EXPECT_EQ(snap->alignment_method, "common_overlap_crop_no_resampling");
  EXPECT_NEAR(snap->devices[0].timestamps.front(), 6.0, 1e-9);
  EXPECT_NEAR(snap->devices[1].timestamps.back(), 9.99, 1e-9);
  EXPECT_EQ(snap->devices[0].samples[0].size(), 400u);

  plexa::state::AppState apart;
  apart.live.signal_buffers["a"] = buffer(100, {"O1"}, {"eeg"}, 1000, 0.0);
  // Device a ends at 9.99 s, long before b starts at 50 s. Without a common span each device keeps
  // its own trailing window, and the encoded message has to carry a warning about it.
  apart.live.signal_buffers["b"] = buffer(100, {"O1"}, {"eeg"}, 1000, 50.0);
  auto ap = eeg::snapshot(apart);
  EXPECT_EQ(ap->alignment_status, "fallback");
  auto payload = eeg::encode_raw_window(*ap);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["warnings"],
            json({"Device timestamps were unavailable or non-overlapping; independent trailing windows were used"}));
}

TEST(ChatEeg, UnitsAndViewerOrder) {
  // The magnitudes lie far below the volt limits, so the samples are multiplied by 1,000,000:
  // 20e-6 becomes 20. The NaN must not disturb that decision.
  eeg::DeviceWindow volts{"d", "d", {"a"}, {{20e-6f, -30e-6f, NAN}}, {}, 1};
  eeg::ensure_microvolts(volts);
  EXPECT_NEAR(volts.samples[0][0], 20.0f, 1e-3);
  // Values already in microvolts must come back untouched, hence the exact comparison.
  eeg::DeviceWindow micro{"d", "d", {"a"}, {{20.0f, -30.0f}}, {}, 1};
  eeg::ensure_microvolts(micro);
  EXPECT_EQ(micro.samples[0][0], 20.0f);
  eeg::DeviceWindow nan{"d", "d", {"a"}, {{NAN, NAN}}, {}, 1};
  eeg::ensure_microvolts(nan);
  EXPECT_TRUE(std::isnan(nan.samples[0][0]));

  std::vector<std::string> names = {"Fp1", "O1", "Cz", "T7", "A1", "Pz", "cz", "", "X"};
  std::vector<std::string> sorted;
  // The function returns positions in names rather than sorted names, so the same order can be
  // applied to the sample columns.
  for (auto i : eeg::viewer_sort_indices(names)) sorted.push_back(names[i]);
  // Cz and cz rank together, so letter case does not change the place of a channel. The empty name
  // and X fit no known group and go last.
  EXPECT_EQ(sorted, (std::vector<std::string>{"O1", "Pz", "Cz", "cz", "T7", "A1", "Fp1", "", "X"}));
}

TEST(ChatEeg, DeviceCapAndDecimation) {
  plexa::state::AppState st;
  // The ids run from dev10 to dev20; two digits throughout keep their text order the same as their
  // numeric order. Eleven devices are one more than the cap of ten.
  for (int i = 0; i < 11; ++i)
    st.live.signal_buffers["dev" + std::to_string(10 + i)] = buffer(250, {"O1"}, {"eeg"}, 2500);
  auto snap = eeg::snapshot(st);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->source_device_count, 11u);
  EXPECT_EQ(snap->omitted_device_count, 1u);
  auto full = eeg::encode_raw_window(*snap);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["device_count"], 10);
  EXPECT_EQ((*full)["decimation"], 1);
  EXPECT_EQ((*full)["warnings"][0], "1 device(s) omitted from Mirel quality review; maximum is 10");
  std::size_t size = (*full)["estimated_payload_bytes"];
  // A lower limit forces thinning: the first factor whose message fits.
  auto thin = eeg::encode_raw_window(*snap, size / 3);
  ASSERT_TRUE(thin);
  EXPECT_EQ((*thin)["decimation"], 4);
  EXPECT_EQ((*thin)["devices"][0]["sampling_rate_hz"], 62.5);
  EXPECT_EQ((*thin)["devices"][0]["source_sampling_rate_hz"], 250);
  EXPECT_EQ((*thin)["devices"][0]["sample_count"], 625);
  // The omission warning keeps index 0, and the decimation warning is added after it.
  EXPECT_EQ((*thin)["warnings"][1],
            "Payload size required decimation by factor 4; effective sampling rates were reduced");
  // No factor brings ten devices under 1000 bytes, so the result is empty rather than a message
  // above the limit.
  EXPECT_FALSE(eeg::encode_raw_window(*snap, 1000));
}

// The estimate must match the length of the whole message, envelope included. The payload contains
// the estimate itself, so the digits of that number count too. The request id and timestamp here
// stand for real ones and have to be as long as those the encoder assumed.
TEST(ChatEeg, SizeEstimateIsTheCompactEnvelopeLength) {
  plexa::state::AppState st;
  st.live.signal_buffers["a"] = buffer(500, {"O1", "Cz", "Fp1"}, {"eeg", "eeg", "eeg"}, 6000);
  st.live.signal_buffers["b"] = buffer(250, {"T7"}, {"eeg"}, 100);
  auto payload = eeg::encode_raw_window(*eeg::snapshot(st));
  ASSERT_TRUE(payload);
  json env = {{"type", "eeg.raw.window"},
              {"request_id", "estimate"},
              {"timestamp", cc::protocol::utc_now_iso()},
              {"payload", *payload}};
  EXPECT_EQ((*payload)["estimated_payload_bytes"].get<std::size_t>(), env.dump().size()) << env.dump().substr(0, 300);
}

TEST(ChatEeg, RawWindowDecodesInPythonToTheBufferSamples) {
  plexa::state::AppState st;
  // 2300 samples at 200 Hz last 11.5 s, so the ten-second window holds 2000 samples and starts at
  // index 300.
  auto b = buffer(200, {"Fp1", "O1", "Cz"}, {"eeg", "eeg", "eeg"}, 2300, 100.0, 25e-6);  // volts
  st.live.signal_buffers["dev"] = b;
  auto payload = eeg::encode_raw_window(*eeg::snapshot(st));
  ASSERT_TRUE(payload);
  const json& d = (*payload)["devices"][0];
  EXPECT_EQ(d["channels"], json({"O1", "Cz", "Fp1"}));
  EXPECT_EQ(d["clock_domain"], "plexa_database_local_clock");
  // 2000 samples, 3 channels and 4 bytes per float32 make 24000 bytes.
  EXPECT_EQ(d["uncompressed_bytes"], 2000 * 3 * 4);
  json expected = json::array();
  // Buffer positions in the order the channels are sent: O1, Cz, Fp1.
  for (std::size_t c : {1u, 2u, 0u}) {
    json ch = json::array();
    // Narrowing to float has to come before the multiplication, as the Python side compares for
    // exact equality and the other order could round differently.
    for (std::size_t i = 300; i < 2300; ++i) ch.push_back(static_cast<float>(b.samples[c][i]) * 1'000'000.0f);
    expected.push_back(ch);
  }
  // Reshaping to channels by samples also checks the layout: all samples of one channel come
  // first, then those of the next.
  std::string out = plexa::chat_test::python(
      "import base64,json,sys,zlib\nimport numpy as np\n"
      "d=json.load(sys.stdin)\nraw=zlib.decompress(base64.b64decode(d['dev']['data_b64'], validate=True))\n"
      "assert len(raw)==d['dev']['uncompressed_bytes']\n"
      "a=np.frombuffer(raw,'<f4').reshape(d['dev']['channel_count'],d['dev']['sample_count'])\n"
      "e=np.array(d['expected'],dtype='<f4')\n"
      "print('ok' if a.shape==e.shape and np.array_equal(a,e) else 'mismatch %r %r'%(a.shape,e.shape))\n",
      json{{"dev", d}, {"expected", expected}}.dump());
  EXPECT_EQ(out, "ok\n");
}

// Pins the rule that decides whether samples are volts. The finite magnitudes of all channels are
// pooled and sorted, and element n / 2 counts as the median. Samples are volts when that median is
// at most 0.001 and the peak is at most 1. For 0.0005, 0.0005, 0.002, 0.002 the element at index 2
// is 0.002, so nothing is scaled.
TEST(ChatEeg, UnitCheckMedianAndPeakBounds) {
  struct Case {
    std::vector<std::vector<float>> samples;
    bool volts;
  };
  const float inf = INFINITY;
  std::vector<Case> cases = {
      {{{0.0005f, 0.0005f, 0.002f}}, true},           // sorted element 1 is the median
      {{{0.0005f, 0.0005f, 0.002f, 0.002f}}, false},  // element 2 of 4
      {{{0.0005f, 0.002f, 0.0005f, 0.0005f}}, true},
      {{{0.001f, 0.001f, 1.0f}}, true},              // both bounds are inclusive
      {{{0.0001f, 0.0001f, 0.0001f, 1.5f}}, false},  // peak above 1
      {{{inf, -0.0005f, NAN}}, true},                // only finite magnitudes count
      {{{0.0005f}, {0.002f, -0.002f}}, false},       // all channels together
      {{{0.0005f, 0.0005f}, {}, {0.002f}}, true},
      {{{}, {}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    eeg::DeviceWindow w{"d", "d", {}, cases[i].samples, {}, 1};
    // Gives each sample column a name, so the window stays consistent whatever number of channels
    // a case has.
    w.channel_names.resize(w.samples.size(), "a");
    eeg::ensure_microvolts(w);
    for (std::size_t c = 0; c < w.samples.size(); ++c)
      for (std::size_t k = 0; k < w.samples[c].size(); ++k) {
        float before = cases[i].samples[c][k];
        float want = cases[i].volts ? before * 1'000'000.0f : before;
        // NaN never equals itself, so it needs its own check. Infinity stays infinity when scaled
        // and passes the plain comparison.
        if (std::isnan(before))
          EXPECT_TRUE(std::isnan(w.samples[c][k])) << "case " << i;
        else
          EXPECT_EQ(w.samples[c][k], want) << "case " << i << " channel " << c << " sample " << k;
      }
  }
}

TEST(ChatEeg, SnapshotCopiesEverySampleAcrossBlocks) {
  plexa::state::AppState st;
  auto b = buffer(300, {"O1", "O2"}, {"eeg", "eeg"}, 4000);
  // Leaves 3223 of 4000 samples. The window takes the last 3000 at 300 Hz, so it starts at 3223 -
  // 3000 = 223, the offset used in the comparisons below.
  for (auto& col : b.samples) col.drop_front(777);  // the trailing window starts inside a block
  // Timestamps have to lose the same number of entries, or sample and time indexes would no longer
  // match.
  b.timestamps.drop_front(777);
  st.live.signal_buffers["a"] = b;
  auto snap = eeg::snapshot(st);
  ASSERT_TRUE(snap);
  const auto& d = snap->devices[0];
  ASSERT_EQ(d.timestamps.size(), 3000u);
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(d.samples[c].size(), 3000u);
    for (std::size_t k = 0; k < 3000; ++k)
      ASSERT_EQ(d.samples[c][k], static_cast<float>(b.samples[c][223 + k])) << c << "/" << k;
  }
  for (std::size_t k = 0; k < 3000; ++k) ASSERT_EQ(d.timestamps[k], b.timestamps[223 + k]) << k;
}

// Every device is one whole zlib stream whose header names a level-3 ("fast") compressor, holding
// the thinned float32 samples, at the factor the size limit asks for.
TEST(ChatEeg, RawWindowIsALevel3ZlibStreamAtEveryDecimation) {
  plexa::state::AppState st;
  std::vector<std::string> names, types;
  for (int c = 0; c < 40; ++c) {  // more than the 32 that are sent
    names.push_back(fmt::format("E{:02}", c));
    types.push_back("eeg");
  }
  // A fixed seed gives the same noise on each run, and unsigned arithmetic wraps without undefined
  // behaviour. The sizes compared below therefore don't vary between runs.
  std::uint32_t seed = 12345;
  for (const char* id : {"a", "b"}) {
    auto b = buffer(std::string(id) == "a" ? 500 : 333, names, types, 6000, 0.0, 30.0);
    for (auto& col : b.samples)
      for (std::size_t i = 0; i < col.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, and dividing by 2^24 gives a value from 0 up to but not
        // including 1, so the noise stays below 8.
        col[i] += static_cast<double>(seed >> 8) / 16777216.0 * 8.0;  // noise, so the stream has no shortcuts
      }
    st.live.signal_buffers[id] = std::move(b);
  }
  auto snap = eeg::snapshot(st);
  ASSERT_TRUE(snap);
  auto full = eeg::encode_raw_window(*snap);
  ASSERT_TRUE(full);
  ASSERT_EQ((*full)["decimation"], 1);
  std::size_t size = (*full)["estimated_payload_bytes"];
  // The limit that just holds the message keeps decimation 1 and the same bytes; one byte less
  // takes the next factor.
  auto same = eeg::encode_raw_window(*snap, size);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["decimation"], 1);
  EXPECT_EQ((*same)["devices"], (*full)["devices"]);
  auto halved = eeg::encode_raw_window(*snap, size - 1);
  ASSERT_TRUE(halved);
  EXPECT_EQ((*halved)["decimation"], 2);
  // A sixth of the size rules out factor 4, which leaves about a quarter, and admits factor 8,
  // which leaves about an eighth.
  auto eighth = eeg::encode_raw_window(*snap, size / 6);
  ASSERT_TRUE(eighth);
  EXPECT_EQ((*eighth)["decimation"], 8);

  json cases = json::array();
  for (const auto* p : {&*full, &*halved, &*eighth}) {
    std::size_t dec = (*p)["decimation"];
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& dev = snap->devices[k];
      json expected = json::array();
      // The encoder sends the first 32 channels in snapshot order, so the other eight must not
      // appear.
      for (std::size_t c = 0; c < 32; ++c) {
        json ch = json::array();
        // Thinning keeps samples 0, dec, 2 * dec and so on, without averaging. The last partial
        // step still counts: 5 samples at factor 2 give 3.
        for (std::size_t i = 0; i < dev.samples[c].size(); i += dec) ch.push_back(dev.samples[c][i]);
        expected.push_back(std::move(ch));
      }
      cases.push_back({{"dev", (*p)["devices"][k]}, {"expected", std::move(expected)}});
    }
  }
  // The two header bytes must be a multiple of 31 when read as one number, and the top two bits of
  // the second name the level. For example, 0x78 0x5E is 30814 = 31 * 994, with level bits 1.
  // Checking eof and unused_data proves one complete stream with nothing after it.
  std::string out = plexa::chat_test::python(
      "import base64,json,sys,zlib\nimport numpy as np\n"
      "for c in json.load(sys.stdin):\n"
      "    d=c['dev']; z=base64.b64decode(d['data_b64'], validate=True)\n"
      "    o=zlib.decompressobj(); raw=o.decompress(z)\n"
      "    header=z[0]==0x78 and z[1]>>6==1 and (z[0]*256+z[1])%31==0\n"
      "    a=np.frombuffer(raw,'<f4').reshape(d['channel_count'],d['sample_count'])\n"
      "    e=np.array(c['expected'],dtype='<f4')\n"
      "    ok=header and o.eof and not o.unused_data and len(z)==d['compressed_bytes'] and "
      "len(raw)==d['uncompressed_bytes']\n"
      "    print('ok' if ok and a.shape==e.shape and np.array_equal(a,e) else 'mismatch %s %r "
      "%r'%(d['device_id'],a.shape,e.shape))\n",
      cases.dump());
  EXPECT_EQ(out, "ok\nok\nok\nok\nok\nok\n");
}

TEST(ChatEeg, Base64RoundTrip) {
  // Lengths 0 to 6 meet each padding case: none, one and two equals signs.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(plexa::util::base64_decode(plexa::util::base64_encode(s)), s);
  }
  EXPECT_EQ(plexa::util::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(plexa::util::base64_encode("fo"), "Zm8=");
  // Padding in the middle of a group must be refused, not skipped.
  EXPECT_FALSE(plexa::util::base64_decode("Z=8="));
}

// Every length from 0 to 100, each byte value at each place in a group, checked by a decoder that
// is not ours and refuses anything past the padding. The lengths where the string's storage grows
// (16 to 29 characters) once came back with the bytes of the allocation after the text.
TEST(ChatEeg, Base64EncodingIsReadByAnIndependentDecoder) {
  json cases = json::array();
  for (std::size_t n = 0; n <= 100; ++n) {
    std::string bytes(n, '\0');
    // 97 is odd, so no byte value repeats within a string of up to 256 bytes, and n * 31 shifts
    // the start for each length. For n = 2 the bytes are 62 and 159.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 97 + n * 31) & 0xFF);
    const std::string text = plexa::util::base64_encode(bytes);
    EXPECT_EQ(text.size(), plexa::util::base64_length(n)) << n;
    EXPECT_EQ(text.find('\0'), std::string::npos) << n;
    std::string hex;
    // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits instead of
    // a negative number.
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    cases.push_back({{"hex", hex}, {"b64", text}});
  }
  // validate=True makes Python reject characters outside the alphabet, which it would otherwise
  // drop silently.
  expect_every_case_ok(
      "import base64,binascii,json,sys\n"
      "for c in json.load(sys.stdin):\n"
      "    try:\n"
      "        ok = base64.b64decode(c['b64'], validate=True) == bytes.fromhex(c['hex'])\n"
      "    except binascii.Error as e:\n"
      "        ok = False\n"
      "    print('ok' if ok else 'bad %d %r' % (len(c['hex']) // 2, c['b64']))\n",
      cases);
}

// Short windows (a flat channel, the first samples after connecting) compress to a few bytes, the
// lengths whose base64 once carried garbage after the text; the service reads every one of them.
TEST(ChatEeg, SmallWindowsReachThePeerAsValidBase64) {
  json cases = json::array();
  // Even 400 samples are just 1.6 s at 250 Hz, so the whole buffer fits the window and the script
  // can expect 4 * n raw bytes.
  for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 13u, 50u, 120u, 250u, 251u, 400u}) {
    plexa::state::AppState st;
    // From index 315 on the sine is negative, so zero times it gives -0.0. The script therefore
    // tests for zero values, not zero bytes.
    SignalBuffer b = buffer(250, {"O1"}, {"eeg"}, n, 0.0, 0.0);  // a flat channel (zeros of either sign)
    st.live.signal_buffers["dev"] = std::move(b);
    auto payload = eeg::encode_raw_window(*eeg::snapshot(st));
    ASSERT_TRUE(payload) << n;
    const json& d = (*payload)["devices"][0];
    const std::string& text = d["data_b64"].get_ref<const std::string&>();
    EXPECT_EQ(text.size(), plexa::util::base64_length(d["compressed_bytes"].get<std::size_t>())) << n;
    cases.push_back({{"n", n}, {"dev", d}});
  }
  expect_every_case_ok(
      "import array,base64,json,sys,zlib\n"
      "for c in json.load(sys.stdin):\n"
      "    d = c['dev']\n"
      "    try:\n"
      "        z = base64.b64decode(d['data_b64'], validate=True)\n"
      "        raw = zlib.decompress(z)\n"
      "        ok = len(z) == d['compressed_bytes'] and len(raw) == 4 * c['n'] and not any(array.array('f', raw))\n"
      "    except Exception:\n"
      "        ok = False\n"
      "    print('ok' if ok else 'bad %d %r' % (c['n'], d['data_b64']))\n",
      cases);
}

}  // namespace
