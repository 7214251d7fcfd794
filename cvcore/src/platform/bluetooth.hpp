// A small Bluetooth LE central API in the shape the transport expects of the platform: a central
// manager whose listener runs on a serial queue, peripherals with services and characteristics,
// read, write with response, notifications, the largest write length and link loss. Behind it
// sits the simulated radio (src/sim).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.hpp"

namespace cv::platform {

using Bytes = std::string;

// Callbacks receive this inside an optional by const reference, so a listener that needs it later
// must copy it.
struct Error {
  std::string localizedDescription;
};
using ErrorRef = const std::optional<Error>&;

// The canonical (upper-case, 8-4-4-4-12) form of a UUID string; empty when it is not one.
std::string canonicalUuid(std::string_view text);

// The Bluetooth GATT property bits, made to be combined: read plus notify is 0x02 | 0x10 = 0x12.
enum CharacteristicProperty : uint8_t {
  PropertyRead = 0x02,
  PropertyWriteWithoutResponse = 0x04,
  PropertyWrite = 0x08,
  PropertyNotify = 0x10,
};

enum class ManagerState : long {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5
};
enum class PeripheralState : int { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

class Service;
class Peripheral;
class CentralManager;

// uuid_ and properties_ are const and read without a lock; the notify flag and the last value
// change at run time and go through mutex_.
class Characteristic {
 public:
  Characteristic(std::string uuid, uint8_t properties) : uuid_(canonicalUuid(uuid)), properties_(properties) {}
  const std::string& uuid() const { return uuid_; }
  uint8_t properties() const { return properties_; }
  bool isNotifying() const;
  std::optional<Bytes> value() const;

  // Replaces the whole value; nullopt puts it back to the state before a first value.
  void setValue(std::optional<Bytes> v);
  void setNotifying(bool on);

 private:
  const std::string uuid_;
  const uint8_t properties_;
  mutable std::mutex mutex_;
  bool notifying_ = false;
  std::optional<Bytes> value_;
};
using CharacteristicPtr = std::shared_ptr<Characteristic>;

// Copies of the characteristic list hold the same shared pointers, so a value update is seen
// through whichever copy a caller holds.
class Service {
 public:
  explicit Service(std::string uuid) : uuid_(canonicalUuid(uuid)) {}
  const std::string& uuid() const { return uuid_; }
  // Empty until the characteristics were discovered.
  std::vector<CharacteristicPtr> characteristics() const;
  bool characteristicsDiscovered() const;
  void setCharacteristics(std::vector<CharacteristicPtr> c);

 private:
  const std::string uuid_;
  mutable std::mutex mutex_;
  bool discovered_ = false;
  std::vector<CharacteristicPtr> characteristics_;
};
using ServicePtr = std::shared_ptr<Service>;

// A listener can keep the Peripheral past a callback through shared_from_this. Service and
// Characteristic offer no such way, so to keep one, find its shared pointer in the lists of p.
class PeripheralListener {
 public:
  virtual ~PeripheralListener() = default;
  virtual void onServicesDiscovered(Peripheral& p, ErrorRef error) = 0;
  virtual void onCharacteristicsDiscovered(Peripheral& p, Service& s, ErrorRef error) = 0;
  virtual void onValueUpdated(Peripheral& p, Characteristic& c, ErrorRef error) = 0;
  virtual void onValueWritten(Peripheral& p, Characteristic& c, ErrorRef error) = 0;
  virtual void onNotifyStateChanged(Peripheral& p, Characteristic& c, ErrorRef error) = 0;
};

// Ties one radio device number to a central. State, services, listener, name and MTU are guarded
// by mutex_; identifier, device number and central are fixed at construction.
class Peripheral : public std::enable_shared_from_this<Peripheral> {
 public:
  // The identifier is brought to canonical form and ends up empty when it is not a UUID; central
  // is kept by reference and must outlive the peripheral.
  Peripheral(CentralManager& central, int device, std::string identifier, std::string name);

  const std::string& identifier() const { return identifier_; }
  std::string name() const;
  PeripheralState state() const;
  std::vector<ServicePtr> services() const;
  // The listener is not owned: pass null before it is destroyed.
  void setListener(PeripheralListener* d);
  PeripheralListener* listener() const;

  void discoverServices();
  void discoverCharacteristics(const ServicePtr& service);
  void readValue(const CharacteristicPtr& c);
  void writeValueWithResponse(const Bytes& data, const CharacteristicPtr& c);
  void setNotifyValue(bool on, const CharacteristicPtr& c);
  size_t maximumWriteValueLengthWithoutResponse() const;

  // Used by the radio only.
  int device() const { return device_; }
  CentralManager& central() const { return central_; }
  void setState(PeripheralState s);
  void setServices(std::vector<ServicePtr> s);
  void setMtu(size_t mtu);
  CharacteristicPtr findCharacteristic(const std::string& uuid) const;

 private:
  CentralManager& central_;
  const int device_;
  const std::string identifier_;
  mutable std::mutex mutex_;
  std::string name_;
  PeripheralState state_ = PeripheralState::Disconnected;
  std::vector<ServicePtr> services_;
  PeripheralListener* listener_ = nullptr;
  // 23 is the smallest MTU of Bluetooth LE and stands until setMtu is called.
  size_t mtu_ = 23;
};
using PeripheralPtr = std::shared_ptr<Peripheral>;

// Peripherals come as shared pointers, so a listener can keep one from discovery and hand it to
// connect later.
class CentralListener {
 public:
  virtual ~CentralListener() = default;
  virtual void onCentralStateChanged(CentralManager& m) = 0;
  virtual void onPeripheralDiscovered(CentralManager& m, const PeripheralPtr& p,
                                      const std::optional<std::string>& localName, int rssi) = 0;
  virtual void onPeripheralConnected(CentralManager& m, const PeripheralPtr& p) = 0;
  virtual void onPeripheralConnectFailed(CentralManager& m, const PeripheralPtr& p, ErrorRef error) = 0;
  virtual void onPeripheralDisconnected(CentralManager& m, const PeripheralPtr& p, ErrorRef error) = 0;
};

// Keeps no scan or connection state of its own: requests go to the radio singleton, with the
// manager's address as its identity for scanning and attachment.
class CentralManager {
 public:
  // The listener is called on `queue` only.
  CentralManager(CentralListener* listener, SerialQueue* queue);
  ~CentralManager();

  ManagerState state() const;
  void scanForPeripherals();
  void stopScan();
  void connect(const PeripheralPtr& p);
  void cancelPeripheralConnection(const PeripheralPtr& p);

  CentralListener* listener() const { return listener_; }
  SerialQueue* queue() const { return queue_; }

 private:
  // Both pointers are set once in the constructor and are not owned, so listener and queue must be
  // non-null and outlive the manager.
  CentralListener* listener_;
  SerialQueue* queue_;
};

}  // namespace cv::platform
