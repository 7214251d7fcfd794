/*
 * Tests the FIF reader and writer against each other, against files and readings from MNE, and
 * against small files put together tag by tag. The byte helpers build big-endian payloads,
 * write_file chains them into a file, and load_fif's result is compared with values worked out by
 * hand. In memory, samples lie channel after channel, while a file buffer interleaves them, so
 * many expected vectors are reordered. The writer stores samples and rate as 32-bit floats, which
 * is why round trips are compared after a cast to float. Two tests run a Python script and need
 * MNE installed.
 */
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include "io_fixtures.hpp"
#include "tavrin/io/fif.hpp"

using namespace iotest;
namespace fif = tavrin::io::fif;
using tavrin::ChannelInfo;

namespace {

// Most significant byte first, so be({-1}) is four 0xFF bytes. One int can also carry two int16
// samples: 0x00010002 becomes 00 01 00 02, read as 1 and 2.
std::vector<std::uint8_t> be(std::initializer_list<std::int32_t> v) {
  std::vector<std::uint8_t> b;
  for (auto x : v)
    for (int s = 24; s >= 0; s -= 8) b.push_back((static_cast<std::uint32_t>(x) >> s) & 0xFF);
  return b;
}
// Passes the float's bit pattern, not its value, through be(): 1.0f becomes 3F 80 00 00.
std::vector<std::uint8_t> bef(std::initializer_list<float> v) {
  std::vector<std::uint8_t> b;
  for (float f : v) {
    auto x = be({static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(f))});
    b.insert(b.end(), x.begin(), x.end());
  }
  return b;
}

// One tag before it is written. The tests fill it by position, as kind, type, payload; the size
// field in the file follows from the payload.
struct T {
  std::int32_t kind, type;
  std::vector<std::uint8_t> data;
};

// A raw file: id, directory pointer -1, then the given tags (all `next` 0, the last -1).
void write_file(const fs::path& p, const std::vector<T>& tags) {
  // The ASSERT macros return from the function on failure, which is why this helper returns void.
  // A caller carries on after such a failure and then meets a missing or partial file.
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  // With its 16-byte header this tag takes 36 bytes, so the directory pointer starts at offset 36.
  // The Failures test patches bytes at that offset.
  std::vector<std::uint8_t> id(20, 0);
  ASSERT_TRUE(fif::write_tag(f, 100, 31, id, 0));
  ASSERT_TRUE(fif::write_tag(f, 101, 3, be({-1}), 0));
  for (std::size_t i = 0; i < tags.size(); ++i)
    ASSERT_TRUE(fif::write_tag(f, tags[i].kind, tags[i].type, tags[i].data, i + 1 == tags.size() ? -1 : 0));
  std::fclose(f);
}

// Blocks are opened by tag 104 and closed by tag 105, with the block's kind as payload. A block
// kind may equal a tag kind: start(105) opens a block of kind 105 and is not an end tag.
T start(std::int32_t b) { return {104, 3, be({b})}; }
T end(std::int32_t b) { return {105, 3, be({b})}; }

// Builds the 96-byte channel record the reader insists on: 12 bytes of integers, 8 for range and
// cal, 4 more, zeros up to byte 72, 8 for the unit, 16 for the name. A stored sample is multiplied
// by range * cal.
std::vector<std::uint8_t> ch_info(std::int32_t kind, const char* name, float range = 1, float cal = 1) {
  auto b = be({1, 1, kind});
  auto rc = bef({range, cal});
  b.insert(b.end(), rc.begin(), rc.end());
  auto rest = be({1});
  b.insert(b.end(), rest.begin(), rest.end());
  // Fills the 48 bytes from offset 24 with zeros. Any field added before this line must keep the
  // running length at or below 72, or the resize would cut it off.
  b.resize(72, 0);
  auto unit = be({107, 0});
  b.insert(b.end(), unit.begin(), unit.end());
  std::string n(name);
  // Pads with NULs to the fixed width, and would cut a longer name; more than 15 characters leave
  // no terminator.
  n.resize(16, '\0');
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

// A minimal raw file with n channels and one int16 data buffer of the given samples (interleaved).
std::vector<T> raw_tags(std::int32_t declared, std::vector<std::uint8_t> buffer, std::int32_t type = 2) {
  // Holds no channel records (tag 203), so the reader has to make up names and scales from the
  // declared count alone. Tests pass a count or type that does not fit the buffer to provoke
  // errors.
  return {start(100), start(101), {200, 3, be({declared})},       {201, 4, bef({100.0f})},
          end(101),   start(102), {300, type, std::move(buffer)}, end(102),
          end(100)};
}

}  // namespace

// Files MNE wrote in every sample format read back as MNE reads them, also with the samples in a
// continuous-data block.
TEST(LoadFif, MatchesMneInEveryFormat) {
  for (std::string fmt : {"single", "double", "int", "short", "continuous"}) {
    SCOPED_TRACE(fmt);
    auto e = load_json(fixture("mne_" + fmt + ".json"));
    auto got = fif::load_fif(fixture("mne_" + fmt + ".fif").string());
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    // A FIF file gives a single device, stored under the fixed key "default".
    const auto& d = got->at("default");
    EXPECT_EQ(d.id, "default");
    EXPECT_EQ(d.srate, e["sfreq"].get<double>());
    EXPECT_FALSE(d.time);
    ASSERT_EQ(d.channels.size(), e["channels"].size());
    for (std::size_t i = 0; i < d.channels.size(); ++i) {
      const auto& c = e["channels"][i];
      EXPECT_EQ(d.channels[i].name, c[0].get<std::string>().substr(0, 15));  // the record holds 15 bytes
      EXPECT_EQ(d.channels[i].kind, c[1].get<std::string>());
      EXPECT_EQ(d.channels[i].unit, "V");
      if (c[2].is_null()) {
        EXPECT_FALSE(d.channels[i].pos);
      } else {
        ASSERT_TRUE(d.channels[i].pos);
        for (int k = 0; k < 3; ++k) EXPECT_EQ((*d.channels[i].pos)[k], c[2][k].get<double>());
      }
    }
    auto want = read_f64(fixture("mne_" + fmt + ".data.f64"));
    ASSERT_EQ(d.data.size(), want.size());
    EXPECT_EQ(d.n_samples(), e["n_samples"].get<std::size_t>());
    // The bound is relative, as samples in volts are tiny: for a value of 1e-5 it allows about
    // 1e-17, where a fixed 1e-12 would hide real errors in the last digits.
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(d.data[i], want[i], 1e-12 * std::abs(want[i]) + 1e-300) << i;
    ASSERT_EQ(d.annotations.size(), e["annotations"].size());
    for (std::size_t i = 0; i < d.annotations.size(); ++i) {
      const auto& a = e["annotations"][i];
      EXPECT_NEAR(d.annotations[i].onset, a[0].get<double>(), 1e-9);
      // The file holds onsets and ends, so a duration is the difference of two stored values; its
      // bound is wider than the onset's.
      EXPECT_NEAR(d.annotations[i].duration, a[1].get<double>(), 1e-6);
      EXPECT_EQ(d.annotations[i].description, a[2].get<std::string>());
    }
  }
}

TEST(WriteFif, RoundTripsThroughOurReaderAndMne) {
  TempDir t;
  tavrin::DeviceData d;
  // Not exact as a float, so this rate shows whether the 32-bit storage is accounted for: it comes
  // back as 333.3f widened to double, not as 333.3.
  d.srate = 333.3;
  d.channels = {{"Fp1", "eeg", "V", std::array<double, 3>{0.1, -0.2, 0.3}},
                {"AVeryLongChanne", "EEG", "uV", std::nullopt},
                {"Trig", "STIM", "V", std::array<double, 3>{0, 0, 0}}};
  const std::size_t n = 1000;
  // Lays out all samples of channel 0, then 1, then 2. Adding c shifts each channel to its own
  // level, so swapped or wrongly interleaved channels cannot compare equal.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i) d.data.push_back(std::sin(0.01 * i * (c + 1)) * 1e-5 + c);
  // The writer does not store annotations; the check below expects none back and no error from the
  // write.
  d.annotations = {{1.0, 0.0, "dropped"}};
  auto path = t / "ours.fif";
  ASSERT_TRUE(fif::write_fif(path.string(), d));

  auto back = fif::load_fif(path.string());
  ASSERT_TRUE(back) << back.error().to_string();
  const auto& r = back->at("default");
  EXPECT_EQ(r.srate, static_cast<double>(333.3f));
  ASSERT_EQ(r.channels.size(), 3u);
  EXPECT_EQ(r.channels[0].name, "Fp1");
  EXPECT_EQ(r.channels[1].name, "AVeryLongChanne");  // 15 bytes, the most the record holds
  EXPECT_EQ(r.channels[1].name.size(), 15u);
  EXPECT_EQ(r.channels[0].kind, "EEG");
  EXPECT_EQ(r.channels[2].kind, "STIM");
  EXPECT_EQ(r.channels[1].unit, "V");
  ASSERT_TRUE(r.channels[0].pos);
  EXPECT_EQ((*r.channels[0].pos)[1], static_cast<double>(-0.2f));
  // An all-zero position reads back as no position, although one was given for this channel.
  EXPECT_FALSE(r.channels[2].pos);
  EXPECT_TRUE(r.annotations.empty());
  ASSERT_EQ(r.data.size(), d.data.size());
  for (std::size_t i = 0; i < d.data.size(); ++i)
    ASSERT_EQ(r.data[i], static_cast<double>(static_cast<float>(d.data[i])));

  // The script writes its results into the temp directory under the input's base name, ours.json
  // and ours.data.f64. Its output goes to a log that is printed if the exit code is not 0.
  ASSERT_EQ(run(fmt::format("{} {} mne-read {} {} >{} 2>&1", python(), generator().string(), path.string(),
                            t.path.string(), (t / "mne.log").string())),
            0)
      << slurp(t / "mne.log");
  auto e = load_json(t / "ours.json");
  EXPECT_EQ(e["sfreq"].get<double>(), r.srate);
  EXPECT_EQ(e["channels"][2][1].get<std::string>(), "STIM");
  EXPECT_EQ(read_f64(t / "ours.data.f64"), as_vector(r.data));
}

TEST(WriteFif, RefusesWhatCannotBeWritten) {
  TempDir t;
  std::vector<ChannelInfo> one = {{"a", "eeg", "V", std::nullopt}};
  std::vector<double> data = {1, 2, 3};
  auto bad_rate = fif::write_fif((t / "a.fif").string(), data, 0.0, one);
  ASSERT_FALSE(bad_rate);
  EXPECT_EQ(bad_rate.error().to_string(), "Invalid sampling rate: 0 (must be > 0)");
  auto no_dir = fif::write_fif((t / "missing/a.fif").string(), data, 10.0, one);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().to_string(), "IO error: No such file or directory (os error 2)");
  // A full device: small files fail at the final flush (Io), larger ones at a tag (Fiff).
  auto full_small = fif::write_fif("/dev/full", data, 10.0, one);
  ASSERT_FALSE(full_small);
  EXPECT_EQ(full_small.error().to_string(), "IO error: No space left on device (os error 28)");
  // These samples alone take 400000 bytes as floats, against 12 for the small case, so data has to
  // reach the device while tags are still being written.
  std::vector<double> big(100000, 1.0);
  auto full_big = fif::write_fif("/dev/full", big, 10.0, one);
  ASSERT_FALSE(full_big);
  EXPECT_EQ(full_big.error().to_string(), "FIFF parse error: No space left on device (os error 28)");
  std::vector<ChannelInfo> two(2, one[0]);
  // Three values cannot be split evenly over two channels, and the next call has data but no
  // channels at all.
  EXPECT_FALSE(fif::write_fif((t / "b.fif").string(), data, 10.0, two));
  EXPECT_FALSE(fif::write_fif((t / "c.fif").string(), data, 10.0, {}));
}

// What the file cannot hold is refused, by name, before the file is created: a name past the
// 15-byte field (two cut names could become one) and a finite sample beyond the 32-bit float range
// (it would be stored as inf). What a float holds, inf and NaN included, is written.
TEST(WriteFif, RefusesNamesAndSamplesTheFileCannotHold) {
  TempDir t;
  const double fmax = std::numeric_limits<float>::max();
  struct Case {
    std::vector<std::string> names;
    std::vector<double> data;  // two samples per channel
    const char* error;         // nullptr: written
  };
  // The position in a message comes from the channel-by-channel layout. With two samples per
  // channel, index 3 is channel 3 / 2 = 1, sample 3 % 2 = 1. Infinity passes while -1e39 does not,
  // because a float can hold infinity itself.
  const Case cases[] = {
      {{"123456789012345", "b"}, {1, 2, 3, 4}, nullptr},
      {{"a", "EEG-Fp1-reference"},
       {1, 2, 3, 4},
       "Invalid parameter: channel name \"EEG-Fp1-reference\" is 17 bytes; a FIF channel name holds at most 15"},
      {{"a", "b"},
       {1, 2, 3, -1e39},
       "Invalid parameter: data value -1e+39 of channel 1 (\"b\") at sample 1 "
       "is beyond the 32-bit float range a FIF file stores samples in"},
      {{"a", "b"},
       {1e300, 2, 3, 4},
       "Invalid parameter: data value 1e+300 of channel 0 (\"a\") at sample 0 is beyond the 32-bit float range a "
       "FIF file stores samples in"},
      {{"a", "b"}, {fmax, -fmax, std::numeric_limits<double>::infinity(), std::nan("")}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[1]);
    auto p = t / "w.fif";
    // The cases share one path. A file left by an earlier successful write would make the check
    // that a refused write creates nothing fail.
    fs::remove(p);
    std::vector<ChannelInfo> chans;
    for (const auto& n : c.names) chans.push_back({n, "eeg", "V", std::nullopt});
    auto w = fif::write_fif(p.string(), c.data, 250.0, chans);
    if (c.error) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().to_string(), c.error);
      EXPECT_FALSE(fs::exists(p));
      continue;
    }
    ASSERT_TRUE(w) << w.error().to_string();
    auto r = fif::load_fif(p.string());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->at("default").channels[0].name, c.names[0]);
    const auto got = as_vector(r->at("default").data);
    // NaN never equals itself, so it is skipped here. The other accepted values are exact as
    // floats and are compared without tolerance.
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!std::isnan(c.data[i])) { EXPECT_EQ(got[i], c.data[i]) << i; }
  }
}

// The file stores the rate as a 32-bit float: what that cannot hold is refused before anything is
// written, what it can hold reads back as its float.
TEST(WriteFif, RatesOnlyAsFarAsAFloatHoldsThem) {
  TempDir t;
  std::vector<ChannelInfo> one = {{"a", "eeg", "V", std::nullopt}};
  std::vector<double> data = {1, 2, 3};
  const double fmax = std::numeric_limits<float>::max();
  struct Case {
    double rate;
    bool written;
  };
  // The double just above the largest float is refused although a cast would round it back down to
  // that float. 1e-50 and 1e-46 would round to 0, the smallest positive float being about 1.4e-45.
  // 1e-40 is a subnormal float: it loses digits but stays above 0, so it is accepted.
  const Case cases[] = {
      {1e300, false}, {std::nextafter(fmax, 1e300), false}, {1e-50, false}, {1e-46, false}, {fmax, true}, {1e-40, true},
      {250.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto p = t / "r.fif";
    fs::remove(p);
    auto w = fif::write_fif(p.string(), data, c.rate, one);
    ASSERT_EQ(w.has_value(), c.written) << (w ? "" : w.error().to_string());
    if (!c.written) {
      EXPECT_EQ(w.error().kind(), tavrin::TavrinError::Kind::InvalidParameter);
      EXPECT_NE(w.error().to_string().find("does not fit the 32-bit float"), std::string::npos);
      // Written out in full, 1e300 has 301 digits; the length limit forces a short notation.
      EXPECT_LT(w.error().to_string().size(), 120u) << "a number a person can read";
      EXPECT_FALSE(fs::exists(p));
      continue;
    }
    auto r = fif::load_fif(p.string());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->at("default").srate, static_cast<double>(static_cast<float>(c.rate)));
  }
}

TEST(LoadFif, StructureRules) {
  TempDir t;
  auto p = t / "x.fif";
  // No channel records: CH1..CH4 of kind MISC with scale 1, int16 samples interleaved.
  write_file(p, raw_tags(4, be({0x00010002, 0x00030004, 0x0005FFFF, 0x00070008})));
  auto r = fif::load_fif(p.string());
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& d = r->at("default");
  ASSERT_EQ(d.channels.size(), 4u);
  EXPECT_EQ(d.channels[3].name, "CH4");
  EXPECT_EQ(d.channels[0].kind, "MISC");
  // The buffer holds 1 2 3 4 5 -1 7 8, that is two samples of four channels. Sorted by channel
  // this gives 1,5 then 2,-1 then 3,7 then 4,8; 0xFFFF shows that the samples are signed.
  EXPECT_EQ(as_vector(d.data), (std::vector<double>{1, 5, 2, -1, 3, 7, 4, 8}));

  // Annotation block with 3 onsets, 3 ends, 2 descriptions; events in block 105 and in the
  // events block kind of the FIF constants (115); event value 0 skipped, negatives signed.
  write_file(p, {start(100),
                 start(101),
                 {200, 3, be({1})},
                 {201, 4, bef({50.0f})},
                 {203, 30, ch_info(2, "Cz", 2.0f, 0.5f)},
                 end(101),
                 start(102),
                 {300, 3, be({10, 20})},
                 end(102),
                 start(3810),
                 {3568, 4, bef({0.5f, 1.0f, 2.0f})},
                 {3569, 4, bef({0.75f, 1.0f, 3.0f})},
                 {206, 10, {'a', ':', 'b', 0}},
                 end(3810),
                 start(105),
                 {601, 3, be({100, 0, 5, 200, 0, 0})},
                 end(105),
                 start(115),
                 {601, 3, be({25, 0, -3, 1})},
                 end(115),
                 end(100)});
  r = fif::load_fif(p.string());
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& a = r->at("default");
  EXPECT_EQ(as_vector(a.data), (std::vector<double>{10, 20}));  // scale range * cal = 1
  // Two annotations come from the annotation block and two from events. Descriptions are split at
  // the colon, "a:b" into two, and the third onset has none left, so it is dropped. Durations are
  // end minus onset: 0.75 - 0.5 = 0.25.
  ASSERT_EQ(a.annotations.size(), 4u);
  EXPECT_EQ(a.annotations[0], (tavrin::Annotation{0.5, 0.25, "a"}));
  EXPECT_EQ(a.annotations[1], (tavrin::Annotation{1.0, 0.0, "b"}));
  // Events are triples of sample, a middle value and the code, at 50 Hz: sample 100 gives 2.0 s
  // and sample 25 gives 0.5 s. The lone 1 after the last triple is ignored. Events follow the
  // annotations in file order and are not sorted by time.
  EXPECT_EQ(a.annotations[2], (tavrin::Annotation{2.0, 0.0, "5"}));
  EXPECT_EQ(a.annotations[3], (tavrin::Annotation{0.5, 0.0, "-3"}));
}

// A cropped recording holds samples from its first sample on (tag 208): annotations (seconds from
// the recording's start) and event samples are measured from that first returned sample, as the
// data are.
TEST(LoadFif, OnsetsCountFromTheFirstSampleHeld) {
  TempDir t;
  auto p = t / "cropped.fif";
  // Shifts the first sample by 0, +2 and -1 seconds at 50 Hz. The stored times move by the same
  // amount, so the result must stay the same. For 100, the onset is stored as 4.5 s and 4.5 - 2 =
  // 2.5; the event at sample 125 becomes 25, or 0.5 s. These times are exact in binary, so
  // equality can be tested.
  for (std::int32_t first : {0, 100, -50}) {
    SCOPED_TRACE(first);
    write_file(p, {start(100),
                   start(101),
                   {200, 3, be({1})},
                   {201, 4, bef({50.0f})},
                   {203, 30, ch_info(2, "Cz", 1.0f, 1.0f)},
                   end(101),
                   start(102),
                   {208, 3, be({first})},
                   {300, 3, be({10, 20})},
                   end(102),
                   start(3810),
                   {3568, 4, bef({2.5f + static_cast<float>(first) / 50.0f})},
                   {3569, 4, bef({3.0f + static_cast<float>(first) / 50.0f})},
                   {206, 10, {'a', 0}},
                   end(3810),
                   start(115),
                   {601, 3, be({first + 25, 0, 7})},
                   end(115),
                   end(100)});
    auto r = fif::load_fif(p.string());
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& a = r->at("default").annotations;
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], (tavrin::Annotation{2.5, 0.5, "a"}));
    EXPECT_EQ(a[1], (tavrin::Annotation{0.5, 0.0, "7"}));
  }
}

TEST(LoadFif, Failures) {
  TempDir t;
  auto p = t / "x.fif";
  auto base = raw_tags(2, be({1, 2}));
  // Each make() rewrites the shared file p just before it is loaded. A null text means that the
  // error kind is checked but not its wording.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* text;
  } cases[] = {
      {"no meas info",
       [&] {
         write_file(p, {start(100), end(100)});
       },
       "No measurement info found in FIFF file"},
      {"no nchan",
       [&] {
         write_file(p, {start(101), {201, 4, bef({1.0f})}, end(101)});
       },
       "Tag kind 200 not found"},
      {"no sfreq",
       [&] {
         write_file(p, {start(101), {200, 3, be({1})}, end(101)});
       },
       "Tag kind 201 not found"},
      {"short nchan",
       [&] {
         write_file(p, {start(101), {200, 3, {0}}, {201, 4, bef({1.0f})}, end(101)});
       },
       "Tag data too small for i32"},
      {"ch info type",
       [&] {
         // The payload is empty as well as of the wrong type; the message shows that the type is
         // checked before the length.
         write_file(p, {start(101), {200, 3, be({1})}, {201, 4, bef({1.0f})}, {203, 3, {}}, end(101)});
       },
       "FIFF_CH_INFO tag has unexpected type 3 (expected 30)"},
      {"ch info short",
       [&] {
         write_file(p, {start(101), {200, 3, be({1})}, {201, 4, bef({1.0f})}, {203, 30, be({1})}, end(101)});
       },
       "Channel info data too short: 4 bytes (expected 96)"},
      {"unknown type",
       [&] {
         write_file(p, raw_tags(2, be({1, 2}), 7));
       },
       "Unknown FIFF type: 7"},
      {"complex",
       [&] {
         // Unlike type 7 in the case before, type 20 is known to the reader but is not accepted
         // for samples, hence the different message.
         write_file(p, raw_tags(2, be({1, 2, 3, 4}), 20));
       },
       "Unsupported data type for samples: 20"},
      {"zero channels with data",
       [&] {
         write_file(p, raw_tags(0, be({1, 2})));
       },
       "FIF declares 0 channels but holds data buffers"},
      {"negative channels with data",
       [&] {
         write_file(p, raw_tags(-3, be({1, 2})));
       },
       "FIF declares -3 channels but holds data buffers"},
      {"records vs count",
       [&] {
         write_file(p, {start(101),
                        {200, 3, be({2})},
                        {201, 4, bef({1.0f})},
                        {203, 30, ch_info(2, "a")},
                        end(101),
                        start(102),
                        {300, 2, be({1})},
                        end(102)});
       },
       "FIF declares 2 channels but holds 1 channel-information records"},
      {"negative size",
       [&] {
         // Sets the top byte of the directory pointer's size, turning 4 into 0xFF000004, which is
         // -16777212 as a signed 32-bit number.
         write_file(p, base);
         auto b = bytes_of(p);
         b[36 + 8] = 0xFF;  // third tag's size field
         std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
       },
       "Tag at 36 has a negative size -16777212"},
      {"size past end",
       [&] {
         // Makes the same size 0x007F0004, about 8.3 million: positive, but far past the end of
         // this small file.
         write_file(p, base);
         auto b = bytes_of(p);
         b[36 + 9] = 0x7F;
         std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
       },
       nullptr},
      {"cut header",
       [&] {
         // The last tag is 20 bytes, a 16-byte header and a 4-byte payload. Cutting 12 leaves half
         // a header.
         write_file(p, base);
         auto b = bytes_of(p);
         b.resize(b.size() - 12);
         std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
       },
       nullptr},
      {"huge count, no records",
       [&] {
         // Without records the channels would be made up from the count, so nothing but the file's
         // length limits it. The 136 bytes are the 36-byte id tag and five tags of 20 bytes.
         write_file(p, {start(101), {200, 3, be({2147483647})}, {201, 4, bef({1.0f})}, end(101)});
       },
       "FIF declares 2147483647 channels, more than the 136-byte file can hold"},
      {"empty", [&] { std::ofstream(p, std::ios::binary | std::ios::trunc); }, "file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = fif::load_fif(p.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tavrin::TavrinError::Kind::Fiff);
    if (c.text) { EXPECT_EQ(r.error().message(), c.text); }
  }
  // A file that is not there, or not a file, is an I/O error, not a malformed FIF.
  fs::remove(p);
  auto missing = fif::load_fif(p.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");
  auto dir = fif::load_fif(t.path.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), "IO error: Is a directory (os error 21)");
}

// Past one tag's size limit the samples go into several data buffers; readers join them.
TEST(LoadFif, BuffersDecodedSideBySideMatchOneThread) {
  // 200 buffers, 2.4 MB: read in runs and decoded in parallel, each buffer into its own columns.
  TempDir t;
  std::vector<ChannelInfo> chans = {
      {"a", "eeg", "V", std::nullopt}, {"b", "eeg", "V", std::nullopt}, {"c", "eeg", "V", std::nullopt}};
  const std::size_t n = 200000;
  std::vector<double> data;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i) data.push_back(std::sin(0.001 * static_cast<double>(i * (c + 1))) * 1e-5);
  auto path = t / "runs.fif";
  // The last argument caps the bytes in one data tag. 12000 bytes hold 1000 samples of three
  // 4-byte floats, so 200000 samples give 200 buffers.
  ASSERT_TRUE(fif::detail::write_fif_tag_limit(path.string(), data, 500.0, chans, 4 * 3 * 1000));
  std::vector<std::vector<double>> got;
  for (int threads : {1, 8}) {
    // The limit lasts as long as g lives, one pass of the loop, so the second load is not held to
    // the first one's single thread.
    tbb::global_control g(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    auto r = fif::load_fif(path.string());
    ASSERT_TRUE(r) << r.error().to_string();
    got.push_back(as_vector(r->at("default").data));
  }
  EXPECT_EQ(got[0], got[1]);
  ASSERT_EQ(got[1].size(), data.size());
  // The two loads could agree and both be wrong, so one is also compared with the source. A step
  // of 997 against buffers of 1000 samples makes the checks land at changing places within the
  // buffers.
  for (std::size_t i = 0; i < data.size(); i += 997)
    ASSERT_EQ(got[1][i], static_cast<double>(static_cast<float>(data[i]))) << i;
}

TEST(WriteFif, SplitsDataIntoSeveralBuffersPastTheTagLimit) {
  TempDir t;
  std::vector<ChannelInfo> chans = {
      {"a", "eeg", "V", std::nullopt}, {"b", "eeg", "V", std::nullopt}, {"c", "stim", "V", std::nullopt}};
  const std::size_t n = 1003;
  std::vector<double> data;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<double>(c * 10000 + i));
  auto path = t / "split.fif";
  // The limit is rounded down to whole samples: 1205 / 12 gives 100, and the 5 spare bytes stay
  // unused instead of splitting a sample across two tags.
  ASSERT_TRUE(fif::detail::write_fif_tag_limit(path.string(), data, 100.0, chans, 4 * 3 * 100 + 5));
  // 1003 samples at 100 per buffer: 11 data tags, the last one with 3 samples.
  auto b = bytes_of(path);
  int buffers = 0;
  // Walks the tags as they lie in the file, without following their next fields: kind at byte 0,
  // size at byte 8, payload after the 16-byte header. This works because the writer leaves no gaps
  // between tags.
  for (std::size_t pos = 0; pos + 16 <= b.size();) {
    std::int32_t kind = (b[pos] << 24) | (b[pos + 1] << 16) | (b[pos + 2] << 8) | b[pos + 3];
    std::int32_t size = (b[pos + 8] << 24) | (b[pos + 9] << 16) | (b[pos + 10] << 8) | b[pos + 11];
    if (kind == 300) ++buffers;
    pos += 16 + size;
  }
  EXPECT_EQ(buffers, 11);
  auto back = fif::load_fif(path.string());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(as_vector(back->at("default").data), as_vector(data));
  ASSERT_EQ(run(fmt::format("{} {} mne-read {} {} >{} 2>&1", python(), generator().string(), path.string(),
                            t.path.string(), (t / "mne.log").string())),
            0)
      << slurp(t / "mne.log");
  // MNE joins the buffers in the same order, so the split is invisible to another reader too.
  EXPECT_EQ(read_f64(t / "split.data.f64"), data);
}
