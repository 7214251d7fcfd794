/*
 * Holds the state of Bluetooth peripherals, services and characteristics and turns requests on
 * them into calls to the process-wide simulated radio. A request such as a read hands the radio
 * shared ownership of the peripheral and returns nothing; the listener interfaces carry the
 * outcome. State, services and values come in through the setters. Peripheral, service and
 * characteristic each have their own mutex, and the locked getters return copies, so callers work
 * on snapshots and no such lock is held across a radio call.
 */
#include "platform/bluetooth.hpp"

#include <cctype>

#include "sim/radio.hpp"

namespace cv::platform {

std::string canonicalUuid(std::string_view text) {
  if (text.size() != 36) return {};
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8 + 1 + 4 = 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (out[i] != '-') return {};
    } else {
      // The cast matters because isxdigit is undefined for a negative char.
      if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return {};
      out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

bool Characteristic::isNotifying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifying_;
}
std::optional<Bytes> Characteristic::value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}
void Characteristic::setValue(std::optional<Bytes> v) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = std::move(v);
}
void Characteristic::setNotifying(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifying_ = on;
}

std::vector<CharacteristicPtr> Service::characteristics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return characteristics_;
}
bool Service::characteristicsDiscovered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discovered_;
}
// An empty list still marks discovery as done, which tells a service without characteristics from
// one not yet discovered.
void Service::setCharacteristics(std::vector<CharacteristicPtr> c) {
  std::lock_guard<std::mutex> lock(mutex_);
  characteristics_ = std::move(c);
  discovered_ = true;
}

Peripheral::Peripheral(CentralManager& central, int device, std::string identifier, std::string name)
    : central_(central), device_(device), identifier_(canonicalUuid(identifier)), name_(std::move(name)) {}

std::string Peripheral::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}
PeripheralState Peripheral::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}
std::vector<ServicePtr> Peripheral::services() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return services_;
}
void Peripheral::setListener(PeripheralListener* d) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = d;
}
PeripheralListener* Peripheral::listener() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_;
}
void Peripheral::setState(PeripheralState s) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = s;
}
void Peripheral::setServices(std::vector<ServicePtr> s) {
  std::lock_guard<std::mutex> lock(mutex_);
  services_ = std::move(s);
}
void Peripheral::setMtu(size_t mtu) {
  std::lock_guard<std::mutex> lock(mutex_);
  mtu_ = mtu;
}
size_t Peripheral::maximumWriteValueLengthWithoutResponse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Three bytes of the MTU go to the ATT header, so 23 leaves 20; the test for at least 3 keeps
  // the unsigned subtraction from wrapping.
  return state_ == PeripheralState::Connected && mtu_ >= 3 ? mtu_ - 3 : 0;
}
// Compares text exactly, so uuid must already be in canonical upper-case form. The first match in
// service order wins, and null means none.
CharacteristicPtr Peripheral::findCharacteristic(const std::string& uuid) const {
  for (auto& s : services())
    for (auto& c : s->characteristics())
      if (c->uuid() == uuid) return c;
  return nullptr;
}

// shared_from_this needs the peripheral to be owned by a shared_ptr already and throws
// std::bad_weak_ptr otherwise; this holds for the other requests below too.
void Peripheral::discoverServices() { sim::Radio::instance().discoverServices(shared_from_this()); }
void Peripheral::discoverCharacteristics(const ServicePtr& service) {
  sim::Radio::instance().discoverCharacteristics(shared_from_this(), service);
}
void Peripheral::readValue(const CharacteristicPtr& c) { sim::Radio::instance().read(shared_from_this(), c); }
void Peripheral::writeValueWithResponse(const Bytes& data, const CharacteristicPtr& c) {
  sim::Radio::instance().write(shared_from_this(), c, data);
}
void Peripheral::setNotifyValue(bool on, const CharacteristicPtr& c) {
  sim::Radio::instance().setNotify(shared_from_this(), c, on);
}

CentralManager::CentralManager(CentralListener* listener, SerialQueue* queue) : listener_(listener), queue_(queue) {
  // Attached before the report is queued, so the radio knows the manager by the time the listener
  // first hears that report.
  sim::Radio::instance().attach(this);
  // Like the platform, report the initial state once the manager exists.
  queue_->async([this] { listener_->onCentralStateChanged(*this); });
}
CentralManager::~CentralManager() { sim::Radio::instance().detach(this); }

ManagerState CentralManager::state() const { return sim::Radio::instance().state(); }
void CentralManager::scanForPeripherals() { sim::Radio::instance().startScan(this); }
void CentralManager::stopScan() { sim::Radio::instance().stopScan(this); }
void CentralManager::connect(const PeripheralPtr& p) { sim::Radio::instance().connect(p); }
void CentralManager::cancelPeripheralConnection(const PeripheralPtr& p) { sim::Radio::instance().cancel(p); }

}  // namespace cv::platform
