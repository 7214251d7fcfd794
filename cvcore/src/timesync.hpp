// Clock synchronisation: host steady clock <-> device clock <-> sample numbers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ble.hpp"

namespace cv {

// Public methods that touch the estimates take mutex_ themselves. It is not recursive, so the
// private helpers expect it to be held and must not call the public ones.
class TimeSync {
 public:
  // Both host times and the device time are in microseconds; deviceTime is the counter already
  // extended to 64 bits.
  struct Ping {
    int64_t sent;
    int64_t received;
    int64_t deviceTime;
  };
  struct SamplePoint {
    int64_t deviceTime;
    int64_t sampleNumber;
  };
  // A copy taken under the lock. Offsets are in microseconds and sampleRate is in samples per
  // microsecond; values without data behind them are 0.
  struct Summary {
    bool answered;
    uint32_t pingCount;
    size_t retained;
    size_t samplePoints;
    double bestRoundTrip, uplinkOffset, downlinkOffset, medianAboveUplink, sampleRate;
    double drift;
    int64_t newestReceived;
  };

  void resetConnection();
  void beginStream(double rateHz);
  void endStream();
  bool addPing(const std::string& answer, std::chrono::steady_clock::time_point sent,
               std::chrono::steady_clock::time_point received);

  Summary summary() const;
  // Usable criterion for host time `nowUs` (the caller adds the stream-mode condition).
  bool usable(int64_t nowUs) const;
  // Sample number estimate at host time `nowUs`; nullopt when not usable.
  bool estimateSample(int64_t nowUs, double& sample) const;

  static int64_t toUs(std::chrono::steady_clock::time_point t);

 private:
  void resetStreamLocked();
  void addSamplePoint(int64_t deviceTime, uint32_t sampleNumber);
  bool usableLocked(int64_t nowUs) const;

  mutable std::mutex mutex_;
  // Oldest first, with deviceTime strictly rising, since addPing drops a ping that does not
  // advance it.
  std::deque<Ping> pings_;
  uint32_t lastDeviceCounter_ = 0;
  uint8_t lastAnswerTag_ = 0;
  uint32_t pingCount_ = 0;
  double uplinkOffset_ = 0;
  double drift_ = 0;
  int64_t referenceHostTime_ = 0;
  double bestRoundTrip_ = 0;
  double downlinkOffset_ = 0;
  double medianAboveUplink_ = 0;
  bool answered_ = false;
  double nominalRate_ = 0;
  bool streamIdKnown_ = false;
  uint8_t streamId_ = 0;
  std::deque<SamplePoint> samplePoints_;
  // Counts points in a row that miss the fitted line.
  int32_t mismatches_ = 0;
  bool fitFromRegression_ = false;
  // Slope kept from before a restart of the fit, or 0 if there is none to trust.
  double priorRate_ = 0;
  double sampleRate_ = 0;
  // The fit is stored as this device time and the sample reached then; sampleRate_ is the slope
  // from there.
  int64_t referenceDeviceTime_ = 0;
  double referenceSample_ = 0;
};

class TimeSyncWorker {
 public:
  // Owned jointly by the worker and its thread, so it outlives the worker when stop() has to
  // detach. Its mutex guards the two flags.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    bool finished = false;
    Peripheral peripheral;
    std::shared_ptr<TimeSync> timeSync;
  };

  TimeSyncWorker(std::shared_ptr<State> state);
  ~TimeSyncWorker();
  static bool probe(const Peripheral& p, TimeSync& ts);
  static void run(std::shared_ptr<State> state);
  void stop();

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace cv
