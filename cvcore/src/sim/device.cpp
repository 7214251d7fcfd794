/*
 * Simulates an EEG device behind the radio: it describes its GATT services, answers reads and
 * writes, and streams generated samples. A configuration write sets gains, impedance mode and
 * rate; a stream control write then starts a thread that builds packets at the device's own pace
 * and passes them to the radio. Faults set by number alter single steps, such as delaying a read
 * or dropping the link. One mutex guards the changing state; the stream thread releases it while
 * waiting and while calling the radio. Stopping a stream also releases it for a moment, so state
 * can change across that call.
 */
#include "sim/device.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gatt.hpp"

namespace cv::sim {

using platform::Bytes;
using platform::canonicalUuid;

namespace {

const std::string& U(const char* uuid) {
  // Canonical forms of the profile's UUIDs, computed once per constant.
  static std::mutex m;
  // Keyed by the pointer, not the text, so pass only constants that live as long as the program.
  // References into a std::map stay valid when entries are added, which lets the result be used
  // after the lock is gone.
  static std::map<const char*, std::string> cache;
  std::lock_guard<std::mutex> lock(m);
  auto it = cache.find(uuid);
  if (it == cache.end()) it = cache.emplace(uuid, canonicalUuid(uuid)).first;
  return it->second;
}

platform::Error err(const char* text) { return platform::Error{text}; }

// Low byte first, two's complement: -64 is 0xFFC0 and goes out as C0 FF.
void put16(Bytes& b, int16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Keeps the low three bytes, low byte first, so -200 goes out as 38 FF FF.
void put24(Bytes& b, int32_t v) {
  for (int i = 0; i < 3; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Models not listed, such as 3 and 6, get 8 electrodes. The count sets the length of the
// configuration block and the layout of packets.
unsigned electrodesOfModel(uint8_t model) {
  switch (model) {
    case 1: return 16;
    case 2: return 32;
    case 4:
    case 5:
    case 7: return 4;
    default: return 8;
  }
}
bool modelHasGyro(uint8_t model) { return model == 6 || model == 7; }
bool modelHasAccel(uint8_t model) { return model != 4 && model != 5; }
int countsPerG(uint8_t model) { return (model == 6 || model == 7) ? 16384 : 256; }

// Copied into each chip at construction. The index is the register address, 0 to 0x17.
constexpr uint8_t kRegisterDefaults[24] = {0x3E, 0x96, 0xC0, 0x60, 0x00, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61,
                                           0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00};

}  // namespace

VirtualDevice::VirtualDevice(int id, std::string name, uint8_t model)
    : id_(id), name_(std::move(name)), model_(model), origin_(std::chrono::steady_clock::now()) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "SN%05d", id * 7);
  values_[U(BLE_CHARACTERISTIC_DEVICE_INFO_MODEL)] = std::to_string(model);
  values_[U(BLE_CHARACTERISTIC_DEVICE_INFO_NAME)] = serial;
  values_[U(BLE_CHARACTERISTIC_DEVICE_INFO_HW_VERSION)] = "2.1.0";
  values_[U(BLE_CHARACTERISTIC_DEVICE_INFO_FW_VERSION)] = "3.8.2";
  // The explicit lengths are needed because a zero byte would otherwise end the string early.
  values_[U(BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS)] = Bytes("\x02\x23\x00\x55", 4);
  values_[U(BLE_CHARACTERISTIC_BATTERY_HEALTH_STATUS)] = Bytes("\x00\x61", 2);
  values_[U(BLE_CHARACTERISTIC_BATTERY_ENERGY_STATUS)] = Bytes("\x03\x00\x3C\x00\x44", 5);
  values_[U(BLE_CHARACTERISTIC_CHARGING_SLEEP_TIMEOUT)] = Bytes("\x1E", 1);
  values_[U(BLE_CHARACTERISTIC_CHARGING_ENABLED)] = Bytes("\x01", 1);
  // All electrodes start enabled with gain 8, so a stream carries data even before a first
  // configuration.
  gains_.assign(electrodesOfModel(model), 8);
  for (auto& chip : ads_) std::memcpy(chip, kRegisterDefaults, sizeof kRegisterDefaults);
  // These entries are the normal answers rather than faults: the OTA start and finish statuses and
  // the largest image, 8388608 bytes. Setting a status to 0 suppresses its notification.
  faults_[FaultOtaStartStatus] = 2;
  faults_[FaultOtaFinishStatus] = 5;
  faults_[FaultOtaMaxImage] = 8 * 1024 * 1024;
}

// The stream thread works on this object's members, so the stream is stopped before they are
// destroyed.
VirtualDevice::~VirtualDevice() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopStream(lock);
}

// The id fills the last twelve digits in upper-case hex, so id 26 ends in 00000000001A and the
// text is already canonical.
std::string VirtualDevice::identifier() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5EC0C0DE-0000-4000-8000-%012X", static_cast<unsigned>(id_));
  return buf;
}
std::string VirtualDevice::name() const { return name_; }
// A linked device is not reported as advertising, but the flag survives, so it shows up again
// after the link ends.
bool VirtualDevice::advertising() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return advertising_ && !linked_;
}
void VirtualDevice::setAdvertising(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  advertising_ = on;
}
size_t VirtualDevice::mtu() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mtu_;
}
void VirtualDevice::setMtu(size_t mtu) {
  std::lock_guard<std::mutex> lock(mutex_);
  mtu_ = mtu;
}
void VirtualDevice::setClockDrift(double ppm) {
  std::lock_guard<std::mutex> lock(mutex_);
  driftPpm_ = ppm;
}
// Takes effect the next time gatt() is called; a list handed out earlier does not change.
void VirtualDevice::setService(int service, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (present)
    absentServices_.erase(service);
  else
    absentServices_.insert(service);
}
// What param means depends on the fault: a delay in milliseconds, a status to answer, a size
// limit, or a count that goes down with use.
void VirtualDevice::setFault(int f, int64_t param) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[f] = param;
}
int64_t VirtualDevice::fault(int f) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = faults_.find(f);
  return it == faults_.end() ? 0 : it->second;
}
// A value set for the EEG status goes into an override that read() returns from then on in place
// of the live status.
void VirtualDevice::setValue(const std::string& uuid, const Bytes& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto key = canonicalUuid(uuid);
  if (key == U(BLE_CHARACTERISTIC_EEG_STATUS))
    statusOverride_ = value;
  else
    values_[key] = value;
}

unsigned VirtualDevice::electrodes() const { return electrodesOfModel(model_); }

// Microseconds on the device clock, 64 bits wide here and cut to 32 when sent. From 4290000000 the
// 32-bit value wraps after 4967296 us, about 5 s. A drift of 100 ppm turns one host second into
// 1000100 us. The caller must hold mutex_.
int64_t VirtualDevice::deviceTimeUs(std::chrono::steady_clock::time_point t) const {
  double host = std::chrono::duration<double, std::micro>(t - origin_).count();
  // The device clock starts close to its 32-bit wrap so that every link sees a wrap early.
  return 4290000000LL + static_cast<int64_t>(host * (1.0 + driftPpm_ * 1e-6));
}

// A higher code is a slower rate, so the lowest code is the fastest: 2000 Hz for model 6, 1000 Hz
// for model 7 and 500 Hz for the others.
bool VirtualDevice::rateSupported(uint8_t rate) const {
  uint8_t lowest = model_ == 6 ? 3 : model_ == 7 ? 4 : 5;
  return rate >= lowest && rate <= 6;
}

// A triangle wave with a period of 200 samples, shifted by 13 samples per electrode. Electrode 0
// runs from 200 at n = 0 to -200 at n = 100. Neighbouring samples differ by exactly 4 * (e + 1),
// which buildPacket relies on when it divides differences by 4.
int32_t VirtualDevice::rawValue(uint32_t n, unsigned e) {
  int32_t phase = static_cast<int32_t>((n + 13u * e) % 200u);
  return 4 * static_cast<int32_t>(e + 1) * (std::abs(phase - 100) - 50);
}
// Electrode 0 cycles through 1000 to 1006, electrode 1 through 2000 to 2006.
int32_t VirtualDevice::impedanceValue(uint32_t n, unsigned e) { return static_cast<int32_t>(1000 * (e + 1) + n % 7); }

std::vector<GattServiceSpec> VirtualDevice::gatt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses at() because operator[] could insert an entry and so is not available in a const method.
  if (faults_.count(FaultZeroServices) && faults_.at(FaultZeroServices)) return {};
  constexpr uint8_t R = platform::PropertyRead, W = platform::PropertyWrite, N = platform::PropertyNotify;
  std::vector<GattServiceSpec> s;
  s.push_back({BLE_SERVICE_DEVICE_INFO,
               {{BLE_CHARACTERISTIC_DEVICE_INFO_MODEL, R},
                {BLE_CHARACTERISTIC_DEVICE_INFO_NAME, R},
                {BLE_CHARACTERISTIC_DEVICE_INFO_HW_VERSION, R},
                {BLE_CHARACTERISTIC_DEVICE_INFO_FW_VERSION, R}}});
  if (!absentServices_.count(SvcBattery))
    s.push_back({BLE_SERVICE_BATTERY,
                 {{BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, uint8_t(R | N)},
                  {BLE_CHARACTERISTIC_BATTERY_HEALTH_STATUS, R},
                  {BLE_CHARACTERISTIC_BATTERY_ENERGY_STATUS, R}}});
  s.push_back({BLE_SERVICE_EEG,
               {{BLE_CHARACTERISTIC_EEG_CONFIG, W},
                {BLE_CHARACTERISTIC_EEG_STATUS, R},
                {BLE_CHARACTERISTIC_EEG_OUTPUT_MODE, W},
                {BLE_CHARACTERISTIC_EEG_STREAM_CONTROL, W},
                {BLE_CHARACTERISTIC_EEG_STREAM_PACKET, N}}});
  if (!absentServices_.count(SvcStreamOptions))
    s.push_back({BLE_SERVICE_STREAM_OPTIONS, {{BLE_CHARACTERISTIC_STREAM_OPTIONS, W}}});
  s.push_back({BLE_SERVICE_CHARGING,
               {{BLE_CHARACTERISTIC_CHARGING_SLEEP_TIMEOUT, uint8_t(R | W)},
                {BLE_CHARACTERISTIC_CHARGING_ENABLED, uint8_t(R | W)}}});
  if (!absentServices_.count(SvcOta))
    s.push_back(
        {BLE_SERVICE_OTA,
         {{BLE_CHARACTERISTIC_OTA_STATUS, N}, {BLE_CHARACTERISTIC_OTA_DATA, W}, {BLE_CHARACTERISTIC_OTA_CONTROL, W}}});
  if (!absentServices_.count(SvcTimeSync)) s.push_back({BLE_SERVICE_TIME_SYNC, {{BLE_CHARACTERISTIC_TIME_SYNC, R}}});
  if (!absentServices_.count(SvcAdsDebug))
    s.push_back({BLE_SERVICE_ADS_DEBUG, {{BLE_CHARACTERISTIC_ADS_DEBUG, uint8_t(R | W)}}});
  return s;
}

// Compares and counts uuid as given, so it must be in canonical form. The read is counted and its
// delay set before any fault or value is looked at, so a read that drops the link counts too.
ReadOutcome VirtualDevice::read(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadOutcome out;
  ++readCounts_[uuid];
  out.delay = std::chrono::milliseconds(faults_[FaultReadDelayMs]);
  if (auto it = faults_.find(FaultLinkLossOnRead); it != faults_.end() && it->second > 0) {
    // Counts down to the read that fails: with 3, two reads are answered and the third drops the
    // link, after which the fault is off.
    if (--it->second == 0) {
      out.dropLink = true;
      return out;
    }
  }
  if (uuid == U(BLE_CHARACTERISTIC_EEG_STATUS)) {
    out.value = statusOverride_ ? *statusOverride_ : Bytes(1, static_cast<char>(eegStatus_));
  } else if (uuid == U(BLE_CHARACTERISTIC_TIME_SYNC) && values_.count(uuid)) {
    out.value = values_[uuid];  // a test's fixed answer
  } else if (uuid == U(BLE_CHARACTERISTIC_TIME_SYNC)) {
    auto now = std::chrono::steady_clock::now();
    int64_t dnow = deviceTimeUs(now);
    Bytes b;
    // The answer is 16 bytes: four single bytes, then sample number, sample age and device time at
    // 32 bits each, then two bytes holding 24 and two zeros.
    b.push_back(1);
    b.push_back(static_cast<char>(streaming_ && lastSentSample_ ? 5 : 1));
    b.push_back(static_cast<char>(streamId_));
    b.push_back(static_cast<char>(++answerTag_));
    // An age of all ones means that no sample has been sent in this stream.
    uint32_t sample = 0, age = 0xFFFFFFFFu;
    if (streaming_ && lastSentSample_) {
      sample = *lastSentSample_;
      double fs = 16000 >> rateCode_;
      // Sample n belongs to the stream start plus n periods, so sample 250 at 250 Hz lies one
      // second after it. The clamp below keeps a negative age from turning into a huge unsigned
      // one.
      int64_t sampleTime = streamStartDevice_ + static_cast<int64_t>(std::llround(sample * 1e6 / fs));
      age = static_cast<uint32_t>(std::max<int64_t>(0, dnow - sampleTime));
    }
    put32(b, sample);
    put32(b, age);
    put32(b, static_cast<uint32_t>(dnow));
    put16(b, 24);
    b.append(2, '\0');
    out.value = b;
  } else if (uuid == U(BLE_CHARACTERISTIC_ADS_DEBUG)) {
    out.value = adsAnswer_;
  } else if (auto it = values_.find(uuid); it != values_.end()) {
    out.value = it->second;
  } else {
    out.error = err("Reading is not permitted.");
  }
  return out;
}

// The write is recorded and counted before it is checked, so lastWrite and writeCount include
// refused ones. Notifications are returned in the outcome instead of being sent while the mutex is
// held.
WriteOutcome VirtualDevice::write(const std::string& uuid, const Bytes& data) {
  std::unique_lock<std::mutex> lock(mutex_);
  WriteOutcome out;
  lastWrites_[uuid] = data;
  ++writeCounts_[uuid];
  out.delay = std::chrono::milliseconds(faults_[FaultWriteDelayMs]);
  if (faults_[FaultWriteNoConfirm] > 0) {
    --faults_[FaultWriteNoConfirm];
    out.confirm = false;
  }
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  const unsigned n = electrodes();
  if (uuid == U(BLE_CHARACTERISTIC_EEG_CONFIG)) {
    // Mode, one gain per electrode, bias bits and rate: 2 + 8 + 1 = 11 bytes for 8 electrodes, 2 +
    // 32 + 4 = 38 for 32. The size test comes first because the byte reads after it depend on it.
    size_t expected = 2 + n + (n + 7) / 8;
    bool ok = data.size() == expected && u8(0) <= 3 && rateSupported(u8(data.size() - 1));
    for (unsigned e = 0; ok && e < n; ++e) {
      uint8_t g = u8(1 + e);
      ok = g == 0 || g == 1 || g == 2 || g == 4 || g == 6 || g == 8 || g == 12;
    }
    if (ok) {
      impedanceMode_ = u8(0);
      gains_.assign(data.begin() + 1, data.begin() + 1 + n);
      rateCode_ = u8(data.size() - 1);
      configRejected_ = false;
      eegStatus_ = 0;
    } else {
      // The write itself succeeds; the refusal shows in the status read. The earlier gains, mode
      // and rate stay in place, but a stream start is refused until a valid block arrives.
      configRejected_ = true;
      eegStatus_ = 2;
    }
  } else if (uuid == U(BLE_CHARACTERISTIC_EEG_OUTPUT_MODE) || uuid == U(BLE_CHARACTERISTIC_CHARGING_SLEEP_TIMEOUT) ||
             uuid == U(BLE_CHARACTERISTIC_CHARGING_ENABLED)) {
    if (data.size() != 1)
      out.error = err("Invalid attribute value length.");
    else if (uuid != U(BLE_CHARACTERISTIC_EEG_OUTPUT_MODE))
      values_[uuid] = data;
  } else if (uuid == U(BLE_CHARACTERISTIC_EEG_STREAM_CONTROL)) {
    if (data.size() != 1 || u8(0) > 1) {
      out.error = err("The value's length is invalid.");
    } else if (u8(0) == 1) {
      // A start after a rejected block only sets status 3, and a start during a stream changes
      // nothing.
      if (configRejected_) {
        eegStatus_ = 3;
      } else if (!streaming_) {
        eegStatus_ = 1;
        startStreamLocked();
      }
    } else {
      // The status is set after this call because stopStream gives up the mutex while it waits for
      // the thread.
      stopStream(lock);
      eegStatus_ = 0;
    }
  } else if (uuid == U(BLE_CHARACTERISTIC_STREAM_OPTIONS)) {
    if (data.size() != 1)
      out.error = err("Invalid attribute value length.");
    else
      digitalInput_ = (u8(0) & 1) != 0;
  } else if (uuid == U(BLE_CHARACTERISTIC_OTA_DATA)) {
    // Before a transfer starts, this characteristic takes the packet size, low byte first: F4 00
    // is 244. During a transfer each write of 1 up to that many bytes is appended to the image.
    if (!otaReceiving_) {
      if (data.size() == 2)
        otaPacketSize_ = static_cast<uint16_t>(u8(0) | (u8(1) << 8));
      else
        out.error = err("The value's length is invalid.");
    } else if (data.size() > otaPacketSize_ || data.empty()) {
      out.error = err("The value's length is invalid.");
    } else {
      otaImage_ += data;
    }
  } else if (uuid == U(BLE_CHARACTERISTIC_OTA_CONTROL)) {
    Bytes status;
    if (data == Bytes(1, '\x01')) {
      otaImage_.clear();
      // The packet size must be at least 20 and fit the link: with an MTU of 23 only 20 passes,
      // with 247 up to 244. Otherwise the status is 3 and no transfer begins.
      bool ok = otaPacketSize_ >= 20 && otaPacketSize_ <= mtu_ - 3;
      otaReceiving_ = ok && faults_[FaultOtaStartStatus] == 2;
      int64_t s = ok ? faults_[FaultOtaStartStatus] : 3;
      if (s) status = Bytes(1, static_cast<char>(s));
    } else if (data == Bytes(1, '\x04')) {
      // A finish without a transfer is accepted and ignored. An empty or oversized image gives
      // status 6.
      if (otaReceiving_) {
        otaReceiving_ = false;
        bool ok = !otaImage_.empty() && static_cast<int64_t>(otaImage_.size()) <= faults_[FaultOtaMaxImage];
        int64_t s = ok ? faults_[FaultOtaFinishStatus] : 6;
        if (s) status = Bytes(1, static_cast<char>(s));
      }
    } else {
      out.error = err("The value's length is invalid.");
    }
    if (!status.empty() && notifying_.count(U(BLE_CHARACTERISTIC_OTA_STATUS)))
      out.notifications.emplace_back(U(BLE_CHARACTERISTIC_OTA_STATUS), status);
  } else if (uuid == U(BLE_CHARACTERISTIC_ADS_DEBUG)) {
    if (data.size() < 2) {
      out.error = err("The value's length is invalid.");
    } else {
      // A request is an operation, a sequence byte and arguments. The answer starts with sequence,
      // status and operation, and waits in adsAnswer_ for a later read of the same characteristic.
      uint8_t op = u8(0), seq = u8(1);
      if (faults_[FaultAdsWrongSeq] > 0) {
        --faults_[FaultAdsWrongSeq];
        seq = static_cast<uint8_t>(seq + 1);
      }
      // One chip per 8 electrodes and at least one: 4 or 8 electrodes give 1, 16 give 2 and 32
      // give 4.
      unsigned chips = n > 8 ? n / 8 : 1;
      Bytes a;
      a.push_back(static_cast<char>(seq));
      auto status = [&](uint8_t s) {
        a.push_back(static_cast<char>(s));
        a.push_back(static_cast<char>(op));
      };
      // Dumps the 24 registers of each chip after five leading bytes, so one chip answers with 29
      // bytes and two with 53. Like the register write below, it needs a running stream and
      // otherwise answers status 4.
      if (op == 1 && data.size() == 2) {
        if (!streaming_) {
          status(4);
        } else {
          status(0);
          a.push_back(static_cast<char>(chips));
          a.push_back(24);
          for (unsigned c = 0; c < chips; ++c) a.append(reinterpret_cast<const char*>(ads_[c]), 24);
        }
      } else if (op == 2 && data.size() == 5) {
        uint8_t chip = u8(2), reg = u8(3), value = u8(4);
        if (!streaming_) {
          status(4);
        } else if (chip >= chips || reg > 0x17) {
          // Range is checked before the refused addresses, and a request of the wrong length or
          // operation ends in status 1. The reply carries the stored register, not the written
          // byte: 0x80 written to register 3 comes back as 0xE0.
          status(2);
        } else if (reg == 0x00 || reg == 0x12 || reg == 0x13) {
          status(3);
        } else {
          // CONFIG3 bits 6:5 are reserved and always read back as 1.
          ads_[chip][reg] = reg == 0x03 ? static_cast<uint8_t>(value | 0x60) : value;
          status(0);
          a.push_back(static_cast<char>(chip));
          a.push_back(static_cast<char>(reg));
          a.push_back(static_cast<char>(ads_[chip][reg]));
        }
      } else {
        status(1);
      }
      adsAnswer_ = a;
    }
  } else {
    out.error = err("Writing is not permitted.");
  }
  return out;
}

// False means the change was not confirmed, and the subscription then stays as it was.
bool VirtualDevice::setNotify(const std::string& uuid, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_[FaultNotifyNoConfirm] > 0) {
    --faults_[FaultNotifyNoConfirm];
    return false;
  }
  if (on)
    notifying_.insert(uuid);
  else
    notifying_.erase(uuid);
  return true;
}

void VirtualDevice::linkUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  linked_ = true;
  // The count covers one link, which FaultLinkLossAfterPackets depends on.
  packetsSent_ = 0;
}

// Drops what belongs to the link: subscriptions, a transfer in progress, the digital input option
// and the stream. Gains, rate, registers and the image received so far survive for the next link.
void VirtualDevice::linkDown() {
  std::unique_lock<std::mutex> lock(mutex_);
  linked_ = false;
  notifying_.clear();
  otaReceiving_ = false;
  digitalInput_ = false;
  stopStream(lock);
  eegStatus_ = 0;
}

// Brings uuid to canonical form first, so lower-case text works here and in the counters below.
std::optional<Bytes> VirtualDevice::lastWrite(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lastWrites_.find(canonicalUuid(uuid));
  if (it == lastWrites_.end()) return std::nullopt;
  return it->second;
}
int VirtualDevice::readCount(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = readCounts_.find(canonicalUuid(uuid));
  return it == readCounts_.end() ? 0 : it->second;
}
int VirtualDevice::writeCount(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = writeCounts_.find(canonicalUuid(uuid));
  return it == writeCounts_.end() ? 0 : it->second;
}
bool VirtualDevice::streaming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streaming_;
}
int64_t VirtualDevice::packetsSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packetsSent_;
}
// Counts samples by the device clock, not by packets, so dropped packets make no difference. The +
// 1 is sample 0, taken at the start itself: one second at 250 Hz gives 251. Before any stream the
// rate is 0 and so is the result.
int64_t VirtualDevice::samplesAcquired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (streamRate_ == 0) return 0;
  int64_t end = streaming_ ? deviceTimeUs(std::chrono::steady_clock::now()) : streamStopDevice_;
  // Sample n is taken at the stream start plus n periods of the device's own clock.
  return static_cast<int64_t>(std::floor(static_cast<double>(end - streamStartDevice_) * streamRate_ / 1e6)) + 1;
}
Bytes VirtualDevice::otaImage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return otaImage_;
}
int VirtualDevice::adsRegister(int chip, int address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chip < 0 || chip > 3 || address < 0 || address > 23) return -1;
  return ads_[chip][address];
}

// The caller holds mutex_, so the new thread waits at its first lock until the caller lets go. The
// token names this stream, and a loop that finds another token ends.
void VirtualDevice::startStreamLocked() {
  streaming_ = true;
  ++streamId_;
  lastSentSample_.reset();
  streamStartDevice_ = deviceTimeUs(std::chrono::steady_clock::now());
  streamRate_ = 16000 >> rateCode_;
  uint64_t token = ++streamToken_;
  if (streamThread_.joinable()) streamThread_.detach();  // a finished loop of an earlier stream
  streamThread_ = std::thread([this, token] { streamLoop(token); });
}

// The caller passes its held lock and gets it back held. The mutex must be free during the join
// because the loop needs it to finish. Raising the token ends the old loop even if a new stream
// starts in that gap, and moving the handle out first means two callers cannot join the same
// thread.
void VirtualDevice::stopStream(std::unique_lock<std::mutex>& lock) {
  if (streaming_) streamStopDevice_ = deviceTimeUs(std::chrono::steady_clock::now());
  streaming_ = false;
  ++streamToken_;
  std::thread t = std::move(streamThread_);
  lock.unlock();
  streamWake_.notify_all();
  if (t.joinable()) {
    // A thread cannot join itself, so a stop that arrives on the stream thread detaches it.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  lock.lock();
}

// Lays out sample data, gyro, accelerometer, lead bits, last sample number, size of the raw first
// sample and, if switched on, the digital input. The caller holds mutex_ and passes a count of at
// least 1. Impedance mode sends every sample as 24-bit values; otherwise only the first is full
// and the rest are differences.
Bytes VirtualDevice::buildPacket(uint32_t first, unsigned count) const {
  const unsigned n = electrodes();
  std::vector<unsigned> active;
  for (unsigned e = 0; e < n; ++e)
    if (gains_[e] != 0) active.push_back(e);
  const unsigned k = static_cast<unsigned>(active.size());
  const uint32_t last = first + count - 1;
  Bytes q;
  if (impedanceMode_ != 0) {
    for (unsigned j = 0; j < count; ++j)
      for (unsigned e : active) put24(q, impedanceValue(first + j, e));
  } else if (k > 0) {
    for (unsigned e : active) put24(q, rawValue(first, e));
    // 12-bit differences, most significant nibble first.
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned j = 1; j < count; ++j)
      for (unsigned e : active) {
        // The division is exact and gives plus or minus e + 1, which fits 12 bits. Differences of
        // -1 and 2 become 0xFFF and 0x002, sent as FF F0 02.
        int32_t d = (rawValue(first + j, e) - rawValue(first + j - 1, e)) / 4;
        // At most 4 bits are still pending here, so older bits shifted out at the top have already
        // been sent.
        acc = (acc << 12) | (static_cast<uint32_t>(d) & 0xFFF);
        bits += 12;
        while (bits >= 8) {
          q.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
          bits -= 8;
        }
      }
    // An odd number of differences leaves 4 bits, which are padded with zeros below: a lone 0xFFF
    // is sent as FF F0.
    if (bits > 0) q.push_back(static_cast<char>((acc << (8 - bits)) & 0xFF));
  }
  if (modelHasGyro(model_)) {
    put16(q, static_cast<int16_t>(last % 128));
    put16(q, -64);
    put16(q, 64);
  }
  if (modelHasAccel(model_)) {
    put16(q, static_cast<int16_t>(last % 64));
    put16(q, static_cast<int16_t>(-static_cast<int>(last % 32)));
    put16(q, static_cast<int16_t>(countsPerG(model_) / 2));
  }
  // One bit per electrode, low bit first. The pattern moves every 100 samples: for 8 electrodes
  // and last below 100, bits 0, 3 and 6 are set, giving 0x49.
  unsigned lb = std::max(1u, (n + 7) / 8);
  Bytes lead(lb, '\0');
  for (unsigned e = 0; e < n; ++e)
    if ((e + last / 100) % 3 == 0) lead[e / 8] = static_cast<char>(lead[e / 8] | (1 << (e % 8)));
  q += lead;
  put32(q, last);
  q.push_back(static_cast<char>(impedanceMode_ == 0 ? 3 * k : 0));
  if (digitalInput_) {
    Bytes bits((count + 7) / 8, '\0');
    // One bit per sample, low bit first, changing every 50 samples; samples 50 to 99 are 1.
    for (unsigned j = 0; j < count; ++j)
      if (((first + j) / 50) % 2) bits[j / 8] = static_cast<char>(bits[j / 8] | (1 << (j % 8)));
    q += bits;
    q.push_back(static_cast<char>(count));
  }
  return q;
}

void VirtualDevice::streamLoop(uint64_t token) {
  std::unique_lock<std::mutex> lock(mutex_);
  const unsigned n = electrodes();
  unsigned k = 0;
  for (unsigned e = 0; e < n; ++e) k += gains_[e] != 0;
  const double fs = 16000 >> rateCode_;
  // The final 5 covers the 32-bit sample number and the one-byte size after it.
  const unsigned trailer =
      (modelHasGyro(model_) ? 6 : 0) + (modelHasAccel(model_) ? 6 : 0) + std::max(1u, (n + 7) / 8) + 5;
  // As many samples per packet as the link carries, at most 16.
  unsigned perPacket = 1;
  if (k > 0) {
    // Tries the largest count first. With 8 electrodes, accelerometer only and an MTU of 247, 16
    // samples need 24 + 180 + 12 = 216 of 244 bytes and fit; in impedance mode 9 fit, with 216 +
    // 12 = 228. If none fits, one sample is sent anyway.
    for (unsigned c = 16; c >= 1; --c) {
      size_t eeg = impedanceMode_ ? 3u * k * c : 3u * k + (12u * k * (c - 1) + 7) / 8;
      size_t tail = digitalInput_ ? (c + 7) / 8 + 1 : 0;
      if (eeg + trailer + tail <= mtu_ - 3) {
        perPacket = c;
        break;
      }
    }
  }
  const double drift = 1.0 + driftPpm_ * 1e-6;
  const auto start = std::chrono::steady_clock::now();
  uint32_t next = 0;
  int64_t packetIndex = 0;
  Bytes previous;
  while (streaming_ && streamToken_ == token) {
    uint32_t last = next + perPacket - 1;
    // Measured from the stream start, so a late packet does not delay the ones after it. A packet
    // is due when its last sample's period ends: 16 samples at 250 Hz give 64 ms, a little less if
    // the device clock runs fast.
    auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>((last + 1) / fs / drift));
    if (streamWake_.wait_until(lock, due, [&] { return !streaming_ || streamToken_ != token; })) break;
    Bytes packet = buildPacket(next, perPacket);
    ++packetIndex;
    // With 5, packets 5, 10 and so on are not sent. The sample number still moves on, so the
    // receiver sees a gap.
    bool drop = faults_[FaultDropPackets] > 0 && packetIndex % faults_[FaultDropPackets] == 0;
    if (faults_[FaultPacketCounterBack] > 0 && !previous.empty()) {
      --faults_[FaultPacketCounterBack];
      // Repeats the earlier packet without moving next, so the samples due now go out in the
      // following one.
      packet = previous;
    } else {
      previous = packet;
      lastSentSample_ = last;
      next += perPacket;
    }
    if (!drop) {
      // Released because a call from the radio back into this device would otherwise block on the
      // same mutex. Only packets the radio reports as sent are counted.
      lock.unlock();
      bool sent = Radio::instance().notify(id_, U(BLE_CHARACTERISTIC_EEG_STREAM_PACKET), packet);
      lock.lock();
      packetsSent_ += sent;
    }
    if (faults_[FaultLinkLossAfterPackets] > 0 && packetsSent_ >= faults_[FaultLinkLossAfterPackets]) {
      // Cleared before the link is dropped, so the fault fires once.
      faults_[FaultLinkLossAfterPackets] = 0;
      lock.unlock();
      Radio::instance().dropLink(id_, "The connection has timed out unexpectedly.");
      lock.lock();
    }
  }
}

}  // namespace cv::sim
