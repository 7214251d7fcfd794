/*
 * Carries requests and answers between one attached central and a set of virtual devices. A
 * request is posted to the radio's serial queue, where the device produces an outcome, and the
 * answer is then posted to the central's queue, where the listener is called. The mutex guards the
 * maps and flags shared by these threads and is released before listeners run or a device handles
 * a link change, read or write. Every connection gets a new generation number, which lets late
 * answers and timers of an earlier link be recognised and discarded. Scanning and connecting need
 * the powered-on state, and answers need an attached central.
 */
#include "sim/radio.hpp"

#include "sim/device.hpp"

namespace cv::sim {

using namespace std::chrono_literals;
using platform::PeripheralState;

Radio& Radio::instance() {
  // Lives for the whole process: the platform queues may still post to it during exit.
  static Radio* radio = new Radio();
  return *radio;
}

Radio::Radio() : queue_(new platform::SerialQueue("sim.radio")) {}

std::chrono::steady_clock::duration Radio::attTimeout() const { return platform::scaled(35s); }

void Radio::attach(platform::CentralManager* central) {
  std::lock_guard<std::mutex> lock(mutex_);
  central_ = central;
}

void Radio::detach(platform::CentralManager* central) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The comparison keeps a late detach by an old central from removing one that attached after it.
  if (central_ == central) central_ = nullptr;
}

platform::ManagerState Radio::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// The new state is stored before the links are collected. A connect that runs later sees it and
// gives up, while one that ran earlier has already marked its link up and so is in the list.
// Setting the current state again sends no event.
void Radio::setState(platform::ManagerState s) {
  platform::CentralManager* central;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == s) return;
    state_ = s;
    central = central_;
  }
  if (s != platform::ManagerState::PoweredOn) {
    std::vector<int> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [id, link] : links_)
        if (link.up) ids.push_back(id);
    }
    // This only posts to the radio queue, so the listener may hear of the state change before it
    // hears of the disconnections.
    for (int id : ids) dropLink(id, "Bluetooth is powered off.");
  }
  if (central) central->queue()->async([central] { central->listener()->onCentralStateChanged(*central); });
}

void Radio::startScan(platform::CentralManager* central) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (central != central_ || state_ != platform::ManagerState::PoweredOn) return;
  scanning_ = true;
  // A tick left pending by a quick stop and start carries on the scan. Starting a second chain
  // here would report every device twice per period.
  if (!tickScheduled_) {
    tickScheduled_ = true;
    queue_->async([this] { advertiseTick(); });
  }
}

// Only clears the flag: the next tick sees it and ends the chain, and discoveries already posted
// still arrive.
void Radio::stopScan(platform::CentralManager* central) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (central == central_) scanning_ = false;
}

// The caller must hold mutex_, which this does not lock. Caching gives repeated discoveries of one
// id the same Peripheral object. An id not in devices_ or the cache makes at() throw;
// advertiseTick passes only ids it is iterating over.
platform::PeripheralPtr Radio::peripheralFor(platform::CentralManager* central, int id) {
  auto it = peripherals_.find(id);
  if (it != peripherals_.end()) return it->second;
  auto dev = devices_.at(id);
  auto p = std::make_shared<platform::Peripheral>(*central, id, dev->identifier(), dev->name());
  peripherals_[id] = p;
  return p;
}

void Radio::advertiseTick() {
  std::vector<std::pair<platform::PeripheralPtr, std::string>> seen;
  platform::CentralManager* central = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scanning_ || !central_ || state_ != platform::ManagerState::PoweredOn) {
      // Cleared under the same lock as the test, so startScan either finds a live chain or starts
      // a new one, with no gap between.
      tickScheduled_ = false;
      return;
    }
    central = central_;
    for (auto& [id, dev] : devices_)
      if (dev->advertising()) seen.emplace_back(peripheralFor(central, id), dev->name());
  }
  for (auto& [p, name] : seen) {
    central->queue()->async(
        [central, p = p, name = name] { central->listener()->onPeripheralDiscovered(*central, p, name, -60); });
  }
  queue_->asyncAfter(platform::scaled(100ms), [this] { advertiseTick(); });
}

// Answers are clamped to the due time of the one before. If the previous answer is due at t = 50
// ms and a request at t = 10 ms asks for a 1 ms delay, the result is max(11, 50) = 50, not 11.
// Nothing is posted when the link is already gone or replaced.
void Radio::respond(int id, uint64_t generation, std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  platform::CentralManager* central;
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.find(id);
    if (!central_ || it == links_.end() || !it->second.up || it->second.generation != generation) return;
    central = central_;
    // Attribute protocol answers of one link arrive in the order of their requests.
    at = std::max(std::chrono::steady_clock::now() + delay, it->second.lastResponse);
    it->second.lastResponse = at;
  }
  // The link may end or be replaced during the delay, so the generation is tested again at
  // delivery. The mutex is free while fn runs, which lets a listener call back into the radio.
  auto guarded = [this, id, generation, fn = std::move(fn)] {
    if (linkIs(id, generation)) fn();
  };
  // An absolute due time: answers due together keep their order on the queue.
  central->queue()->asyncAt(at, std::move(guarded));
}

// An unknown device, a radio that is not powered on, the ignore fault or a link already up all end
// the request without any callback.
void Radio::connect(const platform::PeripheralPtr& p) {
  queue_->async([this, p] {
    std::shared_ptr<VirtualDevice> dev;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = devices_.find(p->device());
      if (it == devices_.end() || state_ != platform::ManagerState::PoweredOn) return;
      dev = it->second;
      if (dev->fault(FaultConnectIgnore)) return;
      Link& link = links_[p->device()];
      if (link.up) return;
      link.up = true;
      link.generation = gen = nextGeneration_++;
      link.peripheral = p;
      // Otherwise a long delay on the previous link could hold back the first answers of this one.
      link.lastResponse = {};
    }
    dev->linkUp();
    // Set before the connection is reported, so a listener can already use the MTU in
    // onPeripheralConnected.
    p->setMtu(dev->mtu());
    p->setState(PeripheralState::Connecting);
    respond(p->device(), gen, platform::scaled(20ms), [p] {
      p->setState(PeripheralState::Connected);
      p->central().listener()->onPeripheralConnected(p->central(), p);
    });
  });
}

void Radio::linkDown(int id, std::optional<platform::Error> error, bool requested) {
  std::shared_ptr<VirtualDevice> dev;
  platform::PeripheralPtr p;
  platform::CentralManager* central;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.find(id);
    if (it == links_.end() || !it->second.up) return;
    // Clearing the flag under the lock lets only the first of several callers go on, giving one
    // disconnect event per link. The entry keeps its generation, which the delivery check in
    // notify needs.
    it->second.up = false;
    p = it->second.peripheral;
    central = central_;
    auto d = devices_.find(id);
    if (d != devices_.end()) dev = d->second;
  }
  // Called without the mutex, since a device that reaches notify from here would lock it again.
  if (dev) dev->linkDown();
  (void)requested;
  if (!central || !p) return;
  // Posted directly rather than through respond, whose check would discard it now that the link is
  // down.
  central->queue()->async([p, error] {
    p->setState(PeripheralState::Disconnected);
    for (auto& s : p->services())
      for (auto& c : s->characteristics()) c->setNotifying(false);
    p->central().listener()->onPeripheralDisconnected(p->central(), p, error);
  });
}

// Being queued, it runs after a connect requested earlier. An open link ends with no error, which
// marks a requested disconnect; a peripheral still connecting without a link just returns to
// Disconnected, with no event.
void Radio::cancel(const platform::PeripheralPtr& p) {
  queue_->async([this, p] {
    bool up;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = links_.find(p->device());
      up = it != links_.end() && it->second.up;
    }
    if (up) {
      linkDown(p->device(), std::nullopt, true);
    } else if (p->state() == PeripheralState::Connecting) {
      p->setState(PeripheralState::Disconnected);
    }
  });
}

void Radio::dropLink(int id, const char* reason) {
  // Copied because the caller's pointer may no longer be valid when the queued task runs.
  std::string text = reason;
  queue_->async([this, id, text] { linkDown(id, platform::Error{text}, false); });
}

// The outputs are set only when this returns true. The shared_ptr copy keeps the device alive if
// removeDevice erases it meanwhile.
bool Radio::linkedDevice(int id, std::shared_ptr<VirtualDevice>& dev, uint64_t& generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(id);
  auto d = devices_.find(id);
  if (it == links_.end() || !it->second.up || d == devices_.end()) return false;
  generation = it->second.generation;
  dev = d->second;
  return true;
}

bool Radio::linkIs(int id, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(id);
  return it != links_.end() && it->second.up && it->second.generation == generation;
}

// An unanswered attribute request ends the link at the protocol's time-out.
void Radio::dropAtAttTimeout(int id, uint64_t generation) {
  // The timer is not cancelled; if the link has ended or been replaced by then, the generation no
  // longer matches and it does nothing.
  queue_->asyncAfter(attTimeout(), [this, id, generation] {
    if (linkIs(id, generation)) linkDown(id, platform::Error{"The connection has timed out unexpectedly."}, false);
  });
}

void Radio::discoverServices(const platform::PeripheralPtr& p) {
  queue_->async([this, p] {
    std::shared_ptr<VirtualDevice> dev;
    uint64_t gen;
    if (!linkedDevice(p->device(), dev, gen)) return;
    std::vector<platform::ServicePtr> services;
    for (auto& spec : dev->gatt()) services.push_back(std::make_shared<platform::Service>(spec.uuid));
    // The list is replaced on the central's queue just before the callback, and the new services
    // hold no characteristics until those are discovered in turn.
    respond(p->device(), gen, platform::scaled(5ms), [p, services] {
      p->setServices(services);
      if (auto* d = p->listener()) d->onServicesDiscovered(*p, std::nullopt);
    });
  });
}

// A service the device no longer offers yields an empty list and a normal callback without error.
void Radio::discoverCharacteristics(const platform::PeripheralPtr& p, const platform::ServicePtr& s) {
  queue_->async([this, p, s] {
    std::shared_ptr<VirtualDevice> dev;
    uint64_t gen;
    if (!linkedDevice(p->device(), dev, gen)) return;
    std::vector<platform::CharacteristicPtr> chars;
    for (auto& spec : dev->gatt())
      if (platform::canonicalUuid(spec.uuid) == s->uuid())
        for (auto& c : spec.characteristics)
          chars.push_back(std::make_shared<platform::Characteristic>(c.uuid, c.properties));
    respond(p->device(), gen, platform::scaled(2ms), [p, s, chars] {
      s->setCharacteristics(chars);
      if (auto* d = p->listener()) d->onCharacteristicsDiscovered(*p, *s, std::nullopt);
    });
  });
}

void Radio::read(const platform::PeripheralPtr& p, const platform::CharacteristicPtr& c) {
  queue_->async([this, p, c] {
    std::shared_ptr<VirtualDevice> dev;
    uint64_t gen;
    if (!linkedDevice(p->device(), dev, gen)) return;
    ReadOutcome r = dev->read(c->uuid());
    if (r.dropLink) {
      linkDown(p->device(), platform::Error{"The connection has timed out unexpectedly."}, false);
      return;
    }
    respond(p->device(), gen, platform::scaled(1ms) + r.delay, [p, c, r] {
      // A failed read without a value leaves the characteristic's previous value in place and
      // reports just the error.
      if (r.value) c->setValue(r.value);
      if (auto* d = p->listener()) d->onValueUpdated(*p, *c, r.error);
    });
  });
}

void Radio::write(const platform::PeripheralPtr& p, const platform::CharacteristicPtr& c, const platform::Bytes& data) {
  queue_->async([this, p, c, data] {
    std::shared_ptr<VirtualDevice> dev;
    uint64_t gen;
    if (!linkedDevice(p->device(), dev, gen)) return;
    WriteOutcome w = dev->write(c->uuid(), data);
    if (!w.confirm) {
      dropAtAttTimeout(p->device(), gen);
      return;
    }
    auto error = w.error;
    respond(p->device(), gen, platform::scaled(1ms) + w.delay, [p, c, error] {
      if (auto* d = p->listener()) d->onValueWritten(*p, *c, error);
    });
    // A zero delay still places these behind the write response, because respond clamps to its due
    // time. With a response due at t = 21 ms they are due at 21 ms too and keep their order on the
    // queue.
    for (auto& [uuid, value] : w.notifications) {
      auto target = p->findCharacteristic(uuid);
      if (!target) continue;
      respond(p->device(), gen, std::chrono::steady_clock::duration::zero(), [p, target, value = value] {
        // Tested at delivery, so an unsubscribe that takes effect before then suppresses the
        // value.
        if (!target->isNotifying()) return;
        target->setValue(value);
        if (auto* d = p->listener()) d->onValueUpdated(*p, *target, std::nullopt);
      });
    }
  });
}

// The device switches first and the central's flag follows with the answer. A notification
// delivered in that interval is dropped by the isNotifying test.
void Radio::setNotify(const platform::PeripheralPtr& p, const platform::CharacteristicPtr& c, bool on) {
  queue_->async([this, p, c, on] {
    std::shared_ptr<VirtualDevice> dev;
    uint64_t gen;
    if (!linkedDevice(p->device(), dev, gen)) return;
    if (!dev->setNotify(c->uuid(), on)) {
      dropAtAttTimeout(p->device(), gen);
      return;
    }
    respond(p->device(), gen, platform::scaled(1ms), [p, c, on] {
      c->setNotifying(on);
      if (auto* d = p->listener()) d->onNotifyStateChanged(*p, *c, std::nullopt);
    });
  });
}

// True means the value was posted, not that it was delivered: the subscription is checked later,
// on the central's queue.
bool Radio::notify(int id, const std::string& uuid, const platform::Bytes& value) {
  platform::PeripheralPtr p;
  platform::CentralManager* central;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.find(id);
    if (!central_ || it == links_.end() || !it->second.up) return false;
    p = it->second.peripheral;
    gen = it->second.generation;
    central = central_;
  }
  auto c = p->findCharacteristic(platform::canonicalUuid(uuid));
  if (!c) return false;
  // Notifications are not attribute requests: they do not queue behind pending answers. One
  // that left the device before the link ended still arrives, ahead of the link's end.
  central->queue()->async([this, id, gen, p, c, value] {
    bool sameLink;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = links_.find(id);
      // Leaves out the up flag on purpose: a link that ended keeps its generation until the next
      // connect replaces it.
      sameLink = it != links_.end() && it->second.generation == gen;
    }
    if (!sameLink || !c->isNotifying()) return;
    c->setValue(value);
    if (auto* d = p->listener()) d->onValueUpdated(*p, *c, std::nullopt);
  });
  return true;
}

// Ids count up from 1 and are not reused after removal, so a stale id cannot reach a newer device.
// The constructor runs with the mutex held and must not call radio methods that lock it.
int Radio::addDevice(const std::string& name, uint8_t model) {
  std::lock_guard<std::mutex> lock(mutex_);
  int id = nextId_++;
  devices_[id] = std::make_shared<VirtualDevice>(id, name, model);
  return id;
}

void Radio::removeDevice(int id) {
  // Done while the device is still in the map, because linkDown looks it up there to tell it that
  // the link ended.
  linkDown(id, platform::Error{"The connection has timed out unexpectedly."}, false);
  std::shared_ptr<VirtualDevice> dev;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    // This reference outlives the lock, so if it is the last one the destructor runs with the
    // mutex free. A destructor waiting for a thread blocked in notify would otherwise deadlock.
    dev = it->second;
    devices_.erase(it);
  }
}

std::shared_ptr<VirtualDevice> Radio::device(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

// The ids are copied first because removeDevice locks the mutex and erases from the map. Id and
// generation counters carry on, and a state event is sent only if the radio was not powered on.
void Radio::reset() {
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, dev] : devices_) ids.push_back(id);
  }
  for (int id : ids) removeDevice(id);
  setState(platform::ManagerState::PoweredOn);
}

}  // namespace cv::sim
