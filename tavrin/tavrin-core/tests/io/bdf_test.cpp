/*
 * Checks the BDF loader on a recorded fixture and on small files assembled byte by byte. Header
 * renders the fixed-width text fields, write puts them in front of raw 24-bit samples, and
 * load_bdf reads the file back into a device named "default". Each header case changes a valid
 * default in one respect, so the error text can be tied to one rule. The Status channel is
 * followed from its raw codes to annotations, and status_to_annotations is also called directly.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include "io_fixtures.hpp"
#include "tavrin/io/bdf.hpp"

using namespace iotest;
namespace bdf = tavrin::io::bdf;

namespace {

// Header fields as the format lays them out; `over` replaces fields by name before writing.
struct Header {
  // The literal is split because a hex escape takes as many hex digits as follow: in one piece,
  // the B of BIOSEMI would be read as part of it.
  std::string version = std::string("\xff") + "BIOSEMI";
  std::string header_bytes;  // computed when empty
  std::string records = "2";
  std::string duration = "1";
  std::vector<std::string> labels = {"A1", "Status"};
  std::vector<std::string> dims = {"uV", "Boolean"};
  // The first channel gets the gain 200 / 2000 = 0.1 and offset 0; the Status range is the full
  // signed 24 bits, so its gain is 1.
  std::vector<std::string> pmin = {"-100", "-8388608"}, pmax = {"100", "8388607"};
  std::vector<std::string> dmin = {"-1000", "-8388608"}, dmax = {"1000", "8388607"};
  // Four samples in a record of one second make 4 Hz, and the two default records hold 8 samples.
  std::vector<std::string> spr = {"4", "4"};
  std::string ns;  // computed when empty

  // The fixed part is 256 bytes and each channel adds another 256. Channel fields are stored by
  // column: the labels of all channels, then the next field of all channels. A wrong width would
  // shift everything after it.
  std::string bytes() const {
    // Cuts or pads with spaces to exactly w bytes.
    auto f = [](const std::string& s, std::size_t w) {
      std::string o = s.substr(0, w);
      o.resize(w, ' ');
      return o;
    };
    std::size_t n = labels.size();
    // The version is cut to 8 bytes but not padded, so a replacement must itself be 8 bytes long.
    std::string h = version.substr(0, 8) + f("patient", 80) + f("rec", 80) + f("01.01.24", 8) + f("10.00.00", 8);
    h += f(header_bytes.empty() ? std::to_string(256 + 256 * n) : header_bytes, 8) + f("", 44) + f(records, 8) +
         f(duration, 8) + f(ns.empty() ? std::to_string(n) : ns, 4);
    auto each = [&](const std::vector<std::string>& v, std::size_t w) {
      // A list shorter than the channel count repeats its last value, so v must not be empty.
      for (std::size_t i = 0; i < n; ++i) h += f(i < v.size() ? v[i] : v.back(), w);
    };
    each(labels, 16);
    each({"t"}, 80);
    each(dims, 8);
    each(pmin, 8);
    each(pmax, 8);
    each(dmin, 8);
    each(dmax, 8);
    each({"pf"}, 80);
    each(spr, 8);
    each({""}, 32);
    return h;
  }
};

void write(const fs::path& p, const std::string& header, const std::vector<std::uint8_t>& body) {
  // Opening truncates an existing file, and the stream is closed on return, so a loader called
  // next sees the complete bytes.
  std::ofstream o(p, std::ios::binary);
  o << header;
  o.write(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

TEST(LoadBdf, MatchesReferenceAndMne) {
  auto e = load_json(fixture("rec_bdf.json"));
  auto got = bdf::load_bdf(fixture("rec.bdf").string());
  ASSERT_TRUE(got) << got.error().to_string();
  const auto& d = got->at("default");
  EXPECT_EQ(d.id, "default");
  EXPECT_EQ(d.srate, 256.0);
  EXPECT_FALSE(d.time);
  ASSERT_EQ(d.channels.size(), 3u);
  EXPECT_EQ(d.channels[0].kind, "eeg");
  EXPECT_EQ(d.channels[2].kind, "stim");
  EXPECT_EQ(d.channels[2].name, "Status");
  EXPECT_EQ(d.channels[0].unit, "uV");
  // 2560 samples at 256 Hz are 10 seconds.
  EXPECT_EQ(d.n_samples(), 2560u);
  auto ref = read_f64(fixture("rec_bdf.data.f64"));
  ASSERT_EQ(d.data.size(), ref.size());
  // The relative part scales with the value; the small absolute part covers references at or near
  // 0.
  for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(d.data[i], ref[i], 1e-9 * std::abs(ref[i]) + 1e-12) << i;
  // MNE gives the EEG rows in volts.
  auto mne = read_f64(fixture("rec_bdf.mne.f64"));
  // The MNE reference has only the two EEG rows. Data is stored channel by channel, so they are
  // the first 2 * n_samples() values, and 1e-6 turns microvolts into volts.
  ASSERT_EQ(mne.size(), 2 * d.n_samples());
  for (std::size_t i = 0; i < mne.size(); ++i)
    ASSERT_NEAR(d.data[i] * 1e-6, mne[i], 1e-9 * std::abs(mne[i]) + 1e-15) << i;
  ASSERT_EQ(d.annotations.size(), e["annotations"].size());
  for (std::size_t i = 0; i < d.annotations.size(); ++i) {
    EXPECT_DOUBLE_EQ(d.annotations[i].onset, e["annotations"][i][0].get<double>());
    EXPECT_DOUBLE_EQ(d.annotations[i].duration, e["annotations"][i][1].get<double>());
    EXPECT_EQ(d.annotations[i].description, e["annotations"][i][2].get<std::string>());
  }
}

TEST(LoadBdf, DecodesSamplesAndScales) {
  TempDir t;
  Header h;
  h.records = "1";
  h.dmin = {"5", "-8388608"};
  h.dmax = {"5", "8388607"};  // no digital range: gain 1, offset pmin - dmin
  // Samples are little-endian 24-bit two's complement: FF FF FF is -1, 00 00 80 is -8388608 and FF
  // 7F 00 is 32767. The first line holds the four A1 samples, the second the four Status samples.
  std::vector<std::uint8_t> body = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0x7F, 0x00,
                                    0,    0,    0,    5,    0,    0x12, 5,    0,    0,    0,    0,    0};
  write(t / "a.bdf", h.bytes(), body);
  auto r = bdf::load_bdf((t / "a.bdf").string());
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& d = r->at("default");
  EXPECT_EQ(std::vector<double>(d.data.begin(), d.data.begin() + 4),
            (std::vector<double>{-1 - 105, -8388608 - 105, 1 - 105, 32767 - 105}));
  // Status codes are the low 16 bits: 5 for two samples (the high byte 0x12 ignored), then 0.
  ASSERT_EQ(d.annotations.size(), 1u);
  // The code starts at sample 1 and lasts 2 samples at 4 Hz, hence onset 0.25 and duration 0.5.
  EXPECT_EQ(d.annotations[0], (tavrin::Annotation{0.25, 0.5, "5"}));
}

// A header still being written says -1 records: the whole records the file holds are read (a record
// cut off at the end is not yet one).
TEST(LoadBdf, UnknownRecordCountReadsTheRecordsTheFileHolds) {
  TempDir t;
  const auto p = t / "live.bdf";
  // One record: 2 channels of 4 samples of 3 bytes, 24 bytes in all.
  std::vector<std::uint8_t> record(2 * 4 * 3);
  for (std::size_t i = 0; i < record.size(); i += 3) record[i] = static_cast<std::uint8_t>(i);
  Header known;
  std::vector<std::uint8_t> two_records = record;
  two_records.insert(two_records.end(), record.begin(), record.end());
  write(p, known.bytes(), two_records);
  auto want = bdf::load_bdf(p.string());
  ASSERT_TRUE(want) << want.error().to_string();
  Header live;
  live.records = "-1";
  // Nothing, a few bytes, and one byte short of a record: each must still give the two whole
  // records.
  for (std::size_t tail : {std::size_t{0}, std::size_t{5}, record.size() - 1}) {
    SCOPED_TRACE(tail);
    std::vector<std::uint8_t> body = two_records;
    body.insert(body.end(), record.begin(), record.begin() + static_cast<std::ptrdiff_t>(tail));
    write(p, live.bytes(), body);
    auto got = bdf::load_bdf(p.string());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(as_vector(got->at("default").data), as_vector(want->at("default").data));
    EXPECT_EQ(got->at("default").n_samples(), 8u);
  }
  // A header with no data yet is a valid recording of 0 samples, not an error.
  write(p, live.bytes(), {});
  auto none = bdf::load_bdf(p.string());
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->at("default").n_samples(), 0u);
}

TEST(LoadBdf, RecordsDecodedSideBySideMatchOneThread) {
  // 1.8 MB of records: decoded in parallel, each record into its own columns.
  TempDir t;
  Header h;
  h.records = "600";
  h.spr = {"500", "500"};
  std::vector<std::uint8_t> body(600 * 2 * 500 * 3);
  std::uint32_t x = 12345;
  // A linear congruential generator that wraps at 32 bits. The top byte is used because the low
  // bits of such a generator repeat quickly.
  for (auto& b : body) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  write(t / "big.bdf", h.bytes(), body);
  std::vector<tavrin::DeviceData> got;
  for (int threads : {1, 8}) {
    tbb::global_control g(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    auto r = bdf::load_bdf((t / "big.bdf").string());
    ASSERT_TRUE(r) << r.error().to_string();
    got.push_back(std::move(r->at("default")));
  }
  EXPECT_EQ(as_vector(got[0].data), as_vector(got[1].data));
  EXPECT_EQ(got[0].annotations, got[1].annotations);
  const double gain = (100.0 - -100.0) / (1000.0 - -1000.0), offset = -100.0 - -1000.0 * gain;
  for (std::size_t k : {0u, 299u, 599u})
    for (std::size_t j : {0u, 499u}) {
      // Records are 2 * 500 * 3 = 3000 bytes with A1 first, so its sample j lies 3 * j bytes into
      // record k.
      const std::uint8_t* q = body.data() + k * 3000 + 3 * j;
      std::int32_t v = q[0] | (q[1] << 8) | (q[2] << 16);
      // Extends the sign from bit 23: 0xFFFFFF becomes -1.
      if (v & 0x800000) v -= 0x1000000;
      EXPECT_EQ(got[1].data[k * 500 + j], offset + gain * v) << k << " " << j;
    }
}

// GCC 12 at -O3 takes some of the short literals the cases assign to header fields for overlapping
// copies (-Wrestrict, a false positive of its string assignment, GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(LoadBdf, HeaderRules) {
  TempDir t;
  auto p = t / "x.bdf";
  // 48 bytes of samples after a 768-byte header make the 816-byte file that the size errors quote.
  // Three records would need 768 + 72 = 840.
  std::vector<std::uint8_t> body(2 * 2 * 4 * 3, 0);
  struct Case {
    const char* name;
    std::function<void(Header&)> edit;
    std::string text;
  } cases[] = {
      {"version", [](Header& h) { h.version = "0       "; },
       "Invalid parameter: File is not a valid BDF (BIOSEMI) file"},
      {"records -2", [](Header& h) { h.records = "-2"; },
       "Invalid parameter: BDF header integer parse: -2: invalid digit found in string"},
      {"duration 0", [](Header& h) { h.duration = "0"; },
       "Invalid parameter: BDF: duration must be a positive finite value"},
      {"duration neg", [](Header& h) { h.duration = "-1"; },
       "Invalid parameter: BDF: duration must be a positive finite value"},
      {"duration nan", [](Header& h) { h.duration = "nan"; },
       "Invalid parameter: BDF: duration must be a positive finite value"},
      {"duration text", [](Header& h) { h.duration = "1s"; },
       "Invalid parameter: BDF header float parse: 1s: invalid float literal"},
      {"no signals", [](Header& h) { h.ns = "0"; }, "Number of channels must be positive, got 0"},
      {"mixed rate",
       [](Header& h) {
         h.spr = {"4", "1"};
       },
       "Invalid parameter: BDF: unequal samps_per_record across channels [4, 1]; mixed-rate streams (e.g. EDF+ "
       "Annotations) are not supported by this loader"},
      {"zero rate",
       [](Header& h) {
         h.spr = {"0", "0"};
       },
       "Invalid parameter: BDF: samps_per_record must be > 0"},
      {"cap",
       [](Header& h) {
         // 2 * 50000000 * 3 = 300000000 bytes for one record, above the cap of 256 MiB. The cap is
         // reported although the file is also far too short.
         h.spr = {"50000000", "50000000"};
       },
       "Invalid parameter: BDF: record_bytes 300000000 exceeds the 268435456-byte safety cap"},
      {"spr overflow",
       [](Header& h) {
         // The largest number that fits the 8-character field, so the record size is tested at the
         // top of its range.
         h.spr = {"99999999", "99999999"};
         h.ns = "";
       },
       "Invalid parameter: BDF: record_bytes 599999994 exceeds the 268435456-byte safety cap"},
      {"huge record count",
       [](Header& h) {
         // 99999999 records of 59999994 bytes plus 768 need 64-bit arithmetic; in 32 bits the
         // required size would wrap and could seem to fit.
         h.records = "99999999";
         h.spr = {"9999999", "9999999"};
       },
       "Invalid parameter: BDF: file size 816 bytes < required 5999999340000774 for header + records"},
      {"short file", [](Header& h) { h.records = "3"; },
       "Invalid parameter: BDF: file size 816 bytes < required 840 for header + records"},
      {"non-ascii",
       [](Header& h) {
         // The byte 0xE9 is above 0x7F, and one such byte in a label is enough to refuse the file.
         h.labels = {"A\xe9", "Status"};
       },
       "Invalid parameter: Non-ASCII byte in BDF header field; file is corrupt or not a BDF"},
  };
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    c.edit(h);
    write(p, h.bytes(), body);
    auto r = bdf::load_bdf(p.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  auto missing = bdf::load_bdf((t / "none.bdf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");
  // 100 bytes end inside the 256-byte fixed part. That is an I/O error, but a different one from
  // the error for a file of 0 bytes below.
  write(p, Header().bytes().substr(0, 100), {});
  auto cut = bdf::load_bdf(p.string());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), tavrin::TavrinError::Kind::Io);
  EXPECT_NE(cut.error().to_string(), "IO error: file is empty") << "only a file of no bytes is empty";
  write(p, {}, {});
  auto empty = bdf::load_bdf(p.string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "IO error: file is empty");
}

TEST(StatusToAnnotations, RunsOfCodes) {
  using A = tavrin::Annotation;
  std::vector<std::uint16_t> a = {0, 0, 5, 5, 5, 0, 7, 7};
  // At 2 Hz the code 5 starts at sample 2, so at 1.0 s, and lasts 3 samples, 1.5 s. The run of 7
  // is closed by the end of the input.
  EXPECT_EQ(bdf::status_to_annotations(a, 2.0), (std::vector<A>{{1.0, 1.5, "5"}, {3.0, 1.0, "7"}}));
  std::vector<std::uint16_t> b = {3, 3, 4};
  // A change from one nonzero code to another ends one annotation and starts the next, with no 0
  // needed between them.
  EXPECT_EQ(bdf::status_to_annotations(b, 1.0), (std::vector<A>{{0.0, 2.0, "3"}, {2.0, 1.0, "4"}}));
  std::vector<std::uint16_t> c = {65535};
  EXPECT_EQ(bdf::status_to_annotations(c, 4.0), (std::vector<A>{{0.0, 0.25, "65535"}}));
  // Onsets are sample numbers divided by the rate, so a rate of 0 or infinity yields no
  // annotations.
  EXPECT_TRUE(bdf::status_to_annotations(a, 0.0).empty());
  EXPECT_TRUE(bdf::status_to_annotations(a, INFINITY).empty());
  EXPECT_TRUE(bdf::status_to_annotations({}, 1.0).empty());
}
