// The transport interface all device logic talks to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv {

struct Peripheral {
  std::string name;
  std::string identifier;
  // The link made by the last successful `connect` with this record (0: none). Link-loss
  // handlers and disconnection act on that link only, never on a later one to the same device.
  uint64_t link = 0;
};

enum BLEAdapterStatus : int {
  BLE_ADAPTER_READY = 0,
  BLE_ADAPTER_FAIL_1 = 1,
  BLE_ADAPTER_FAIL_2 = 2,
  BLE_ADAPTER_INDEX_IGNORED = 3,
  BLE_ADAPTER_FAIL_4 = 4
};

// The C interface's status for an adapter failure, 0 for a usable adapter.
inline uint8_t adapterFailureStatus(BLEAdapterStatus s) {
  switch (s) {
    case BLE_ADAPTER_FAIL_1: return 5;
    case BLE_ADAPTER_FAIL_2: return 6;
    case BLE_ADAPTER_FAIL_4: return 15;
    default: return 0;
  }
}

struct TimedRead {
  std::string value;
  std::chrono::steady_clock::time_point sent;
  std::chrono::steady_clock::time_point received;
};

class IBLE {
 public:
  virtual ~IBLE() = default;
  virtual void init() = 0;
  virtual void destroy() = 0;
  virtual void selectAdapter(uint8_t index) = 0;
  virtual std::vector<Peripheral> getPeripherals(BLEAdapterStatus* status) = 0;
  virtual bool connect(Peripheral& p) = 0;
  virtual bool disconnect(Peripheral& p) = 0;
  virtual void setOnUnexpectedDisconnect(const Peripheral& p, std::function<void()> handler) = 0;
  virtual std::string readCharacteristic(const char* serviceUuid, const char* characteristicUuid,
                                         const Peripheral& p) = 0;
  virtual TimedRead readCharacteristicTimed(const char* serviceUuid, const char* characteristicUuid,
                                            const Peripheral& p) = 0;
  virtual bool writeCharacteristic(const Peripheral& p, const char* serviceUuid, const char* characteristicUuid,
                                   const std::vector<uint8_t>& data) = 0;
  virtual bool startNotify(const Peripheral& p, const char* serviceUuid, const char* characteristicUuid,
                           std::function<void(std::string)> onValue) = 0;
  virtual void stopNotify(const Peripheral& p, const char* serviceUuid, const char* characteristicUuid) = 0;
  virtual uint16_t getMtu(const Peripheral& p) = 0;
};

class BLE {
 public:
  BLE();
  ~BLE();
  BLE(const BLE&) = delete;
  BLE& operator=(const BLE&) = delete;

  // A requested disconnection is never reported as a link loss.
  bool disconnect(Peripheral& p, std::function<void()> onDisconnected);
  void setOnUnexpectedDisconnect(const Peripheral& p, std::function<void()> handler);
  bool startNotify(const Peripheral& p, const char* serviceUuid, const char* characteristicUuid,
                   std::function<void(std::string)> onValue);

  IBLE* impl;
};

BLE& GetBLE();

}  // namespace cv
