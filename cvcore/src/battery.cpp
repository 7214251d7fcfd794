/*
 * Reads battery and charging state over GATT, decodes the packed values and writes charging
 * settings. Battery level status also arrives as notifications, whose raw bytes are cached in the
 * manager and passed, decoded, to the user's battery handler. The short battery query answers from
 * that cache and asks the device only while it is empty; the full query and the charging calls go
 * to the device each time. By-value getters wrap the read functions and return zeros on failure.
 */
#include <cmath>
#include <cstring>

#include "gatt.hpp"
#include "export.hpp"
#include "log.hpp"
#include "manager.hpp"

namespace cv {

namespace {

// The cast stops bytes from 0x80 up turning negative where char is signed. There is no bounds
// check, so callers test the size first.
uint8_t byteAt(const std::string& v, size_t i) { return static_cast<uint8_t>(v[i]); }

// IEEE 754 half precision, little-endian.
float halfToFloat(uint8_t lo, uint8_t hi) {
  uint16_t h = static_cast<uint16_t>(lo | (hi << 8));
  int sign = (h >> 15) ? -1 : 1;
  int exponent = (h >> 10) & 0x1F;
  int mantissa = h & 0x3FF;
  // A zero exponent means no implied leading 1: the value is mantissa * 2^-24, which covers zero
  // and the subnormals.
  if (exponent == 0) return static_cast<float>(sign * std::ldexp(mantissa, -24));
  // Results can therefore be NaN or infinite, and the voltage and power fields pass them on
  // unchanged.
  if (exponent == 31) return mantissa ? NAN : sign * INFINITY;
  // Adding 1024 restores the implied leading 1; 25 is the exponent bias of 15 plus 10 fraction
  // bits. Bytes 0x00 0x44 give exponent 17, mantissa 0, so 1024 * 2^-8 = 4.0.
  return static_cast<float>(sign * std::ldexp(mantissa + 1024, exponent - 25));
}

std::string readBattery(EEGManInstance* m, const char* uuid) {
  return GetBLE().impl->readCharacteristic(BLE_SERVICE_BATTERY, uuid, m->peripheral);
}

}  // namespace

// Bytes too short for a field leave that field zero. With byte 1 = 0x23, bit 1 gives
// external_power 1, and 0x23 & 0x60 = 0x20 gives charging 1; the other values of that two-bit
// field (0x00, 0x40, 0x60) count as not charging.
cv_battery_info DecodeBatteryLevelStatus(const std::string& v) {
  cv_battery_info info{};
  if (v.size() >= 2) {
    info.external_power = (byteAt(v, 1) >> 1) & 1;
    info.charging = (byteAt(v, 1) & 0x60) == 0x20 ? 1 : 0;
  }
  if (v.size() >= 4) info.level = byteAt(v, 3);
  return info;
}

void HandleBatteryNotification(const std::shared_ptr<EEGManInstance::DropGuard>& guard, const std::string& value) {
  // Held to the end, through the user's handler, so code that clears `manager` under this mutex
  // has to wait for a running handler. A null manager means the notification came too late and is
  // dropped.
  std::lock_guard<std::recursive_mutex> lock(guard->mutex);
  EEGManInstance* m = guard->manager;
  if (!m) return;
  {
    // Released before the handler runs: batteryMutex is not recursive, and a handler that calls
    // cv_eeg_manager_read_battery_info would otherwise deadlock.
    std::lock_guard<std::mutex> b(m->batteryMutex);
    m->batteryStatus = value;
  }
  cv_battery_info info = DecodeBatteryLevelStatus(value);
  // `info` lives on this stack frame, so a handler must copy it to keep it.
  guard->batterySlot.call(static_cast<const cv_battery_info*>(&info));
}

// The by-value form of a read function: zeros on any failure.
template <class T>
T readOrZero(uint8_t (*read)(cv_eeg_manager*, T*), cv_eeg_manager* m) {
  T v{};
  // Zeros can also be a genuine answer; a caller who must tell the two apart needs the read form
  // and its status.
  if (read(m, &v) != CV_STATUS_OK) v = T{};
  return v;
}

}  // namespace cv

using namespace cv;

extern "C" {

uint8_t cv_eeg_manager_read_battery_info(cv_eeg_manager* handle, cv_battery_info* out) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    if (nullArgument(out, "[cv_eeg_manager_read_battery_info] info is NULL")) return CV_STATUS_INVALID;
    *out = {};
    EEGManInstance* m =
        LiveManager(handle, "cv_eeg_manager_read_battery_info", "[cv_eeg_manager_read_battery_info] instance is NULL");
    if (!m) return CV_STATUS_INVALID;
    if (!m->connected) {
      CV_LOG(Error, "[cv_eeg_manager_read_battery_info] ERROR : connect first");
      return CV_STATUS_DEVICE_FAILED;
    }
    std::string status;
    {
      std::lock_guard<std::mutex> lock(m->batteryMutex);
      status = m->batteryStatus;
    }
    if (status.empty()) {
      // Read without batteryMutex, because the read can block until its deadline and the
      // notification handler needs that mutex. A failed read stores an empty string, so the next
      // call asks the device again.
      std::string fresh = readBattery(m, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS);
      std::lock_guard<std::mutex> lock(m->batteryMutex);
      m->batteryStatus = fresh;
      status = m->batteryStatus;
    }
    *out = DecodeBatteryLevelStatus(status);
    return CV_STATUS_OK;
  });
}

cv_battery_info cv_eeg_manager_get_battery_info(cv_eeg_manager* m) {
  return readOrZero(cv_eeg_manager_read_battery_info, m);
}

uint8_t cv_eeg_manager_read_full_battery_info(cv_eeg_manager* handle, cv_full_battery_info* out) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    if (nullArgument(out, "[cv_eeg_manager_read_full_battery_info] info is NULL")) return CV_STATUS_INVALID;
    *out = {};
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_read_full_battery_info",
                                    "[cv_eeg_manager_read_full_battery_info] instance is NULL");
    if (!m) return CV_STATUS_INVALID;
    if (!m->connected) {
      CV_LOG(Error, "[cv_eeg_manager_read_full_battery_info] ERROR : connect first");
      return CV_STATUS_DEVICE_FAILED;
    }
    std::string level = readBattery(m, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS);
    std::string health = readBattery(m, BLE_CHARACTERISTIC_BATTERY_HEALTH_STATUS);
    std::string energy = readBattery(m, BLE_CHARACTERISTIC_BATTERY_ENERGY_STATUS);
    // One missing value fails the whole call, and `out` keeps its zeros rather than a partial
    // result.
    if (level.empty() || health.empty() || energy.empty()) {
      CV_LOG(Error, "[cv_eeg_manager_read_full_battery_info] incomplete read: status=%zu health=%zu energy=%zu bytes",
             level.size(), health.size(), energy.size());
      return CV_STATUS_DEVICE_FAILED;
    }
    if (level.size() >= 4) {
      // Joined little-endian first because charge_level straddles the two bytes. Bytes 0xA3 0x01
      // make 0x01A3: external_power 1, charge_state 1, charge_level 3.
      uint16_t power = static_cast<uint16_t>(byteAt(level, 1) | (byteAt(level, 2) << 8));
      out->external_power = (power >> 1) & 1;
      out->level = byteAt(level, 3);
      out->charge_state = (power >> 5) & 3;
      out->charge_level = (power >> 7) & 3;
    }
    if (health.size() >= 2) out->health = byteAt(health, 1);
    if (energy.size() >= 5) {
      out->external_source_power = halfToFloat(byteAt(energy, 1), byteAt(energy, 2));
      out->present_voltage = halfToFloat(byteAt(energy, 3), byteAt(energy, 4));
    }
    return CV_STATUS_OK;
  });
}

cv_full_battery_info cv_eeg_manager_get_full_battery_info(cv_eeg_manager* m) {
  return readOrZero(cv_eeg_manager_read_full_battery_info, m);
}

// Packs the sleep timeout into the high byte and the enabled flag into bit 0: timeout 5 with
// charging enabled gives 0x0501. Any nonzero enabled byte counts as 1.
uint8_t cv_eeg_manager_read_charging_settings(cv_eeg_manager* handle, uint16_t* out) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    if (nullArgument(out, "[cv_eeg_manager_read_charging_settings] settings is NULL")) return CV_STATUS_INVALID;
    *out = 0;
    CV_LOG(Info, "[cv_eeg_manager_read_charging_settings] Attempting to get settings");
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_read_charging_settings",
                                    "[cv_eeg_manager_read_charging_settings] instance is NULL");
    if (!m) return CV_STATUS_INVALID;
    if (!m->connected) {
      CV_LOG(Error, "[cv_eeg_manager_read_charging_settings] not connected");
      return CV_STATUS_DEVICE_FAILED;
    }
    IBLE* ble = GetBLE().impl;
    std::string timeout =
        ble->readCharacteristic(BLE_SERVICE_CHARGING, BLE_CHARACTERISTIC_CHARGING_SLEEP_TIMEOUT, m->peripheral);
    std::string enabled =
        ble->readCharacteristic(BLE_SERVICE_CHARGING, BLE_CHARACTERISTIC_CHARGING_ENABLED, m->peripheral);
    if (timeout.empty() || enabled.empty()) {
      CV_LOG(Error, "[cv_eeg_manager_read_charging_settings] incomplete read: sleep timeout=%zu enabled=%zu bytes",
             timeout.size(), enabled.size());
      return CV_STATUS_DEVICE_FAILED;
    }
    *out = static_cast<uint16_t>((byteAt(timeout, 0) << 8) | (byteAt(enabled, 0) != 0 ? 1 : 0));
    return CV_STATUS_OK;
  });
}

uint16_t cv_eeg_manager_get_charging_settings(cv_eeg_manager* m) {
  return readOrZero(cv_eeg_manager_read_charging_settings, m);
}

bool cv_eeg_manager_set_charging_settings(cv_eeg_manager* handle, uint16_t settings) {
  return guarded_export<bool>(false, [&]() -> bool {
    CV_LOG(Info, "[cv_eeg_manager_set_charging_settings] attempting...");
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_charging_settings",
                                    "[cv_eeg_manager_set_charging_settings] failed, instance is null");
    if (!m) return false;
    if (!m->connected) {
      CV_LOG(Error, "[cv_eeg_manager_set_charging_settings] failed, not connected");
      return false;
    }
    // Takes the same packing as the read call: 0x0501 sets timeout 5 and enables charging. 0x0001
    // has timeout 0, which is raised to 1; bits 1 to 7 are ignored.
    uint8_t timeout = static_cast<uint8_t>(settings >> 8);
    if (timeout == 0) {
      CV_LOG(Error, "[cv_eeg_manager_set_charging_settings] Sleep timeout must be greater than 0, setting to 1.");
      timeout = 1;
    }
    IBLE* ble = GetBLE().impl;
    // The timeout goes first, and if it fails the enabled flag is not sent. If only the second
    // write fails, the device has already received the new timeout.
    if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_CHARGING, BLE_CHARACTERISTIC_CHARGING_SLEEP_TIMEOUT,
                                  {timeout}))
      return false;
    return ble->writeCharacteristic(m->peripheral, BLE_SERVICE_CHARGING, BLE_CHARACTERISTIC_CHARGING_ENABLED,
                                    {static_cast<uint8_t>(settings & 1)});
  });
}

}  // extern "C"
