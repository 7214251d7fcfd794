/*
 * Turns the callback-driven Bluetooth central of the platform layer into blocking connect, read,
 * write and subscribe calls. An operation looks up the device's session, resets one of its
 * results, starts the platform request and sleeps until a callback on the central queue completes
 * it or 30 s pass. Waiting on that queue would block the callback being waited for, so blocking
 * calls are refused there. Notified values and link-loss handlers run on a second queue. Sessions
 * sit in a global table while their link lasts, and a link number tells one connection from a
 * later one to the same device.
 */
#include "ble_transport.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "log.hpp"

namespace cv {

using namespace std::chrono_literals;
using platform::canonicalUuid;

namespace {

// Set once by init and still null before that, which is why onCentralQueue tests it.
CentralEvents* g_centralEvents = nullptr;
std::once_flag onceToken;
// Remembers that a scan is wanted while the radio is off; onCentralStateChanged starts it once the
// radio reports powered on.
std::atomic<bool> g_scanRequested{false};
// The process-wide tables are never destroyed: the queue and ping threads of a host that exits
// without stopping its stream still use them while the exit handlers run.
auto& g_onDeviceDiscovered = *new std::function<void(const char*, const char*, bool)>();
std::mutex g_onDeviceDiscoveredMutex;
std::mutex g_peripheralsMutex;
auto& g_sessions = *new std::unordered_map<std::string, SessionPtr>();
std::mutex g_sessionsMutex;
// Held while a notification callback runs. Locking and releasing it elsewhere waits for a callback
// in progress; it is recursive so that a callback may end its own subscription.
std::recursive_mutex g_dispatchMutex;
std::mutex g_unexpectedDisconnectMutex;  // guards every session's `onUnexpectedDisconnect`
// Incremented before use, so the first link is 1 and 0 stays free to mean no link.
std::atomic<uint64_t> g_nextLink{0};

constexpr auto kDeadline = 30s;

bool refuseOnCentralQueue(const char* name) {
  if (!onCentralQueue()) return false;
  CV_LOG(Transport, "%s called from the BLE callback queue -- refusing to block it", name);
  return true;
}

// findSession looks up canonicalUuid(identifier), so the platform's identifier must already be in
// that canonical form for the two keys to match.
std::string sessionKey(const platform::Peripheral& p) { return p.identifier(); }

SessionPtr findSessionByPeripheral(const platform::Peripheral& p) {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  auto it = g_sessions.find(sessionKey(p));
  return it == g_sessions.end() ? nullptr : it->second;
}

void removeSession(const SessionPtr& s) {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  auto it = g_sessions.find(sessionKey(*s->peripheral));
  // Compared by pointer, because a new session may already stand under the same key when an old
  // one is cleaned up.
  if (it != g_sessions.end() && it->second == s) g_sessions.erase(it);
}

// Returns null for a malformed UUID as well as for a missing characteristic. One with the right
// UUID but without the wanted property is passed over and the search goes on.
platform::CharacteristicPtr findCharacteristic(const SessionPtr& s, const char* sUUID, const char* cUUID,
                                               uint8_t property) {
  if (!sUUID || !cUUID) return nullptr;
  std::string su = canonicalUuid(sUUID), cu = canonicalUuid(cUUID);
  if (su.empty() || cu.empty()) return nullptr;
  for (auto& service : s->peripheral->services()) {
    if (service->uuid() != su) continue;
    for (auto& c : service->characteristics())
      if (c->uuid() == cu && (c->properties() & property)) return c;
  }
  return nullptr;
}

// The connected session of `identifier` with its operation lock held: reads and writes of one
// peripheral go one at a time.
std::pair<SessionPtr, std::unique_lock<std::mutex>> lockedSession(const std::string& identifier) {
  auto session = findSession(identifier);
  if (session && !session->disconnected) {
    std::unique_lock<std::mutex> op(session->operationMutex);
    // Tested again because the link can end while this thread waits for the lock. The lock moves
    // to the caller and is held until the returned pair is destroyed.
    if (!session->disconnected) return {session, std::move(op)};
  }
  CV_LOG(Transport, "Peripheral not connected");
  return {};
}

// Drops the subscriptions and the registry entry of a session whose link ended.
void retireSession(const SessionPtr& s) {
  // Swapped out under the lock but destroyed at the end of the function, so destructors of
  // whatever the callbacks captured run without the mutex held.
  std::unordered_map<std::string, NotifySubscription> dropped;
  {
    std::lock_guard<std::mutex> lock(s->subscriptionsMutex);
    dropped.swap(s->subscriptions);
  }
  removeSession(s);
}

}  // namespace

// ---- AsyncResult ------------------------------------------------------------------------------

void AsyncResult::reset(uint64_t t) {
  // Must run before the request is started: a reset after a quick answer would wipe it, and the
  // wait would last until the deadline.
  std::lock_guard<std::mutex> lock(mutex);
  waiting = false;
  ok = false;
  done = false;
  ticket = t;
}

// Ends the wait whatever its ticket; used for connection results and when a link is lost.
void AsyncResult::complete(bool outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ok = outcome;
    waiting = false;
    done = true;
  }
  cv.notify_one();
}

void AsyncResult::completeTicket(uint64_t t, bool outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A late answer to request 7 must not complete request 8, and an outcome already set, such as
    // a lost link, must not be overwritten.
    if (t != ticket || done) return;
    ok = outcome;
    waiting = false;
    done = true;
  }
  cv.notify_one();
}

// False means the deadline passed, true only that an outcome exists; succeeded() tells which.
// Because the wait tests `done`, a completion that came before the wait is not missed.
bool AsyncResult::waitUntilFinished() {
  std::unique_lock<std::mutex> lock(mutex);
  waiting = true;
  auto deadline = std::chrono::steady_clock::now() + platform::scaled(kDeadline);
  cv.wait_until(lock, deadline, [this] { return done; });
  return done;
}

bool AsyncResult::succeeded() {
  std::lock_guard<std::mutex> lock(mutex);
  return done && ok;
}

// ---- queues and sessions ----------------------------------------------------------------------

DeviceSession::DeviceSession(platform::PeripheralPtr p) : peripheral(std::move(p)), link(++g_nextLink) {}

platform::SerialQueue& callbackQueue() {
  static platform::SerialQueue* q = new platform::SerialQueue("ble.callback.queue");
  return *q;
}

bool onCentralQueue() { return g_centralEvents && g_centralEvents->queue->isCurrent(); }
bool onCallbackQueue() { return callbackQueue().isCurrent(); }

SessionPtr findSession(const std::string& identifier) {
  std::string key = canonicalUuid(identifier);
  if (key.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  auto it = g_sessions.find(key);
  return it == g_sessions.end() ? nullptr : it->second;
}

// Returns null for a record whose link has ended, even if the same device has since been connected
// again under a new link number.
SessionPtr findOwnSession(const Peripheral& p) {
  if (p.link == 0) return nullptr;
  auto s = findSession(p.identifier);
  return s && s->link == p.link ? s : nullptr;
}

// ---- BLE front --------------------------------------------------------------------------------

BLE::BLE() : impl(new CentralTransport()) {
  // A constructor that throws gets no destructor call, so `impl` has to be freed here.
  try {
    impl->init();
  } catch (...) {
    delete impl;
    throw;
  }
}

BLE::~BLE() {
  impl->destroy();
  delete impl;
}

bool BLE::disconnect(Peripheral& p, std::function<void()> onDisconnected) {
  // Cleared first, so a link that drops while the disconnection is under way does not run the
  // link-loss handler.
  impl->setOnUnexpectedDisconnect(p, {});
  bool ok = impl->disconnect(p);
  if (ok && onDisconnected) onDisconnected();
  return ok;
}

void BLE::setOnUnexpectedDisconnect(const Peripheral& p, std::function<void()> handler) {
  impl->setOnUnexpectedDisconnect(p, std::move(handler));
}

bool BLE::startNotify(const Peripheral& p, const char* s, const char* c, std::function<void(std::string)> onValue) {
  return impl->startNotify(p, s, c, std::move(onValue));
}

// Created on first use and kept for the life of the process (see the tables above).
BLE& GetBLE() {
  static BLE* ble = new BLE();
  return *ble;
}

// ---- CentralTransport ------------------------------------------------------------------------

void CentralTransport::init() {
  callbackQueue();
  std::call_once(onceToken, [] { g_centralEvents = new CentralEvents(); });
}

std::vector<Peripheral> CentralTransport::getPeripherals(BLEAdapterStatus* status) {
  // An ignored adapter index is only a notice: adapterFailureStatus maps it to 0 and the scan goes
  // ahead on the one adapter.
  if (status) *status = adapterIndex.load() != 0 ? BLE_ADAPTER_INDEX_IGNORED : BLE_ADAPTER_READY;
  if (refuseOnCentralQueue("getPeripherals")) return {};
  // One scan at a time, since `found` and the discovery hook are shared; a second caller waits for
  // the full scan before its own begins.
  std::lock_guard<std::mutex> scan(scanMutex);
  {
    std::lock_guard<std::mutex> lock(foundMutex);
    found.clear();
  }
  {
    std::lock_guard<std::mutex> lock(g_onDeviceDiscoveredMutex);
    g_onDeviceDiscovered = [this](const char* name, const char* identifier, bool fromAdvertisement) {
      std::lock_guard<std::mutex> lock(foundMutex);
      for (auto& p : found) {
        if (p.identifier == identifier) {
          // A device is listed once. An advertised name replaces the stored one, while a name from
          // the platform's record does not.
          if (fromAdvertisement) p.name = name;
          return;
        }
      }
      found.push_back({name, identifier});
    };
  }
  g_centralEvents->startScan();
  platform::sleepScaled(5s);
  g_centralEvents->stopScan();
  // The hook stays set for this second, so discoveries still on their way after the stop are
  // counted.
  platform::sleepScaled(1s);
  {
    // onPeripheralDiscovered calls the hook with this mutex held, so once it is cleared here no
    // call into `found` is still running.
    std::lock_guard<std::mutex> lock(g_onDeviceDiscoveredMutex);
    g_onDeviceDiscovered = nullptr;
  }
  std::lock_guard<std::mutex> lock(foundMutex);
  return found;
}

bool CentralTransport::connect(Peripheral& p) {
  uint64_t link = 0;
  bool ok = g_centralEvents->connect(p.identifier, &link);
  // A failed attempt also clears an earlier link number, so this record can no longer act on any
  // link.
  p.link = ok ? link : 0;
  return ok;
}

bool CentralTransport::disconnect(Peripheral& p) {
  if (refuseOnCentralQueue("disconnect")) return false;
  bool ok = g_centralEvents->disconnect(p.identifier, p.link);
  // Gives the link time to settle; skipped on the callback queue, where sleeping would hold up
  // notifications and link-loss handlers.
  if (!onCallbackQueue()) platform::sleepScaled(2s);
  return ok;
}

void CentralTransport::setOnUnexpectedDisconnect(const Peripheral& p, std::function<void()> handler) {
  if (p.identifier.empty()) return;
  // A link that has ended runs no handler any more; a later link to the device is not ours.
  auto session = findOwnSession(p);
  if (!session) return;
  // Declared outside the lock so that the replaced handler, and whatever it captured, is destroyed
  // after the mutex is released.
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> lock(g_unexpectedDisconnectMutex);
    old = std::exchange(session->onUnexpectedDisconnect, std::move(handler));
  }
}

std::string CentralTransport::readCharacteristic(const char* s, const char* c, const Peripheral& p) {
  return readCharacteristicTimed(s, c, p).value;
}

TimedRead CentralTransport::readCharacteristicTimed(const char* s, const char* c, const Peripheral& p) {
  TimedRead r;
  r.sent = std::chrono::steady_clock::now();
  // On success `sent` is overwritten with the moment just before the request, after any wait for
  // the operation lock, so queueing does not inflate the round trip.
  if (!g_centralEvents->readCharacteristic(p.identifier, s, c, r.value, r.sent, r.received)) {
    r.value.clear();
    r.received = std::chrono::steady_clock::now();
  }
  return r;
}

bool CentralTransport::writeCharacteristic(const Peripheral& p, const char* s, const char* c,
                                           const std::vector<uint8_t>& data) {
  // The length travels as uint16_t; anything longer would be cut off by the cast below.
  if (data.size() > 0xFFFF) return false;
  return g_centralEvents->writeCharacteristic(p.identifier, s, c, data.data(), static_cast<uint16_t>(data.size()));
}

bool CentralTransport::startNotify(const Peripheral& p, const char* s, const char* c,
                                   std::function<void(std::string)> onValue) {
  return g_centralEvents->startNotifyingCharacteristic(p.identifier, s, c, std::move(onValue));
}

void CentralTransport::stopNotify(const Peripheral& p, const char* s, const char* c) {
  g_centralEvents->stopNotifyingCharacteristic(p.identifier, s, c);
}

uint16_t CentralTransport::getMtu(const Peripheral& p) {
  auto session = findSession(p.identifier);
  if (!session) return 0;
  size_t len = session->peripheral->maximumWriteValueLengthWithoutResponse();
  if (len == 0) return 0;
  // An ATT write carries 3 header bytes, so a payload limit of 244 means an MTU of 247. The result
  // is 0 without a session or a known limit.
  return static_cast<uint16_t>(std::min<size_t>(len + 3, 0xFFFF));
}

// ---- CentralEvents: central --------------------------------------------------------------------

CentralEvents::CentralEvents() : queue(new platform::SerialQueue("ble.central.queue")) {
  manager = std::make_unique<platform::CentralManager>(this, queue);
}

void CentralEvents::onCentralStateChanged(platform::CentralManager& m) {
  switch (m.state()) {
    case platform::ManagerState::Unauthorized: CV_LOG(Transport, "Bluetooth unauthorized"); break;
    case platform::ManagerState::PoweredOff: CV_LOG(Transport, "Bluetooth powered off"); break;
    case platform::ManagerState::PoweredOn:
      if (g_scanRequested) m.scanForPeripherals();
      break;
    default: CV_LOG(Transport, "Bluetooth state: %ld", static_cast<long>(m.state())); break;
  }
}

void CentralEvents::startScan() {
  // Set before the state is tested: if the radio powers on in between, the state callback sees the
  // flag and starts the scan.
  g_scanRequested = true;
  if (manager->state() == platform::ManagerState::PoweredOn) manager->scanForPeripherals();
}

void CentralEvents::stopScan() {
  g_scanRequested = false;
  manager->stopScan();
}

void CentralEvents::onPeripheralDiscovered(platform::CentralManager&, const platform::PeripheralPtr& p,
                                           const std::optional<std::string>& localName, int) {
  if (p->identifier().empty()) return;
  std::string name = localName ? *localName : p->name();
  if (name.empty()) name = "<unknown>";
  {
    std::lock_guard<std::mutex> lock(g_peripheralsMutex);
    // connect looks devices up here, so one must have been discovered in this process before it
    // can be connected.
    peripherals[p->identifier()] = p;
  }
  std::lock_guard<std::mutex> lock(g_onDeviceDiscoveredMutex);
  if (g_onDeviceDiscovered) g_onDeviceDiscovered(name.c_str(), p->identifier().c_str(), localName.has_value());
}

bool CentralEvents::connect(const std::string& identifier, uint64_t* link) {
  if (refuseOnCentralQueue("-[CentralEvents connect:]")) return false;
  std::string key = canonicalUuid(identifier);
  if (key.empty()) return false;
  platform::PeripheralPtr p;
  {
    std::lock_guard<std::mutex> lock(g_peripheralsMutex);
    auto it = peripherals.find(key);
    if (it == peripherals.end()) return false;
    p = it->second;
  }
  SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    // The session must be in the table before the platform connects, because the callbacks find it
    // there and ignore unknown peripherals. Two callers connecting to one device share the same
    // session.
    auto& slot = g_sessions[sessionKey(*p)];
    if (!slot) slot = std::make_shared<DeviceSession>(p);
    session = slot;
  }
  p->setListener(this);
  // The link may already be up. With discovery complete its number is returned at once; otherwise
  // discovery is run again, on the central queue, and awaited like a new connection.
  if (p->state() == platform::PeripheralState::Connected) {
    auto services = p->services();
    bool complete = !services.empty();
    for (auto& s : services) complete = complete && s->characteristicsDiscovered();
    if (complete) {
      if (link) *link = session->link;
      return true;
    }
    session->connectResult.reset();
    queue->async([this, session] { startServiceDiscoveryFor(session); });
  } else {
    session->disconnectRequested = false;
    session->connectResult.reset();
    manager->connect(p);
  }
  if (session->connectResult.waitUntilFinished()) {
    bool ok = session->connectResult.succeeded();
    if (ok && link) *link = session->link;
    return ok;
  }
  // Removed before the cancel, so the disconnect callback that follows finds no session and does
  // nothing.
  removeSession(session);
  manager->cancelPeripheralConnection(p);
  return false;
}

void CentralEvents::onPeripheralConnected(platform::CentralManager&, const platform::PeripheralPtr& p) {
  auto session = findSessionByPeripheral(*p);
  if (!session) return;
  p->setListener(this);
  startServiceDiscoveryFor(session);
}

// Starts a chain: the services arrive, characteristics are requested for each of them, and the
// last answer completes connectResult. The flag makes the callbacks ignore discoveries outside
// such a handshake.
void CentralEvents::startServiceDiscoveryFor(const SessionPtr& session) {
  session->pendingServices = 0;
  session->handshakeInProgress = true;
  session->peripheral->discoverServices();
}

void CentralEvents::onServicesDiscovered(platform::Peripheral& p, platform::ErrorRef error) {
  auto session = findSessionByPeripheral(p);
  if (!session || !session->handshakeInProgress) return;
  if (error) {
    CV_LOG(Transport, "Service discovery failed: %s", error->localizedDescription.c_str());
    failHandshakeFor(session);
    return;
  }
  auto services = p.services();
  if (services.empty()) {
    CV_LOG(Transport, "Service discovery returned no services");
    failHandshakeFor(session);
    return;
  }
  session->pendingServices = services.size();
  for (auto& s : services) p.discoverCharacteristics(s);
}

void CentralEvents::onCharacteristicsDiscovered(platform::Peripheral& p, platform::Service& s,
                                                platform::ErrorRef error) {
  auto session = findSessionByPeripheral(p);
  if (!session || !session->handshakeInProgress) return;
  // An error here is only logged; the service still counts as answered, so one bad service does
  // not fail the connection.
  if (error)
    CV_LOG(Transport, "Characteristic discovery failed for service %s: %s", s.uuid().c_str(),
           error->localizedDescription.c_str());
  size_t pending = session->pendingServices.load();
  // Counts down without passing zero, where a plain decrement would wrap to a huge value. With
  // three services the third answer reaches 0 and ends the handshake.
  while (pending > 0 && !session->pendingServices.compare_exchange_weak(pending, pending - 1)) {}
  if (session->pendingServices.load() == 0) {
    session->handshakeInProgress = false;
    session->connectResult.complete(true);
  }
}

void CentralEvents::failHandshakeFor(const SessionPtr& session) {
  session->handshakeInProgress = false;
  session->pendingServices = 0;
  // Taken out of the table before the waiter is released, so a caller that retries at once gets a
  // new session and link number.
  removeSession(session);
  session->connectResult.complete(false);
  manager->cancelPeripheralConnection(session->peripheral);
}

void CentralEvents::onPeripheralConnectFailed(platform::CentralManager&, const platform::PeripheralPtr& p,
                                              platform::ErrorRef) {
  auto session = findSessionByPeripheral(*p);
  if (!session) return;
  CV_LOG(Transport, "Failed to connect");
  removeSession(session);
  session->connectResult.complete(false);
}

bool CentralEvents::disconnect(const std::string& identifier, uint64_t link) {
  if (refuseOnCentralQueue("-[CentralEvents disconnect:]")) return false;
  auto session = findSession(identifier);
  // A record from an earlier connection must not drop the present link, so a different link number
  // is refused.
  if (!session || session->link != link) return false;
  // Set before the cancel, because the disconnect callback reads it to choose between completing
  // this wait and reporting a link loss.
  session->disconnectRequested = true;
  session->disconnectResult.reset();
  manager->cancelPeripheralConnection(session->peripheral);
  if (session->disconnectResult.waitUntilFinished()) return session->disconnectResult.succeeded();
  // The session is given up even without confirmation, so its callbacks stop and the next connect
  // starts with a new one.
  retireSession(session);
  return false;
}

void CentralEvents::onPeripheralDisconnected(platform::CentralManager&, const platform::PeripheralPtr& p,
                                             platform::ErrorRef error) {
  auto session = findSessionByPeripheral(*p);
  if (!session) return;
  retireSession(session);
  // Set before readMutex is taken. A read starting now either sees the flag under that mutex or
  // has already reset its result, in which case the completion below ends its wait.
  session->disconnected = true;
  {
    std::lock_guard<std::mutex> lock(session->readMutex);
    session->readPending = false;
    session->readCharacteristicUuid.clear();
    session->unansweredReads.clear();
  }
  // Wakes whichever operations are waiting, so that none of them sits out the 30 s deadline on a
  // dead link.
  session->connectResult.complete(false);
  session->readResult.complete(false);
  session->writeResult.complete(false);
  session->notifyStartResult.complete(false);
  session->notifyStopResult.complete(false);
  if (session->disconnectRequested) {
    CV_LOG(Transport, "DISCONNECTED");
    session->disconnectResult.complete(!error.has_value());
    return;
  }
  CV_LOG(Transport, "UNEXPECTED DISCONNECT");
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(g_unexpectedDisconnectMutex);
    // Copied under the lock and run on the callback queue, so the handler can make blocking calls
    // without stalling the central queue.
    handler = session->onUnexpectedDisconnect;
  }
  if (handler) callbackQueue().async(std::move(handler));
}

// ---- CentralEvents: characteristic operations --------------------------------------------------

bool CentralEvents::readCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID,
                                       std::string& value, std::chrono::steady_clock::time_point& sent,
                                       std::chrono::steady_clock::time_point& received) {
  if (refuseOnCentralQueue("-[CentralEvents readCharacteristic:sUUID:cUUID:value:sent:received:]")) return false;
  auto [session, op] = lockedSession(identifier);
  if (!session) return false;
  auto c = findCharacteristic(session, sUUID, cUUID, platform::PropertyRead);
  if (!c) return false;
  {
    std::lock_guard<std::mutex> lock(session->readMutex);
    if (session->disconnected) return false;
    uint64_t ticket = ++session->readsIssued;
    session->readResult.reset(ticket);
    session->readPending = true;
    session->readTicket = ticket;
    session->readCharacteristicUuid = c->uuid();
    session->readValue.clear();
    // Kept after a timeout so that the late answer can be recognised. If read 5 times out and read
    // 6 asks for the same characteristic, the first answer is matched to 5 and dropped, and the
    // next one completes 6.
    session->unansweredReads.emplace_back(ticket, c->uuid());
  }
  sent = std::chrono::steady_clock::now();
  session->peripheral->readValue(c);
  // Waits without readMutex, which onValueUpdated needs in order to store the value.
  bool finished = session->readResult.waitUntilFinished();
  std::lock_guard<std::mutex> lock(session->readMutex);
  if (finished) {
    if (!session->readResult.succeeded()) return false;
    value = std::move(session->readValue);
    received = session->readReceived;
    return true;
  }
  // Tells onValueUpdated that nobody waits any more, so a late answer leaves readValue alone.
  session->readPending = false;
  session->readCharacteristicUuid.clear();
  return false;
}

// Read answers and notifications both arrive through this callback. An outstanding read of the
// same UUID claims the value first; otherwise it goes to the subscriber.
void CentralEvents::onValueUpdated(platform::Peripheral& p, platform::Characteristic& c, platform::ErrorRef error) {
  // Taken before any lock so that waiting does not distort it; a timed read returns it as
  // `received`.
  auto arrival = std::chrono::steady_clock::now();
  auto session = findSessionByPeripheral(p);
  if (!session) return;
  const std::string& u = c.uuid();
  std::optional<std::string> value;
  if (error)
    CV_LOG(Transport, "Read error: %s", error->localizedDescription.c_str());
  else
    value = c.value();
  {
    std::lock_guard<std::mutex> lock(session->readMutex);
    auto& unanswered = session->unansweredReads;
    auto it = std::find_if(unanswered.begin(), unanswered.end(), [&](const auto& r) { return r.second == u; });
    if (it != unanswered.end()) {
      // The answer to the oldest unanswered read of U: a read that timed out takes its
      // own late answer, which then answers nothing.
      uint64_t ticket = it->first;
      unanswered.erase(it);
      if (!session->readPending || session->readTicket != ticket) return;
      session->readPending = false;
      session->readCharacteristicUuid.clear();
      if (value) {
        session->readValue = *value;
        session->readReceived = arrival;
      }
      session->readResult.completeTicket(ticket, value.has_value());
      return;
    }
  }
  if (!value || !c.isNotifying()) return;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(session->subscriptionsMutex);
    auto it = session->subscriptions.find(u);
    if (it == session->subscriptions.end()) return;
    // Travels with the queued value. If the caller unsubscribes and subscribes again, generation 3
    // becomes 4, and values queued under 3 are dropped instead of reaching the new callback.
    generation = it->second.generation;
  }
  callbackQueue().async([session, u, generation, v = std::move(*value)]() mutable {
    std::lock_guard<std::recursive_mutex> dispatch(g_dispatchMutex);
    std::function<void(std::string)> callback;
    {
      // Released before the callback runs, so the callback may start or stop subscriptions itself.
      std::lock_guard<std::mutex> lock(session->subscriptionsMutex);
      auto it = session->subscriptions.find(u);
      if (it != session->subscriptions.end() && it->second.generation == generation) callback = it->second.callback;
    }
    if (callback) callback(std::move(v));
  });
}

bool CentralEvents::writeCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID,
                                        const uint8_t* data, uint16_t length) {
  if (refuseOnCentralQueue("-[CentralEvents writeCharacteristic:sUUID:cUUID:data:length:]")) return false;
  auto [session, op] = lockedSession(identifier);
  if (!session) return false;
  auto c = findCharacteristic(session, sUUID, cUUID, platform::PropertyWrite);
  if (!c) {
    CV_LOG(Transport, "Write characteristic failed");
    return false;
  }
  platform::Bytes bytes(reinterpret_cast<const char*>(data), length);
  // The platform's write confirmation carries no request number, so the nth confirmation is taken
  // as the answer to the nth write. If write 7 times out, its late confirmation still counts as 7
  // and cannot complete write 8.
  uint64_t ticket = ++session->writesIssued;
  session->writeResult.reset(ticket);
  // Tested after the reset: a link lost earlier shows in the flag, and one lost later completes
  // the new wait with false.
  if (session->disconnected) return false;
  session->peripheral->writeValueWithResponse(bytes, c);
  CV_LOG(Transport, "Initiating write characteristic wait");
  if (!session->writeResult.waitUntilFinished()) return false;
  return session->writeResult.succeeded();
}

void CentralEvents::onValueWritten(platform::Peripheral& p, platform::Characteristic&, platform::ErrorRef error) {
  auto session = findSessionByPeripheral(p);
  if (!session) return;
  uint64_t answer = ++session->writesAnswered;
  if (error) {
    CV_LOG(Transport, "Write failed: %s", error->localizedDescription.c_str());
    session->writeResult.completeTicket(answer, false);
  } else {
    CV_LOG(Transport, "Write successful");
    session->writeResult.completeTicket(answer, true);
  }
}

bool CentralEvents::startNotifyingCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID,
                                                 std::function<void(std::string)> callback) {
  if (refuseOnCentralQueue("-[CentralEvents startNotifyingCharacteristic:sUUID:cUUID:callback:]")) return false;
  auto session = findSession(identifier);
  if (!session) {
    CV_LOG(Transport, "Peripheral not connected");
    return false;
  }
  auto c = findCharacteristic(session, sUUID, cUUID, platform::PropertyNotify);
  if (!c) return false;
  {
    std::lock_guard<std::mutex> lock(session->subscriptionsMutex);
    uint64_t generation = ++session->subscriptionGeneration;
    // Registered before the device is told to notify, so the first values find their callback. An
    // existing subscription to the same characteristic is replaced.
    session->subscriptions[c->uuid()] = NotifySubscription{std::move(callback), generation};
  }
  uint64_t ticket = ++session->notifyIssued;
  session->notifyStartResult.reset(ticket);
  session->peripheral->setNotifyValue(true, c);
  if (session->notifyStartResult.waitUntilFinished() && session->notifyStartResult.succeeded()) return true;
  {
    // After this erase, the dispatch mutex is taken and released to let a running callback finish;
    // once false is returned, the caller may free what the callback uses.
    std::lock_guard<std::mutex> lock(session->subscriptionsMutex);
    session->subscriptions.erase(c->uuid());
  }
  { std::lock_guard<std::recursive_mutex> dispatch(g_dispatchMutex); }
  return false;
}

void CentralEvents::stopNotifyingCharacteristic(const std::string& identifier, const char* sUUID, const char* cUUID) {
  auto session = findSession(identifier);
  if (!session) {
    CV_LOG(Transport, "Peripheral not connected");
    // Even with the session gone, a callback may still be running, so the caller is held until it
    // ends.
    std::lock_guard<std::recursive_mutex> dispatch(g_dispatchMutex);
    return;
  }
  std::string cu = canonicalUuid(cUUID ? cUUID : "");
  bool wasSubscribed;
  {
    std::lock_guard<std::mutex> lock(session->subscriptionsMutex);
    // Erased before the device is told, so queued values are discarded at once. A repeated stop
    // finds nothing to erase and sends no request.
    wasSubscribed = session->subscriptions.erase(cu) > 0;
  }
  { std::lock_guard<std::recursive_mutex> dispatch(g_dispatchMutex); }
  auto c = findCharacteristic(session, sUUID, cUUID, platform::PropertyNotify);
  if (!wasSubscribed || !c) return;
  if (session->disconnected) return;
  uint64_t ticket = ++session->notifyIssued;
  session->notifyStopResult.reset(ticket);
  session->peripheral->setNotifyValue(false, c);
  // On the central queue the request is sent but not awaited, since its answer would need this
  // very thread.
  if (!onCentralQueue()) session->notifyStopResult.waitUntilFinished();
}

void CentralEvents::onNotifyStateChanged(platform::Peripheral& p, platform::Characteristic& c,
                                         platform::ErrorRef error) {
  auto session = findSessionByPeripheral(p);
  if (!session) return;
  // Starts and stops share one issue counter, so their answers must share one count as well.
  uint64_t answer = ++session->notifyAnswered;
  bool notifying = c.isNotifying();
  if (error) {
    // After an error the state is unchanged: still notifying means a stop failed, not notifying
    // means a start failed.
    if (notifying) {
      CV_LOG(Transport, "Failed to stop notification");
      session->notifyStopResult.completeTicket(answer, false);
    } else {
      CV_LOG(Transport, "Failed to start notification");
      session->notifyStartResult.completeTicket(answer, false);
    }
  } else if (notifying) {
    CV_LOG(Transport, "Notifications started successfuly");
    session->notifyStartResult.completeTicket(answer, true);
  } else {
    CV_LOG(Transport, "Notifications stopped successfuly");
    session->notifyStopResult.completeTicket(answer, true);
  }
}

}  // namespace cv
