// Clock synchronisation estimates from synthetic pings of a device with a known clock.
#include <gtest/gtest.h>

#include <random>

#include "timesync.hpp"

namespace {

using cv::TimeSync;
using Tp = std::chrono::steady_clock::time_point;

// Fixed points on the steady clock stand in for real waiting, so a test can cover a minute of
// pings without sleeping.
Tp us(int64_t v) { return Tp(std::chrono::microseconds(v)); }

// Builds a raw ping answer: format, state, stream and tag in bytes 0 to 3, then three
// little-endian 32-bit fields at 4, 8 and 12. Bytes from 16 on stay zero. The size must be at
// least 16, since the writes are not bounds-checked. The default age of all ones means that the
// answer carries no sample point.
std::string answer(uint32_t deviceClock, uint8_t tag, uint8_t state = 1, uint8_t stream = 0, uint32_t sample = 0,
                   uint32_t age = 0xFFFFFFFFu, size_t size = 20, uint8_t format = 1) {
  std::string a(size, '\0');
  a[0] = static_cast<char>(format);
  a[1] = static_cast<char>(state);
  a[2] = static_cast<char>(stream);
  a[3] = static_cast<char>(tag);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) a[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(4, sample);
  put(8, age);
  put(12, deviceClock);
  return a;
}

// A device whose clock runs (1 + drift) times the host's, answering over a link with a
// 1-1.5 ms one-way delay and occasional slow pings.
struct Link {
  // Fractional rate error: 1e-4 makes the device gain 100 µs per host second.
  double drift;
  int64_t offset;
  // The constant seed gives each Link the same sequence of random numbers, so a failure can be
  // repeated.
  std::mt19937 rng{7};
  uint8_t tag = 0;
  double fs = 0;            // nominal sample rate while streaming
  int64_t streamStart = 0;  // host µs

  // Returns the full 64-bit device time. The cut to 32 bits happens in ping, which is where the
  // wrap comes from.
  int64_t device(int64_t host) const {
    return offset + static_cast<int64_t>(static_cast<double>(host) * (1.0 + drift));
  }

  // The device clock is read on arrival, between the two delays, while TimeSync is given just the
  // send and receive times. With samples, the send time must not precede streamStart, or the
  // elapsed time could go negative before its unsigned cast.
  bool ping(TimeSync& ts, int64_t sent, bool withSample = false) {
    std::uniform_int_distribution<int> jitter(0, 500);
    // About one ping in ten gets 20 ms more on the way up only, which makes the two directions
    // unequal.
    int64_t up = 1000 + jitter(rng) + (rng() % 10 == 0 ? 20000 : 0);
    int64_t down = 1000 + jitter(rng);
    int64_t at = sent + up;
    int64_t dev = device(at);
    std::string a;
    if (withSample) {
      // Sample n is taken at device time device(streamStart) + n / fs.
      double elapsed = static_cast<double>(dev - device(streamStart)) / 1e6;
      // Truncation picks the last sample already taken, and the age is what has passed since. At
      // 250 Hz, 1.001 s gives 250.25, so sample 250, taken at 1.000 s, with an age of 1000 µs.
      uint32_t n = static_cast<uint32_t>(elapsed * fs);
      int64_t sampleTime = device(streamStart) + static_cast<int64_t>(n / fs * 1e6);
      a = answer(static_cast<uint32_t>(dev), ++tag, 5, 1, n, static_cast<uint32_t>(dev - sampleTime));
    } else {
      a = answer(static_cast<uint32_t>(dev), ++tag);
    }
    return ts.addPing(a, us(sent), us(at + down));
  }
};

TEST(TimeSync, MalformedAnswersAreRejected) {
  TimeSync ts;
  EXPECT_FALSE(ts.addPing(answer(5, 1, 1, 0, 0, 0, 19), us(0), us(1000)));
  EXPECT_FALSE(ts.addPing(answer(5, 1, 1, 0, 0, 0, 20, 2), us(0), us(1000)));
  // A rejected answer must leave no trace, not even the mark that the device has answered.
  EXPECT_FALSE(ts.summary().answered);
  EXPECT_TRUE(ts.addPing(answer(5, 1, 1, 0, 0, 0, 32), us(0), us(1000)));  // longer is fine
  EXPECT_TRUE(ts.summary().answered);
}

TEST(TimeSync, DuplicateSlowAndBackwardsPingsAreDiscarded) {
  TimeSync ts;
  ts.addPing(answer(1000, 1), us(0), us(2000));
  ts.addPing(answer(1000, 1), us(100000), us(102000));    // the same answer read again
  ts.addPing(answer(90000, 2), us(200000), us(2300000));  // round trip above 2 s
  // The tag is new and the round trip short, so only the clock reading, 500 after 1000, can rule
  // this one out.
  ts.addPing(answer(500, 3), us(300000), us(302000));     // device time went back
  EXPECT_EQ(ts.summary().pingCount, 1u);
  ts.addPing(answer(401000, 4), us(400000), us(402000));
  EXPECT_EQ(ts.summary().pingCount, 2u);
}

TEST(TimeSync, DeviceClockWrapContinuesMonotonically) {
  TimeSync ts;
  // The 32-bit clock wraps just after 3 s of host time. Pings 0 to 14 arrive before that and the
  // other 25 after it.
  Link link{0.0, 0xFFFFFFFFLL - 3'000'000};
  for (int i = 0; i < 40; ++i) link.ping(ts, 200'000LL * i);
  auto s = ts.summary();
  // A wrap mistaken for a clock running backwards would lose pings here.
  EXPECT_EQ(s.pingCount, 40u);
  // Uplink offset is device minus host time: the unwrapped clock keeps counting past 2^32.
  EXPECT_NEAR(s.uplinkOffset, static_cast<double>(link.offset), 5000.0);
}

TEST(TimeSync, DriftFromTheLowerEnvelope) {
  // The rows cover a normal estimate in both directions, a 15 s span that is too short and must
  // give exactly 0, and a drift of 1e-3 that is held at the limit of 5e-4.
  struct Row {
    double seconds;
    double drift;
    double expected;
    double tolerance;
  } rows[] = {{25, 1e-4, 1e-4, 1e-5}, {25, -2e-4, -2e-4, 1e-5}, {15, 1e-4, 0.0, 0.0}, {60, 1e-3, 5e-4, 0.0}};
  for (auto& r : rows) {
    TimeSync ts;
    Link link{r.drift, 123'456'789};
    for (int64_t t = 0; t <= static_cast<int64_t>(r.seconds * 1e6); t += 200'000) link.ping(ts, t);
    EXPECT_NEAR(ts.summary().drift, r.expected, r.tolerance) << r.seconds << " s at drift " << r.drift;
  }
}

TEST(TimeSync, SampleFitFollowsTheDeviceRate) {
  TimeSync ts;
  Link link{1e-4, 50'000'000};
  link.fs = 250;
  link.streamStart = 1'000'000;
  ts.beginStream(250);
  // In host time the rate would be 250.025 Hz, which the tolerance of 0.01 below tells apart from
  // the device's 250.
  for (int64_t t = 1'000'000; t < 31'000'000; t += 200'000) link.ping(ts, t, true);
  auto s = ts.summary();
  // Samples per device µs: the device's own rate, whatever the host clock does.
  EXPECT_NEAR(s.sampleRate * 1e6, 250.0, 0.01);
  double sample = 0;
  // The last ping leaves at 30.8 s, so the estimate has to reach beyond the newest sample point.
  const int64_t now = 30'900'000;
  ASSERT_TRUE(ts.estimateSample(now, sample));
  double truth = static_cast<double>(link.device(now) - link.device(link.streamStart)) / 1e6 * 250.0;
  EXPECT_NEAR(sample, truth, 1.0);
}

TEST(TimeSync, SamplePointsNeedAnAgeAndTheFirstStreamId) {
  TimeSync ts;
  ts.beginStream(250);
  ts.addPing(answer(1000, 1, 5, 1, 10, 0xFFFFFFFFu), us(0), us(2000));
  EXPECT_EQ(ts.summary().samplePoints, 0u);
  ts.addPing(answer(101000, 2, 5, 1, 35, 0), us(100000), us(102000));
  ts.addPing(answer(201000, 3, 5, 2, 60, 0), us(200000), us(202000));  // another stream id
  EXPECT_EQ(ts.summary().samplePoints, 1u);
  ts.addPing(answer(301000, 4, 1, 1, 85, 0), us(300000), us(302000));  // state without a sample point
  EXPECT_EQ(ts.summary().samplePoints, 1u);
}

TEST(TimeSync, StreamBoundariesAndUsability) {
  TimeSync ts;
  ts.beginStream(250);
  for (int i = 0; i < 4; ++i)
    ts.addPing(answer(1000 + 100000 * i, uint8_t(i + 1), 5, 1, 25 * i, 0), us(100000 * i), us(100000 * i + 2000));
  // Receive time of the fourth ping: sent at 300000 µs, back 2000 µs later.
  const int64_t last = 300000 + 2000;
  EXPECT_FALSE(ts.usable(last + 1000));  // four pings
  ts.addPing(answer(401000, 5, 5, 1, 100, 0), us(400000), us(402000));
  // Freshness counts from the last receive time, 402000 µs, and ends at exactly 5 s.
  EXPECT_TRUE(ts.usable(402000 + 4'999'999));
  EXPECT_FALSE(ts.usable(402000 + 5'000'000));
  ts.endStream();
  auto s = ts.summary();
  EXPECT_TRUE(s.answered);
  EXPECT_EQ(s.sampleRate, 0.0);
  EXPECT_FALSE(ts.usable(403000));
  // A new stream clears the answered mark, which endStream had kept; only resetConnection drops
  // the ping count.
  ts.beginStream(500);
  EXPECT_FALSE(ts.summary().answered);
  EXPECT_EQ(ts.summary().pingCount, 5u);  // ping statistics survive streams
  ts.resetConnection();
  EXPECT_EQ(ts.summary().pingCount, 0u);
}

TEST(TimeSync, OutlyingSamplePointsAreDroppedUntilTheFifth) {
  TimeSync ts;
  ts.beginStream(1000);
  uint8_t tag = 0;
  // Sending and receiving at the same instant, with the device clock equal to host time, leaves
  // the sample number as the only thing that can disagree.
  auto point = [&](int64_t t, uint32_t n) { ts.addPing(answer(uint32_t(t), ++tag, 5, 1, n, 0), us(t), us(t)); };
  for (int64_t i = 0; i <= 20; ++i) point(100000 * i, static_cast<uint32_t>(100 * i));  // 2 s at 1000 Hz
  EXPECT_EQ(ts.summary().samplePoints, 21u);
  // Each point lies 500 samples, or half a second, off the fitted line. Four of them are ignored
  // without disturbing the 21 good ones.
  for (int64_t i = 21; i <= 24; ++i) point(100000 * i, static_cast<uint32_t>(100 * i + 500));  // jumped
  EXPECT_EQ(ts.summary().samplePoints, 21u);
  point(2'500'000, 3000);  // fifth disagreement: start over
  EXPECT_EQ(ts.summary().samplePoints, 1u);
  // One point has no slope, so the rate is the nominal one given to beginStream.
  EXPECT_NEAR(ts.summary().sampleRate * 1e6, 1000.0, 1e-6);
}

}  // namespace
