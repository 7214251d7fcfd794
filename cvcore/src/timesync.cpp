/*
 * Estimates which sample the device was taking at a given host time. Each ping answer carries the
 * device's counter and, during a stream, a sample number with its age. addPing turns these into a
 * host-to-device offset with drift, and addSamplePoint fits a line from device time to sample
 * number. estimateSample chains the two. TimeSyncWorker supplies the pings from its own thread, so
 * the estimates are kept under one mutex. Offset and drift last for the connection, while the
 * sample fit is cleared for each stream.
 */
#include "timesync.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "gatt.hpp"
#include "log.hpp"

namespace cv {

namespace {

// Reads four bytes, lowest first; the caller must have checked the length. Going through uint8_t
// matters where char is signed: 0x80 would otherwise widen to 0xFFFFFF80 and spoil the upper
// bytes.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

constexpr int64_t kHistoryUs = 120'000'000;
constexpr size_t kHistoryMax = 2048;
constexpr int64_t kBinUs = 5'000'000;

}  // namespace

int64_t TimeSync::toUs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000;
}

void TimeSync::resetConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  pings_.clear();
  lastDeviceCounter_ = 0;
  lastAnswerTag_ = 0;
  pingCount_ = 0;
  uplinkOffset_ = drift_ = bestRoundTrip_ = downlinkOffset_ = medianAboveUplink_ = 0;
  referenceHostTime_ = 0;
  resetStreamLocked();
}

// The caller holds mutex_. Pings are kept, so a new stream on the same connection starts with a
// known clock offset.
void TimeSync::resetStreamLocked() {
  answered_ = false;
  nominalRate_ = 0;
  streamIdKnown_ = false;
  streamId_ = 0;
  samplePoints_.clear();
  mismatches_ = 0;
  fitFromRegression_ = false;
  priorRate_ = sampleRate_ = 0;
  referenceDeviceTime_ = 0;
  referenceSample_ = 0;
}

void TimeSync::beginStream(double rateHz) {
  std::lock_guard<std::mutex> lock(mutex_);
  resetStreamLocked();
  nominalRate_ = rateHz;
}

void TimeSync::endStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Carried over the reset so that summary() still tells, after a stop, that the device answers
  // pings.
  bool answered = answered_;
  resetStreamLocked();
  answered_ = answered;
}

// True means the answer had the right form, not that the ping was kept: late, repeated or backward
// ones also return true. probe relies on this, as it reads bytes 16 and 17 after a true result.
bool TimeSync::addPing(const std::string& answer, std::chrono::steady_clock::time_point sentTp,
                       std::chrono::steady_clock::time_point receivedTp) {
  if (answer.size() < 20 || static_cast<uint8_t>(answer[0]) != 1) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  answered_ = true;
  const int64_t sent = toUs(sentTp), received = toUs(receivedTp);
  // A round trip above 2 s says too little about when the counter was read, so it proves support
  // but does not enter the history.
  if (received - sent < 0 || received - sent > 2'000'000) return true;

  const uint32_t counter = le32(answer, 12);
  const uint8_t tag = static_cast<uint8_t>(answer[3]);
  int64_t deviceTime;
  if (pings_.empty()) {
    deviceTime = counter;
  } else {
    // The same counter and tag again is the previous answer read twice, which would pair an old
    // device time with a new host time.
    if (counter == lastDeviceCounter_ && tag == lastAnswerTag_) return true;
    const Ping& last = pings_.back();
    // Extends the 32-bit counter to 64 bits. g predicts the device time from the host time passed
    // between the two ping midpoints, and the signed difference moves it to the nearest value with
    // the counter's low bits. With g = 4294967300, whose low bits are 4, a counter of 10 gives
    // 4294967306. This holds while the prediction is within 2^31 microseconds, about 35 minutes.
    int64_t g = last.deviceTime + (sent + received) / 2 - (last.sent + last.received) / 2;
    deviceTime = g + static_cast<int32_t>(counter - static_cast<uint32_t>(g));
    if (deviceTime <= last.deviceTime) return true;
  }
  pings_.push_back({sent, received, deviceTime});
  lastDeviceCounter_ = counter;
  lastAnswerTag_ = tag;
  ++pingCount_;
  while (pings_.size() > kHistoryMax || pings_.back().sent - pings_.front().sent > kHistoryUs) pings_.pop_front();

  const int64_t w = pings_.back().sent;
  // Times below are taken relative to the newest ping, which keeps the doubles small and precise.
  const int64_t v = pings_.back().deviceTime - w;
  int64_t best = INT64_MAX;
  for (auto& p : pings_) best = std::min(best, p.received - p.sent);
  bestRoundTrip_ = static_cast<double>(best);
  const int64_t span = w - pings_.front().sent;

  // Drift from the lower envelope of the fastest ping in each 5 s bin.
  double K = 0;
  // Over a shorter span the delay jitter would outweigh the drift, so K stays 0.
  if (span >= 20'000'000) {
    size_t bins = static_cast<size_t>(span / kBinUs) + 1;
    std::vector<int> count(bins, 0);
    std::vector<double> bx(bins, 0), by(bins, 0);
    for (auto& p : pings_) {
      // Bin 0 is the newest: a ping sent 12 s before the last one falls into bin 2.
      size_t b = static_cast<size_t>((w - p.sent) / kBinUs);
      double y = static_cast<double>(p.deviceTime - p.sent - v);
      // Delay on the way to the device can only raise deviceTime - sent, so the smallest value is
      // the least delayed ping.
      if (count[b] == 0 || y < by[b]) {
        by[b] = y;
        bx[b] = static_cast<double>(p.sent - w);
      }
      ++count[b];
    }
    std::vector<double> xs, ys;
    // Bins with fewer than three pings are left out, as their minimum may still be a slow one. The
    // lists run from newest to oldest, which is why the span below is front minus back.
    for (size_t b = 0; b < bins; ++b)
      if (count[b] >= 3) {
        xs.push_back(bx[b]);
        ys.push_back(by[b]);
      }
    if (xs.size() >= 4 && xs.front() - xs.back() >= 15'000'000) {
      double m = 0;
      for (double x : xs) m += x;
      m /= static_cast<double>(xs.size());
      bool found = false;
      double bestValue = 0, bestSlope = 0;
      // Tries the line through each pair of points and keeps those with no point beneath. Of
      // these, the one highest at the mean time m lies closest under the data, and its slope is
      // the drift.
      for (size_t i = 0; i < xs.size(); ++i)
        for (size_t j = i + 1; j < xs.size(); ++j) {
          if (xs[j] == xs[i]) continue;
          double slope = (ys[j] - ys[i]) / (xs[j] - xs[i]);
          bool below = true;
          // The small allowance keeps rounding from rejecting a line because of the points that
          // define it.
          for (size_t k = 0; k < xs.size() && below; ++k) below = ys[k] >= ys[i] + slope * (xs[k] - xs[i]) - 0.001;
          if (!below) continue;
          double at = ys[i] + slope * (m - xs[i]);
          if (!found || at > bestValue) {
            found = true;
            bestValue = at;
            bestSlope = slope;
          }
        }
      // Limited to 500 ppm either way, so a bad set of bins cannot tilt the estimate far.
      if (found) K = std::clamp(bestSlope, -5e-4, 5e-4);
    }
  }

  double J = INFINITY, D = INFINITY;
  for (auto& p : pings_) {
    J = std::min(J, static_cast<double>(p.deviceTime - p.sent - v) - K * static_cast<double>(p.sent - w));
    D = std::min(D, static_cast<double>(p.received + v - p.deviceTime) + K * static_cast<double>(p.received - w));
  }
  // With a clock difference of 1000, and best delays of 300 out and 400 back, the uplink offset is
  // 1300 and the downlink offset -600. Their sum, 700, is the delay alone.
  uplinkOffset_ = static_cast<double>(v) + J;
  drift_ = K;
  referenceHostTime_ = w;
  downlinkOffset_ = D - static_cast<double>(v);
  std::vector<double> above;
  above.reserve(pings_.size());
  for (auto& p : pings_)
    above.push_back(static_cast<double>(p.deviceTime - p.sent - v) - J - K * static_cast<double>(p.sent - w));
  std::sort(above.begin(), above.end());
  medianAboveUplink_ = above[above.size() / 2];

  const uint8_t state = static_cast<uint8_t>(answer[1]);
  const uint32_t age = le32(answer, 8);
  if ((state & 7) == 5 && age < 0xFFFFFFFEu && nominalRate_ > 0) {
    const uint8_t id = static_cast<uint8_t>(answer[2]);
    // The first id seen belongs to this stream. Answers with another id give no sample point until
    // the next reset.
    if (!streamIdKnown_) {
      streamIdKnown_ = true;
      streamId_ = id;
    }
    if (id == streamId_) addSamplePoint(pings_.back().deviceTime - static_cast<int64_t>(age), le32(answer, 4));
  }
  return true;
}

// Adds one point and refits the line; the caller holds mutex_. The sample number is extended past
// 32 bits by its signed distance from the last point.
void TimeSync::addSamplePoint(int64_t x, uint32_t n) {
  int64_t un = samplePoints_.empty()
                   ? static_cast<int64_t>(n)
                   : samplePoints_.back().sampleNumber +
                         static_cast<int32_t>(n - static_cast<uint32_t>(samplePoints_.back().sampleNumber));
  if (fitFromRegression_ || priorRate_ > 0) {
    double predicted = referenceSample_ + sampleRate_ * static_cast<double>(x - referenceDeviceTime_);
    if (std::fabs(predicted - static_cast<double>(un)) > 0.5) {
      // A point more than half a sample off the line is ignored four times in a row. The fifth
      // discards the old points and starts again from itself, and a fitting point sets the count
      // back to 0.
      if (mismatches_++ < 4) return;
      bool longFit = fitFromRegression_ && !samplePoints_.empty() &&
                     samplePoints_.back().deviceTime - samplePoints_.front().deviceTime >= 5'000'000;
      bool prior = !fitFromRegression_ && samplePoints_.size() > 1;
      // The old slope outlives the restart only if it was fitted over at least 5 s, or was itself
      // carried over and has held for more than one point. Otherwise the nominal rate is used.
      priorRate_ = (longFit || prior) ? sampleRate_ : 0;
      samplePoints_.clear();
    }
  }
  mismatches_ = 0;
  samplePoints_.push_back({x, un});
  while (samplePoints_.size() > kHistoryMax || x - samplePoints_.front().deviceTime > kHistoryUs)
    samplePoints_.pop_front();

  const SamplePoint& N = samplePoints_.back();
  double mx = 0, my = 0;
  for (auto& p : samplePoints_) {
    mx += static_cast<double>(p.deviceTime - N.deviceTime);
    my += static_cast<double>(p.sampleNumber - N.sampleNumber);
  }
  mx /= static_cast<double>(samplePoints_.size());
  my /= static_cast<double>(samplePoints_.size());
  double sxx = 0, sxy = 0;
  for (auto& p : samplePoints_) {
    double dx = static_cast<double>(p.deviceTime - N.deviceTime) - mx;
    double dy = static_cast<double>(p.sampleNumber - N.sampleNumber) - my;
    sxx += dx * dx;
    sxy += dx * dy;
  }
  const double r0 = nominalRate_ / 1e6;
  double H = priorRate_ > 0 ? priorRate_ : r0;
  fitFromRegression_ = false;
  // Below one second of points the slope would be mostly noise, so the prior or nominal rate stays
  // and only the offset is averaged.
  if (N.deviceTime - samplePoints_.front().deviceTime >= 1'000'000 && samplePoints_.size() >= 2 && sxx > 0) {
    // Kept within 5 % of nominal: at 250 Hz, between 237.5 and 262.5.
    H = std::clamp(sxy / sxx, 0.95 * r0, 1.05 * r0);
    fitFromRegression_ = true;
    priorRate_ = 0;
  }
  sampleRate_ = H;
  referenceDeviceTime_ = N.deviceTime;
  // The fitted line passes through the mean point; this is its value at the newest device time.
  referenceSample_ = static_cast<double>(N.sampleNumber) + my - H * mx;
}

TimeSync::Summary TimeSync::summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Summary s{};
  s.answered = answered_;
  s.pingCount = pingCount_;
  s.retained = pings_.size();
  s.samplePoints = samplePoints_.size();
  bool any = !pings_.empty();
  s.bestRoundTrip = any ? bestRoundTrip_ : 0;
  s.uplinkOffset = any ? uplinkOffset_ : 0;
  s.downlinkOffset = any ? downlinkOffset_ : 0;
  s.medianAboveUplink = any ? medianAboveUplink_ : 0;
  s.sampleRate = samplePoints_.empty() ? 0 : sampleRate_;
  s.drift = drift_;
  s.newestReceived = any ? pings_.back().received : 0;
  return s;
}

bool TimeSync::usableLocked(int64_t nowUs) const {
  // Needs five pings, a sample point, and a newest ping less than 5 s old, as the offset is not
  // carried further than that.
  return pings_.size() >= 5 && !samplePoints_.empty() && nowUs - pings_.back().received <= 4'999'999;
}

bool TimeSync::usable(int64_t nowUs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usableLocked(nowUs);
}

bool TimeSync::estimateSample(int64_t t, double& sample) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!usableLocked(t)) return false;
  // Host time becomes device time first, with drift counted from the newest ping's send time. The
  // next line turns it into a sample: at 0.00025 samples per microsecond, 4000 microseconds past
  // the reference is one sample later.
  double d = static_cast<double>(t) + uplinkOffset_ + drift_ * static_cast<double>(t - referenceHostTime_);
  sample = referenceSample_ + sampleRate_ * (d - static_cast<double>(referenceDeviceTime_));
  return true;
}

// ---- ping thread ------------------------------------------------------------------------------

TimeSyncWorker::TimeSyncWorker(std::shared_ptr<State> state) : state_(state), thread_([state] { run(state); }) {}

TimeSyncWorker::~TimeSyncWorker() { stop(); }

// Tries up to three times, 30 ms apart, on the calling thread. An answer that passes is also the
// first ping in the history.
bool TimeSyncWorker::probe(const Peripheral& p, TimeSync& ts) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    TimedRead r = GetBLE().impl->readCharacteristicTimed(BLE_SERVICE_TIME_SYNC, BLE_CHARACTERISTIC_TIME_SYNC, p);
    if (!ts.addPing(r.value, r.sent, r.received)) continue;
    // The interval is counted in units of 1.25 ms, so 24 is 30 ms.
    unsigned interval = static_cast<uint8_t>(r.value[16]) | (static_cast<uint8_t>(r.value[17]) << 8);
    double rtt = std::chrono::duration<double, std::milli>(r.received - r.sent).count();
    CV_LOG(Info, "time sync: supported, connection interval %.2f ms, round trip %.1f ms", interval * 1.25, rtt);
    return true;
  }
  return false;
}

void TimeSyncWorker::run(std::shared_ptr<State> state) {
  try {
    std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int iteration = 0;; ++iteration) {
      int64_t waitUs = 200'000 + std::uniform_int_distribution<int64_t>(0, 50'000)(rng);
      // The first ten pings come faster, so the five that usableLocked asks for are soon there.
      // The random part keeps the pings from locking to the connection interval.
      if (iteration < 10) waitUs = std::uniform_int_distribution<int64_t>(20'000, 70'000)(rng);
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUs);
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->wake.wait_until(lock, until, [&] { return state->stopRequested; })) break;
      }
      // The read runs without the lock, so stop() can set its flag while a reply is outstanding.
      TimedRead r = GetBLE().impl->readCharacteristicTimed(BLE_SERVICE_TIME_SYNC, BLE_CHARACTERISTIC_TIME_SYNC,
                                                           state->peripheral);
      std::lock_guard<std::mutex> lock(state->mutex);
      // A reply that arrives after stop() must not reach the TimeSync, which may already serve
      // another stream.
      if (state->stopRequested) break;
      state->timeSync->addPing(r.value, r.sent, r.received);
    }
  } catch (...) { CV_LOG(Error, "time sync: the ping thread failed; annotations fall back to the packet timing"); }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Also reached after an exception, so stop() does not wait for a thread that has failed.
    state->finished = true;
  }
  state->wake.notify_all();
}

// Waits at most 200 ms for the thread. If it is stuck in a read it is detached, which works
// because run() holds its own reference to the state. A second call finds nothing joinable and
// returns.
void TimeSyncWorker::stop() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopRequested = true;
  state_->wake.notify_all();
  bool finished = state_->wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return state_->finished; });
  lock.unlock();
  if (finished) {
    thread_.join();
  } else {
    CV_LOG(Warning, "time sync: a ping to %s is still waiting for its reply; leaving it to finish alone",
           state_->peripheral.name.c_str());
    thread_.detach();
  }
}

}  // namespace cv
