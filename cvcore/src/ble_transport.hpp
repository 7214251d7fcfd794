// The Bluetooth transport: blocking IBLE calls over the asynchronous, event-driven central.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ble.hpp"
#include "platform/bluetooth.hpp"

namespace cv {

// One waitable outcome. Each request carries a ticket so that a confirmation arriving after
// its request timed out cannot complete a later request of the same kind.
struct AsyncResult {
  std::mutex mutex;
  std::condition_variable cv;
  bool waiting = false;
  bool ok = false;
  bool done = false;
  uint64_t ticket = 0;

  void reset(uint64_t t = 0);
  void complete(bool outcome);                    // any outstanding request
  void completeTicket(uint64_t t, bool outcome);  // only the request `t`
  bool waitUntilFinished();
  bool succeeded();
};

struct NotifySubscription {
  std::function<void(std::string)> callback;
  uint64_t generation = 0;
};

struct DeviceSession {
  explicit DeviceSession(platform::PeripheralPtr p);
  platform::PeripheralPtr peripheral;
  const uint64_t link;  // unique in the process: what `Peripheral::link` names
  std::atomic<bool> disconnectRequested{false};
  std::atomic<bool> disconnected{false};
  AsyncResult connectResult, disconnectResult, readResult, writeResult, notifyStartResult, notifyStopResult;
  std::mutex operationMutex;
  std::mutex readMutex;
  bool readPending = false;
  std::string readCharacteristicUuid;
  std::string readValue;
  std::chrono::steady_clock::time_point readReceived{};
  // Reads whose answer has not arrived, oldest first, as (ticket, characteristic): answers
  // come in request order, so a late answer is matched to its own timed-out read.
  uint64_t readsIssued = 0;
  uint64_t readTicket = 0;  // the read in flight
  std::deque<std::pair<uint64_t, std::string>> unansweredReads;
  std::mutex subscriptionsMutex;
  std::unordered_map<std::string, NotifySubscription> subscriptions;
  uint64_t subscriptionGeneration = 0;
  std::atomic<bool> handshakeInProgress{false};
  std::atomic<size_t> pendingServices{0};
  // Attribute answers arrive in request order: counting them pairs each with its request.
  std::atomic<uint64_t> writesIssued{0}, writesAnswered{0};
  std::atomic<uint64_t> notifyIssued{0}, notifyAnswered{0};
  // Link-loss handler of this link (guarded by the transport's handler mutex).
  std::function<void()> onUnexpectedDisconnect;
};
using SessionPtr = std::shared_ptr<DeviceSession>;

class CentralEvents;

class CentralTransport : public IBLE {
 public:
  void init() override;
  void destroy() override {}
  void selectAdapter(uint8_t index) override { adapterIndex = index; }
  std::vector<Peripheral> getPeripherals(BLEAdapterStatus* status) override;
  bool connect(Peripheral& p) override;
  bool disconnect(Peripheral& p) override;
  void setOnUnexpectedDisconnect(const Peripheral& p, std::function<void()> handler) override;
  std::string readCharacteristic(const char* s, const char* c, const Peripheral& p) override;
  TimedRead readCharacteristicTimed(const char* s, const char* c, const Peripheral& p) override;
  bool writeCharacteristic(const Peripheral& p, const char* s, const char* c,
                           const std::vector<uint8_t>& data) override;
  bool startNotify(const Peripheral& p, const char* s, const char* c,
                   std::function<void(std::string)> onValue) override;
  void stopNotify(const Peripheral& p, const char* s, const char* c) override;
  uint16_t getMtu(const Peripheral& p) override;

  std::atomic<uint8_t> adapterIndex{0};
  std::vector<Peripheral> found;
  std::mutex foundMutex;
  std::mutex scanMutex;  // overlapping scans share one radio window each, one after the other
};

// Receives the central's and the peripherals' events on "ble.central.queue" and turns them into
// the outcomes the blocking calls wait for.
class CentralEvents : public platform::CentralListener, public platform::PeripheralListener {
 public:
  CentralEvents();
  void startScan();
  void stopScan();
  // On success `link` receives the session's link.
  bool connect(const std::string& identifier, uint64_t* link = nullptr);
  // Only the session of `link` is disconnected.
  bool disconnect(const std::string& identifier, uint64_t link);
  bool readCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID, std::string& value,
                          std::chrono::steady_clock::time_point& sent, std::chrono::steady_clock::time_point& received);
  bool writeCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID, const uint8_t* data,
                           uint16_t length);
  bool startNotifyingCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID,
                                    std::function<void(std::string)> callback);
  void stopNotifyingCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID);
  void startServiceDiscoveryFor(const SessionPtr& session);
  void failHandshakeFor(const SessionPtr& session);

  void onCentralStateChanged(platform::CentralManager& m) override;
  void onPeripheralDiscovered(platform::CentralManager& m, const platform::PeripheralPtr& p,
                              const std::optional<std::string>& localName, int rssi) override;
  void onPeripheralConnected(platform::CentralManager& m, const platform::PeripheralPtr& p) override;
  void onPeripheralConnectFailed(platform::CentralManager& m, const platform::PeripheralPtr& p,
                                 platform::ErrorRef error) override;
  void onPeripheralDisconnected(platform::CentralManager& m, const platform::PeripheralPtr& p,
                                platform::ErrorRef error) override;
  void onServicesDiscovered(platform::Peripheral& p, platform::ErrorRef error) override;
  void onCharacteristicsDiscovered(platform::Peripheral& p, platform::Service& s, platform::ErrorRef error) override;
  void onValueUpdated(platform::Peripheral& p, platform::Characteristic& c, platform::ErrorRef error) override;
  void onValueWritten(platform::Peripheral& p, platform::Characteristic& c, platform::ErrorRef error) override;
  void onNotifyStateChanged(platform::Peripheral& p, platform::Characteristic& c, platform::ErrorRef error) override;

  platform::SerialQueue* queue;  // "ble.central.queue"
  std::unique_ptr<platform::CentralManager> manager;
  std::unordered_map<std::string, platform::PeripheralPtr> peripherals;
};

// Whether the calling thread is on "ble.central.queue" / "ble.callback.queue".
bool onCentralQueue();
bool onCallbackQueue();
platform::SerialQueue& callbackQueue();

// The session of a peripheral identifier (any letter case), if connected or connecting.
SessionPtr findSession(const std::string& identifier);
// The session of the link `p` made, if that link is still up (nothing for `p.link` 0).
SessionPtr findOwnSession(const Peripheral& p);

}  // namespace cv
