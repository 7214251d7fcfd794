// A virtual device of the simulated radio: serves the GATT profile of one model.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bluetooth.hpp"
#include "sim/radio.hpp"

namespace cv::sim {

// Radio::read looks at dropLink first: when it is set the link ends at once and value, error and
// delay are ignored. Otherwise a present value is stored before the listener hears of it together
// with the error, and delay comes on top of the radio's own 1 ms base.
struct ReadOutcome {
  std::optional<platform::Bytes> value;
  std::optional<platform::Error> error;
  bool dropLink = false;
  std::chrono::milliseconds delay{0};
};

// With confirm false no response goes out, so error, delay and notifications have no effect, and
// the radio ends the link once the request time-out passes.
struct WriteOutcome {
  std::optional<platform::Error> error;
  bool confirm = true;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, platform::Bytes>> notifications;  // sent after the response
};

enum Fault : int {
  FaultLinkLossAfterPackets = 1,
  FaultDropPackets = 2,
  FaultWriteDelayMs = 3,
  FaultWriteNoConfirm = 4,
  FaultNotifyNoConfirm = 5,
  FaultOtaStartStatus = 6,
  FaultOtaFinishStatus = 7,
  FaultAdsWrongSeq = 8,
  FaultZeroServices = 9,
  FaultPacketCounterBack = 10,
  FaultConnectIgnore = 11,
  FaultLinkLossOnRead = 12,
  FaultOtaMaxImage = 13,
  FaultReadDelayMs = 14,
};

enum ServiceFlag : int { SvcTimeSync = 0, SvcAdsDebug = 1, SvcStreamOptions = 2, SvcBattery = 3, SvcOta = 4 };

class VirtualDevice {
 public:
  VirtualDevice(int id, std::string name, uint8_t model);
  // Queued radio work holds shared_ptr copies, so this can run on the radio queue after
  // Radio::removeDevice has returned.
  ~VirtualDevice();

  int id() const { return id_; }
  std::string identifier() const;
  std::string name() const;
  bool advertising() const;
  void setAdvertising(bool on);
  // Radio::connect copies this to the peripheral when the link opens, so a later setMtu does not
  // reach the peripheral until the next connect.
  size_t mtu() const;
  void setMtu(size_t mtu);
  void setClockDrift(double ppm);
  void setService(int service, bool present);
  void setFault(int fault, int64_t param);
  // Radio::connect tests FaultConnectIgnore for non-zero, so a param of 0 leaves that fault off.
  int64_t fault(int fault) const;
  void setValue(const std::string& uuid, const platform::Bytes& value);

  // Called afresh for service discovery and for each characteristic discovery, so a profile
  // changed in between shows up in the later answer.
  std::vector<GattServiceSpec> gatt() const;
  ReadOutcome read(const std::string& uuid);
  WriteOutcome write(const std::string& uuid, const platform::Bytes& data);
  bool setNotify(const std::string& uuid, bool on);  // false: leave the request unanswered
  // Runs on the radio queue with the radio's mutex released, before the central is told of the
  // connection.
  void linkUp();
  void linkDown();

  std::optional<platform::Bytes> lastWrite(const std::string& uuid) const;
  int readCount(const std::string& uuid) const;
  int writeCount(const std::string& uuid) const;
  bool streaming() const;
  int64_t packetsSent() const;
  int64_t samplesAcquired() const;
  platform::Bytes otaImage() const;
  int adsRegister(int chip, int address) const;

  // Signal model shared with the tests (documented in cvcore_sim.h).
  static int32_t rawValue(uint32_t n, unsigned e);
  static int32_t impedanceValue(uint32_t n, unsigned e);

 private:
  unsigned electrodes() const;
  int64_t deviceTimeUs(std::chrono::steady_clock::time_point t) const;
  void startStreamLocked();
  void stopStream(std::unique_lock<std::mutex>& lock);
  void streamLoop(uint64_t token);
  platform::Bytes buildPacket(uint32_t first, unsigned count) const;
  bool rateSupported(uint8_t rate) const;

  const int id_;
  const std::string name_;
  const uint8_t model_;
  // Radio calls advertising() and fault() with its own mutex held. Where those take this mutex the
  // order is radio first, then device, so calling Radio::notify while holding this one could
  // deadlock.
  mutable std::mutex mutex_;
  std::condition_variable streamWake_;
  bool advertising_ = true;
  size_t mtu_ = 247;
  // Parts per million: a drift of 100 amounts to 100 us per second, or 6 ms per minute.
  double driftPpm_ = 0;
  std::chrono::steady_clock::time_point origin_;
  std::set<int> absentServices_;
  std::map<int, int64_t> faults_;
  std::map<std::string, platform::Bytes> values_;
  std::optional<platform::Bytes> statusOverride_;
  std::map<std::string, platform::Bytes> lastWrites_;
  std::map<std::string, int> readCounts_;
  std::map<std::string, int> writeCounts_;
  std::set<std::string> notifying_;
  bool linked_ = false;

  // Configuration as the device holds it.
  uint8_t impedanceMode_ = 0;
  std::vector<uint8_t> gains_;
  uint8_t rateCode_ = 6;
  bool configRejected_ = false;
  uint8_t eegStatus_ = 0;
  bool digitalInput_ = false;

  // Stream.
  bool streaming_ = false;
  uint64_t streamToken_ = 0;
  // Must be joined before it is assigned again or destroyed, because a std::thread that is still
  // joinable ends the process in both cases.
  std::thread streamThread_;
  uint8_t streamId_ = 0;
  int64_t streamStartDevice_ = 0;
  int64_t streamStopDevice_ = 0;
  double streamRate_ = 0;
  std::optional<uint32_t> lastSentSample_;
  int64_t packetsSent_ = 0;
  uint8_t answerTag_ = 0;

  // Firmware update.
  uint16_t otaPacketSize_ = 0;
  bool otaReceiving_ = false;
  platform::Bytes otaImage_;

  // ADS1299.
  uint8_t ads_[4][24] = {};
  platform::Bytes adsAnswer_;
};

}  // namespace cv::sim
