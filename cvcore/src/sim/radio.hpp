// The simulated radio between the central (platform layer) and the virtual devices.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth.hpp"

namespace cv::sim {

class VirtualDevice;

struct GattCharacteristicSpec {
  std::string uuid;
  uint8_t properties;
};
struct GattServiceSpec {
  std::string uuid;
  std::vector<GattCharacteristicSpec> characteristics;
};

class Radio {
 public:
  static Radio& instance();

  // Central side (called by the platform layer).
  void attach(platform::CentralManager* central);
  void detach(platform::CentralManager* central);
  platform::ManagerState state() const;
  void setState(platform::ManagerState s);
  void startScan(platform::CentralManager* central);
  void stopScan(platform::CentralManager* central);
  void connect(const platform::PeripheralPtr& p);
  void cancel(const platform::PeripheralPtr& p);
  void discoverServices(const platform::PeripheralPtr& p);
  void discoverCharacteristics(const platform::PeripheralPtr& p, const platform::ServicePtr& s);
  void read(const platform::PeripheralPtr& p, const platform::CharacteristicPtr& c);
  void write(const platform::PeripheralPtr& p, const platform::CharacteristicPtr& c, const platform::Bytes& data);
  void setNotify(const platform::PeripheralPtr& p, const platform::CharacteristicPtr& c, bool on);

  // Device side.
  int addDevice(const std::string& name, uint8_t model);
  void removeDevice(int id);
  std::shared_ptr<VirtualDevice> device(int id) const;
  // A notification from the device; dropped unless the link is up and the central subscribed.
  bool notify(int id, const std::string& uuid, const platform::Bytes& value);
  void dropLink(int id, const char* reason);
  void reset();

 private:
  Radio();
  struct Link {
    platform::PeripheralPtr peripheral;
    uint64_t generation = 0;
    bool up = false;
    std::chrono::steady_clock::time_point lastResponse{};
  };
  void advertiseTick();
  // Runs `fn` on the central's queue after `delay`, keeping responses of one link in order,
  // and only while the link of `generation` is still up.
  void respond(int id, uint64_t generation, std::chrono::steady_clock::duration delay, std::function<void()> fn);
  bool linkedDevice(int id, std::shared_ptr<VirtualDevice>& dev, uint64_t& generation);
  bool linkIs(int id, uint64_t generation);
  void dropAtAttTimeout(int id, uint64_t generation);
  void linkDown(int id, std::optional<platform::Error> error, bool requested);
  platform::PeripheralPtr peripheralFor(platform::CentralManager* central, int id);
  std::chrono::steady_clock::duration attTimeout() const;

  mutable std::mutex mutex_;
  platform::SerialQueue* queue_;  // device-side processing; never destroyed
  platform::CentralManager* central_ = nullptr;
  platform::ManagerState state_ = platform::ManagerState::PoweredOn;
  bool scanning_ = false;
  bool tickScheduled_ = false;
  int nextId_ = 1;
  std::map<int, std::shared_ptr<VirtualDevice>> devices_;
  std::map<int, Link> links_;
  std::map<int, platform::PeripheralPtr> peripherals_;
  uint64_t nextGeneration_ = 1;
};

}  // namespace cv::sim
