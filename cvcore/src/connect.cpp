/*
 * Brings a headset from an advertised name to a usable connected manager and takes it down again,
 * whether the caller asks or the link drops. cv_eeg_manager_connect retries a whole attempt: scan,
 * link, identity reads, feature lookup, battery subscription, then the `connected` flag. That flag
 * is shared by the three paths: the connect path sets it last, the link-loss handler swaps it to
 * false to learn whether a finished connection was lost, and the disconnect call uses it to choose
 * between full teardown and leftover cleanup. Callbacks that may outlive a call hold the shared
 * drop guard instead of the manager pointer.
 */
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "ble_transport.hpp"
#include "core_state.hpp"
#include "gatt.hpp"
#include "export.hpp"
#include "log.hpp"
#include "manager.hpp"

namespace cv {

namespace {

constexpr uint8_t kDuplicateName = 254;  // internal attempt result: the name is not unique

// Passes an empty completion, so dropping a failed attempt does not call the user's disconnect
// slot. A null `failureText` keeps a failed disconnect silent.
void disconnectLogged(EEGManInstance* m, const char* failureText) {
  if (!GetBLE().disconnect(m->peripheral, {}) && failureText) CV_LOG(Error, "%s", failureText);
}

uint8_t attemptToConnect(EEGManInstance* m, const char* deviceName) {
  IBLE* ble = GetBLE().impl;
  BLEAdapterStatus status = BLE_ADAPTER_READY;
  auto found = ble->getPeripherals(&status);
  if (uint8_t failure = adapterFailureStatus(status)) return failure;
  // Only a warning: the scan results are still used.
  if (status == BLE_ADAPTER_INDEX_IGNORED) CV_LOG(Warning, "Can't select adapter index in this OS");
  const Peripheral* match = nullptr;
  size_t matches = 0;
  for (auto& p : found) {
    if (p.name == deviceName) {
      if (!match) match = &p;
      ++matches;
    }
  }
  if (!match) {
    CV_LOG(Error, "No devices found with name: %s", deviceName);
    return CV_STATUS_NOT_FOUND;
  }
  // Taking the first of several devices of one name could bind the wrong subject's device.
  if (matches > 1) {
    CV_LOG(Error, "%zu devices advertise the name %s: refusing to pick one", matches, deviceName);
    return kDuplicateName;
  }
  // `match` points into the local `found`, so the entry is copied into the manager, where the
  // reads, the subscription and a later disconnect address it.
  m->peripheral = *match;
  if (!ble->connect(m->peripheral)) {
    CV_LOG(Error, "Could not establish Bluetooth connection!");
    return CV_STATUS_DEVICE_FAILED;
  }
  CV_LOG(Info, "Bluetooth connection established! Fetching device info...");

  // The link-loss handler goes in before the first read, so a drop during the handshake is
  // noticed; `connected` stays false until the end, so the handler only clears up.
  GetBLE().setOnUnexpectedDisconnect(m->peripheral, MakeLinkLossHandler(m->dropGuard));

  // Order matters: the results are picked out below by index, 0 model, 1 name, 2 hardware, 3
  // firmware.
  struct InfoRead {
    const char* uuid;
    const char* failure;
    std::string value;
  } reads[] = {
      {BLE_CHARACTERISTIC_DEVICE_INFO_MODEL,
       "Failed to get a device model from BLE_CHARACTERISTIC_DEVICE_INFO_MODEL",
       {}},
      {BLE_CHARACTERISTIC_DEVICE_INFO_NAME, "Failed to get a device name from BLE_CHARACTERISTIC_DEVICE_INFO_NAME", {}},
      {BLE_CHARACTERISTIC_DEVICE_INFO_HW_VERSION, "Failed to read BLE_CHARACTERISTIC_DEVICE_INFO_HW_VERSION", {}},
      {BLE_CHARACTERISTIC_DEVICE_INFO_FW_VERSION, "Failed to read BLE_CHARACTERISTIC_DEVICE_INFO_FW_VERSION", {}},
  };
  for (auto& r : reads) {
    r.value = ble->readCharacteristic(BLE_SERVICE_DEVICE_INFO, r.uuid, m->peripheral);
    // The read returns only a string, so an empty value counts as a failed read and ends the
    // attempt.
    if (r.value.empty()) {
      CV_LOG(Error, "%s", r.failure);
      disconnectLogged(m, "Failed to disconnect !");
      return CV_STATUS_DEVICE_FAILED;
    }
  }
  const std::string& model = reads[0].value;
  const std::string& serial = reads[1].value;
  const std::string& hw = reads[2].value;
  const std::string& fw = reads[3].value;
  cv_version fwVersion{}, hwVersion{};
  bool fwOk = versionFromString(fw, fwVersion);
  bool hwOk = versionFromString(hw, hwVersion);
  if (!fwOk || !hwOk) {
    CV_LOG(Error, "Unreadable version: firmware \"%s\", hardware \"%s\"", fw.c_str(), hw.c_str());
    disconnectLogged(m, "Failed to disconnect !");
    return CV_STATUS_DEVICE_FAILED;
  }
  m->deviceInfo.model_id = ParseDeviceModel(model);
  m->deviceInfo.hardware_version = hwVersion;
  m->deviceInfo.firmware_version = fwVersion;
  // The number comes from the last three characters of the serial: one ending in "042" gives 42. A
  // serial of three characters or fewer gives 0, as does a tail that does not start with a number.
  m->deviceInfo.device_number =
      serial.size() > 3 ? static_cast<size_t>(static_cast<long>(std::atoi(serial.substr(serial.size() - 3).c_str())))
                        : 0;
  m->deviceInfo.reserved = 12;
  m->features = featuresForModel(m->deviceInfo.model_id);
  if (!m->features) {
    CV_LOG(Error, "ERROR: unable to get device features");
    disconnectLogged(m, "Failed to disconnect the unsupported device!");
    // Unlike CV_STATUS_DEVICE_FAILED, this result ends the retry loop in cv_eeg_manager_connect.
    return CV_STATUS_UNSUPPORTED;
  }
  CV_LOG(Info, "Model: %d Electrode count: %u", m->deviceInfo.model_id, m->features->electrodeCount());
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->electrodeCount = static_cast<int32_t>(m->features->electrodeCount());
  }
  m->resetStreamSettings();

  auto guard = m->dropGuard;
  if (!GetBLE().startNotify(m->peripheral, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS,
                            [guard](std::string v) { HandleBatteryNotification(guard, v); })) {
    CV_LOG(Error, "Failed to subscribe to BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS");
    disconnectLogged(m, nullptr);
    return CV_STATUS_DEVICE_FAILED;
  }
  m->timeSync->resetConnection();
  m->connected = true;
  // Confirm the link still exists: a drop that came before `connected` was set found
  // nothing to clear, so it is caught here.
  if (m->connected && findOwnSession(m->peripheral)) return CV_STATUS_OK;
  CV_LOG(Error, "The device dropped as the connection was completed");
  m->connected = false;
  GetBLE().setOnUnexpectedDisconnect(m->peripheral, {});
  disconnectLogged(m, nullptr);
  return CV_STATUS_DEVICE_FAILED;
}

}  // namespace

// Accepts a decimal number from 0 to 7 that runs to the end of the string; everything else gives
// 255. "5" gives 5, while "5a" fails because parsing stops after one of two characters.
uint8_t ParseDeviceModel(const std::string& s) {
  errno = 0;
  const char* begin = s.c_str();
  char* end = nullptr;
  long v = std::strtol(begin, &end, 10);
  if (end == begin || static_cast<size_t>(end - begin) != s.size() || errno == ERANGE) return 255;
  // The cast folds the negative check into the upper bound: -1 becomes a huge unsigned value and
  // is rejected.
  if (static_cast<unsigned long>(v) > 7) return 255;
  return static_cast<uint8_t>(v);
}

// Needs three dot-separated numbers of 0 to 255 each, and leaves `out` at 0.0.0 on failure.
// "1.300.0" fails because 300 overflows uint8_t. Text after the third number is ignored, so
// "1.2.3b" gives 1.2.3.
bool versionFromString(const std::string& s, cv_version& out) {
  out = {0, 0, 0};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  uint8_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto r = std::from_chars(p, end, parts[i]);
    if (r.ec != std::errc() || r.ptr == p) return false;
    p = r.ptr;
    if (i < 2) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  out = {parts[0], parts[1], parts[2]};
  return true;
}

std::function<void()> MakeLinkLossHandler(std::shared_ptr<EEGManInstance::DropGuard> guard) {
  return [guard] {
    std::lock_guard<std::recursive_mutex> lock(guard->mutex);
    EEGManInstance* m = guard->manager;
    // The guard can outlive the manager; a null pointer here means there is nothing left to clean
    // up.
    if (!m) return;
    bool wasConnected;
    {
      // Changing the flag under the mutex before notifying means a thread that checks it under
      // this mutex and then waits cannot miss the wake-up.
      std::lock_guard<std::mutex> ota(m->otaMutex);
      wasConnected = m->connected.exchange(false);
    }
    m->otaStatusChanged.notify_all();
    // A drop during the connection handshake: the attempt notices it and cleans up itself.
    if (!wasConnected) return;
    ManagerInUse inUse(m);
    CV_LOG(Warning, "DISCONNECTED UNEXPECTEDLY");
    m->streaming = false;
    {
      std::lock_guard<std::recursive_mutex> settings(m->settingsMutex);
      // Rows of a partly filled chunk are delivered first, before the generation moves on and the
      // stream settings are reset.
      if (m->chunkRows > 0) ProcessParsedData(m, static_cast<uint16_t>(m->chunkRows));
      ++m->streamGeneration;
    }
    m->resetStreamSettings();
    StopTimeSyncWorker(m);
    m->timeSync->resetConnection();
    // Called last, so the user's callback finds the manager already marked disconnected and not
    // streaming. The guard's mutex is still held, but it is recursive, so this thread may lock it
    // again.
    guard->disconnectSlot.call();
  };
}

}  // namespace cv

using namespace cv;

extern "C" {

uint8_t cv_eeg_manager_connect(cv_eeg_manager* handle, const char* device_name, cv_callback_connect callback,
                               void* user_data) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_connect", "CONNECT: CV eeg manager instance is NULL");
    if (!m) return CV_STATUS_ERROR;
    if (nullArgument(device_name, "CONNECT: device_name is NULL")) return CV_STATUS_INVALID;
    uint8_t adapter;
    {
      // Held only to check initialization and copy the adapter index, not during the blocking
      // connection attempts.
      std::lock_guard<std::mutex> lock(core::coreMutex());
      if (!core::initialized()) {
        CV_LOG(Error, "CONNECT: run cv_core_init() first");
        return CV_STATUS_NOT_INIT;
      }
      adapter = core::config().adapter_index;
    }
    if (m->connected) {
      CV_LOG(Warning, "CONNECT: already connected to %s, disconnect first", m->peripheral.name.c_str());
      return CV_STATUS_INVALID;
    }
    GetBLE().impl->selectAdapter(adapter);
    CV_LOG(Info, "Connecting to : %s", device_name);
    // Called only on success; failures are reported through the return value alone.
    m->onConnect = {callback, user_data};
    uint8_t result = CV_STATUS_DEVICE_FAILED;
    for (int attempt = 0; attempt < 5; ++attempt) {
      CV_LOG(Info, "Connection attempt %d", attempt);
      result = attemptToConnect(m, device_name);
      if (result != CV_STATUS_OK) CV_LOG(Error, "Connection attempt %d FAILED!", attempt);
      // Translates the internal code so that 254 never reaches the caller, and skips the retries.
      if (result == kDuplicateName) return CV_STATUS_NOT_FOUND;
      if (result == CV_STATUS_UNSUPPORTED || result == CV_STATUS_ADAPTER_1 || result == CV_STATUS_ADAPTER_2) {
        CV_LOG(Error, "Device is unsupported!");
        return result;
      }
      if (result == CV_STATUS_OK) {
        if (m->onConnect.fn) m->onConnect.fn(true, m->onConnect.userData);
        return CV_STATUS_OK;
      }
    }
    return result;
  });
}

void cv_eeg_manager_disconnect(cv_eeg_manager* handle) {
  guarded_export([&] {
    EEGManInstance* m =
        LiveManager(handle, "cv_eeg_manager_disconnect", "[cv_eeg_manager_disconnect] CV manager instance is NULL");
    if (!m) return;
    ManagerInUse inUse(m);
    IBLE* ble = GetBLE().impl;
    if (!m->connected) {
      CV_LOG(Warning, "[cv_eeg_manager_disconnect] WARNING: ATTEMPTING TO DISCONNECT, BUT ALREADY DISCONNECTED");
      StopTimeSyncWorker(m);
      // A failed attempt can leave a peripheral recorded here, so its handler is removed and its
      // link dropped even though the manager never became connected.
      if (!m->peripheral.identifier.empty()) {
        ble->setOnUnexpectedDisconnect(m->peripheral, {});
        ble->disconnect(m->peripheral);
      }
      return;
    }
    CV_LOG(Info, "[cv_eeg_manager_disconnect] DISCONNECTING from %s ...", m->peripheral.name.c_str());
    if (m->streaming) {
      cv_eeg_manager_stop_stream(handle, m->onStreamStopped.fn, m->onStreamStopped.userData);
      // If the stop with the user's callback left the stream running, it is tried once more
      // without a callback.
      if (m->streaming) cv_eeg_manager_stop_stream(handle, nullptr, nullptr);
    }
    StopTimeSyncWorker(m);
    m->timeSync->resetConnection();
    // Unsubscribing needs the link, so it comes before the disconnect.
    ble->stopNotify(m->peripheral, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS);
    auto guard = m->dropGuard;
    if (GetBLE().disconnect(m->peripheral, [guard] { guard->disconnectSlot.call(); })) {
      CV_LOG(Info, "[cv_eeg_manager_disconnect] DISCONNECTED.");
    } else {
      CV_LOG(Warning,
             "[cv_eeg_manager_disconnect] WARNING: the backend could not confirm the disconnect; the manager is "
             "released regardless");
    }
    // Cleared even when the disconnect was not confirmed, so the manager can connect again.
    m->connected = false;
    {
      std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
      ++m->streamGeneration;
      m->freeChunkColumns();
    }
    m->resetStreamSettings();
    m->clearAnnotations();
  });
}

// Returns a pointer into the manager, not a copy: it is valid only as long as the manager, and a
// later connection attempt overwrites its contents. `connected` is not checked, so a non-null
// result does not prove there is a link.
const cv_device_info* cv_eeg_manager_get_device_info(const cv_eeg_manager* handle) {
  const EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_get_device_info");
  return m ? &m->deviceInfo : nullptr;
}

}  // extern "C"
