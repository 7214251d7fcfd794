/*
 * Holds the library-wide part of the C interface: start-up and shutdown, the configuration, device
 * scans, and small lookups for version, gain and model capabilities. One mutex guards the
 * configuration, the flags and the device list, and cv_core_init has to succeed before the
 * configuration can be set or read, or a scan or close can run. A scan fills a list allocated once
 * at start-up and hands out that same memory, which cv_core_close frees. Closing is refused while
 * managers are counted as alive.
 */
#include <cstring>
#include <new>

#include "ble.hpp"
#include "core_state.hpp"
#include "features.hpp"
#include "export.hpp"
#include "log.hpp"

namespace cv::core {

namespace {

std::mutex g_coreMutex;
bool coreInitialized = false;
bool configSet = false;
// Atomic because managers change it without taking g_coreMutex.
std::atomic<size_t> g_liveManagers{0};
cv_config _config;
constexpr size_t kDeviceListSize = 255;
// Not null while the core is initialised. The caller of cv_core_scan gets this very pointer, so
// the next scan overwrites what it reads, and it must not be used after cv_core_close.
cv_ble_device* deviceList = nullptr;
const cv_version version = {4, 0, 0};

cv_config defaultConfig() {
  cv_config c;
  std::memset(&c, 0, sizeof c);
  c.log_buffer_size = 512;
  std::strcpy(c.log_path, "cvcore.log");
  c.log_level = 2;
  c.log_append = 0;
  c.log_timestamps = 1;
  c.log_autoflush = 0;
  c.log_thread_ids = 1;
  c.chunk_size = 25;
  c.enable_logs = 1;
  std::strcpy(c.update_path, "../updates/firmware_ORVEN.bin");
  c.adapter_index = 0;
  return c;
}

// Also clears up a half-built list: entries start zeroed, and delete[] on a null pointer does
// nothing. Resetting the pointer lets a second call return at once.
void FreeDeviceList() {
  if (!deviceList) return;
  for (size_t i = 0; i < kDeviceListSize; ++i) {
    delete[] deviceList[i].name;
    delete[] deviceList[i].id;
  }
  delete[] deviceList;
  deviceList = nullptr;
}

bool AllocateDeviceList() {
  deviceList = new (std::nothrow) cv_ble_device[kDeviceListSize]();
  if (!deviceList) return false;
  for (size_t i = 0; i < kDeviceListSize; ++i) {
    // Room for 49 and 36 characters plus the terminator, the same limits cv_core_scan passes to
    // copyTruncated; change them together.
    deviceList[i].name = new (std::nothrow) char[50]();
    deviceList[i].id = new (std::nothrow) char[37]();
    if (!deviceList[i].name || !deviceList[i].id) {
      FreeDeviceList();
      return false;
    }
  }
  return true;
}

// "CV ", an upper-case letter, upper-case letters or digits, a blank, digits, end.
bool isDeviceName(const std::string& name) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The shortest accepted name has six characters, as in "CV A 1", and the size test also makes
  // reading name[3] valid.
  if (name.size() < 6 || name.compare(0, 3, "CV ") != 0 || !upper(name[3])) return false;
  size_t i = 4;
  while (i < name.size() && (upper(name[i]) || digit(name[i]))) ++i;
  if (i >= name.size() || name[i] != ' ') return false;
  ++i;
  // A blank with nothing after it is rejected here: "CV AB " passes the size test, the loop stops
  // at i = 5, and i then equals the size of 6.
  if (i >= name.size()) return false;
  for (; i < name.size(); ++i)
    if (!digit(name[i])) return false;
  return true;
}

void copyTruncated(char* dst, const std::string& src, size_t maxChars) {
  size_t n = std::min(src.size(), maxChars);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

std::mutex& coreMutex() { return g_coreMutex; }
bool initialized() { return coreInitialized; }
const cv_config& config() { return _config; }
std::atomic<size_t>& liveManagers() { return g_liveManagers; }

}  // namespace cv::core

using namespace cv;
using namespace cv::core;

extern "C" {

uint8_t cv_core_init(void) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    if (coreInitialized) return CV_STATUS_ALREADY_INIT;
    _config = defaultConfig();
    // Opened before the allocation so that a failure there can be logged. The options repeat the
    // level, append, timestamp, autoflush and thread-id defaults, in the order of Log::Options.
    cv_logfile.open(_config.log_path, Log::Options{2, false, true, false, true}, 512);
    if (!AllocateDeviceList()) {
      CV_LOG(Error, "Failed to allocate memory for the BLE devices");
      return CV_STATUS_ERROR;
    }
    coreInitialized = true;
    return CV_STATUS_OK;
  });
}

uint8_t cv_core_set_config(const cv_config* config) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    if (!coreInitialized) return CV_STATUS_NOT_INIT;
    // Checked before anything is stored, so a rejected configuration leaves the previous one and
    // the log as they were. Chunk sizes 1 and 100 are still accepted.
    if (!config || config->chunk_size < 1 || config->chunk_size > 100) return CV_STATUS_INVALID;
    _config = *config;
    // The caller's strings need not be terminated; ours always are.
    _config.log_path[sizeof _config.log_path - 1] = '\0';
    _config.update_path[sizeof _config.update_path - 1] = '\0';
    configSet = true;
    // Logging is on for exactly 1; another non-zero value closes the log just as 0 does, unlike
    // the flags below, where non-zero means on.
    if (_config.enable_logs == 1) {
      Log::Options o{_config.log_level, _config.log_append != 0, _config.log_timestamps != 0,
                     _config.log_autoflush != 0, _config.log_thread_ids != 0};
      cv_logfile.open(_config.log_path, o, _config.log_buffer_size);
    } else {
      cv_logfile.close();
    }
    CV_LOG(Info, "=============[%d.%d.%d]==============", 4, 0, 0);
    CV_LOG(Info, "Adapter index: %u", static_cast<unsigned>(_config.adapter_index));
    CV_LOG(Info, "Chunk size: %zu Logs enabled ?: %d", _config.chunk_size, _config.enable_logs);
    CV_LOG(Info, "Update path: %s ", _config.update_path);
    CV_LOG(Info, "Log : path: %s", _config.log_path);
    CV_LOG(Info, "  buffer size: %zu autoflush ?: %d", _config.log_buffer_size, _config.log_autoflush);
    CV_LOG(Info, "  append ?: %d level: %u", _config.log_append, static_cast<unsigned>(_config.log_level));
    CV_LOG(Info, "  timestamps enabled ?: %d thread IDs enabled ?: %d", _config.log_timestamps, _config.log_thread_ids);
    CV_LOG(Info, "==================================");
    return CV_STATUS_OK;
  });
}

// The caller receives a full copy, path buffers included. Before the first cv_core_set_config it
// holds the defaults.
uint8_t cv_core_get_config(cv_config* out) {
  std::lock_guard<std::mutex> lock(g_coreMutex);
  if (!coreInitialized) return CV_STATUS_NOT_INIT;
  if (!out) return CV_STATUS_ERROR;
  *out = _config;
  return CV_STATUS_OK;
}

uint8_t cv_core_scan(cv_ble_device** list, size_t* count) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    if (!coreInitialized) {
      CV_LOG(Error, "Run cv_core_init() first!");
      return CV_STATUS_NOT_INIT;
    }
    if (nullArgument(count, "Device list is NULL")) return CV_STATUS_INVALID;
    if (nullArgument(list, "Bad device list pointer")) return CV_STATUS_INVALID;
    IBLE* ble = GetBLE().impl;
    ble->selectAdapter(_config.adapter_index);
    *list = deviceList;
    BLEAdapterStatus status = BLE_ADAPTER_READY;
    auto found = ble->getPeripherals(&status);
    // When the adapter has failed, *count is left untouched although *list is already set, so
    // callers must check the status first.
    if (uint8_t failure = adapterFailureStatus(status)) return failure;
    if (status == BLE_ADAPTER_INDEX_IGNORED)
      CV_LOG(Warning,
             "adapter_index %u ignored: only Linux/BlueZ can pick a Bluetooth adapter, using the system default",
             static_cast<unsigned>(_config.adapter_index));
    size_t i = 0;
    for (auto& p : found) {
      // i counts accepted names, so peripherals with other names use up no slot, and matches after
      // the 255th are dropped. Entries from *count on may still hold text from earlier scans.
      if (i >= kDeviceListSize) break;
      if (!isDeviceName(p.name)) continue;
      copyTruncated(deviceList[i].name, p.name, 49);
      copyTruncated(deviceList[i].id, p.identifier, 36);
      ++i;
    }
    *count = i;
    return CV_STATUS_OK;
  });
}

uint8_t cv_core_close(void) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    if (!coreInitialized) return CV_STATUS_NOT_INIT_CLOSE;
    // ReleaseManager lowers this count after deleting the manager, so a manager still being torn
    // down keeps the core open. A refusal changes nothing, and the call can be repeated.
    size_t alive = g_liveManagers.load(std::memory_order_acquire);
    if (alive > 0) {
      CV_LOG(Error, "cv_core_close refused: %zu EEG manager(s) not freed; call cv_eeg_manager_free() first", alive);
      return CV_STATUS_MANAGERS_ALIVE;
    }
    cv_logfile.close();
    FreeDeviceList();
    if (configSet && _config.adapter_index != 0) GetBLE().impl->selectAdapter(0);
    coreInitialized = false;
    configSet = false;
    return CV_STATUS_OK;
  });
}

const cv_version* cv_core_get_version(void) { return &version; }

uint32_t cv_gain_mode_to_multiplier(uint32_t mode) {
  static const uint32_t table[6] = {1, 2, 4, 6, 8, 12};
  return mode < 6 ? table[mode] : 0;
}

// Reverses cv_gain_mode_to_multiplier: mode 3 gives 6 there, and 6 gives 3 here. 255 marks a
// multiplier with no mode, such as 3.
uint8_t cv_multiplier_to_gain_mode(uint32_t multiplier) {
  switch (multiplier) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 6: return 3;
    case 8: return 4;
    case 12: return 5;
    default: return 255;
  }
}

// Looks at the major and minor numbers alone. A null argument gives false.
bool cv_is_version_compatible(const cv_version* a, const cv_version* b) {
  return a && b && a->major == b->major && a->minor == b->minor;
}

// The result is an IDeviceFeatures pointer under an opaque type: it can be given back to the
// functions below, which cast it back, but not followed. It is NULL for a null info or a model
// without capabilities.
const cv_device_features* cv_core_device_features_get(const cv_device_info* info) {
  if (!info) return nullptr;
  return reinterpret_cast<const cv_device_features*>(featuresForModel(info->model_id));
}

static const IDeviceFeatures* F(const cv_device_features* f) { return reinterpret_cast<const IDeviceFeatures*>(f); }

bool cv_core_device_features_has_gyro(const cv_device_features* f) { return f && F(f)->hasGyro(); }
bool cv_core_device_features_has_accel(const cv_device_features* f) { return f && F(f)->hasAccel(); }
bool cv_core_device_features_is_bipolar(const cv_device_features* f) { return f && F(f)->isBipolar(); }
uint32_t cv_core_device_features_electrode_count(const cv_device_features* f) { return f ? F(f)->electrodeCount() : 0; }

}  // extern "C"
