// The per-device manager behind every cv_eeg_manager_* function.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ble.hpp"
#include "cvcore/cvcore.h"
#include "features.hpp"
#include "timesync.hpp"

namespace cv {

extern thread_local std::vector<const void*> CallbackSlotsCallingOnThisThread;

template <class F>
struct CallbackSlot {
  std::mutex mutex;
  std::condition_variable idle;
  F fn = nullptr;
  void* userData = nullptr;
  uint64_t inFlight = 0;

  template <class... A>
  void call(A... args) {
    F f;
    void* ud;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!fn) return;
      f = fn;
      ud = userData;
      ++inFlight;
    }
    CallbackSlotsCallingOnThisThread.push_back(this);
    // Also when the call is left by an unwind (the host ending the thread inside it), so
    // that a later replacement does not wait for it forever.
    struct Ended {
      CallbackSlot* slot;
      ~Ended() {
        CallbackSlotsCallingOnThisThread.pop_back();
        {
          std::lock_guard<std::mutex> lock(slot->mutex);
          --slot->inFlight;
        }
        slot->idle.notify_all();
      }
    } ended{this};
    f(args..., ud);
  }

  // Returns once no other thread is inside the previous callback; calls running on this
  // thread (a callback replacing its own slot) do not hold it up.
  void replace(F f, void* ud) {
    std::unique_lock<std::mutex> lock(mutex);
    fn = f;
    userData = ud;
    idle.wait(lock, [this] {
      auto own = std::count(CallbackSlotsCallingOnThisThread.begin(), CallbackSlotsCallingOnThisThread.end(),
                            static_cast<const void*>(this));
      return inFlight == static_cast<uint64_t>(own);
    });
  }
};

template <class F>
struct Callback {
  F fn = nullptr;
  void* userData = nullptr;
};

struct EEGManInstance;

struct EEGManInstance {
  struct DropGuard {
    std::recursive_mutex mutex;
    EEGManInstance* manager = nullptr;
    CallbackSlot<cv_callback_battery> batterySlot;
    CallbackSlot<cv_callback_void> disconnectSlot;
  };

  std::vector<void*> chunkColumns;
  std::vector<cv_annotation> annotations;
  std::unordered_map<uint16_t, channel_data_type> channelTypes;
  std::unordered_map<uint16_t, uint8_t> biasChannels;
  std::unordered_map<uint16_t, uint8_t> gains;
  std::unordered_map<uint16_t, uint8_t> streamGains;
  std::vector<channel_data_type> columnTypes;
  std::set<uint16_t> enabledChannels;
  std::vector<uint16_t> columnChannels;
  std::vector<uint8_t> activeElectrodes;
  std::vector<int32_t> lastValues;
  cv_device_info deviceInfo{};
  const IDeviceFeatures* features = nullptr;
  Callback<cv_callback_connect> onConnect;
  Callback<cv_callback_void> onStreamStarted;
  Callback<cv_callback_void> onStreamStopped;
  Callback<cv_callback_void> onConfigLoaded;
  Callback<cv_callback_update> onUpdateDone;
  CallbackSlot<cv_callback_chunk> chunkSlot;
  uint8_t rateCode = 6;
  uint8_t impedanceMode = 0;
  uint8_t streamImpedanceMode = 0;
  uint8_t streamRateCode = 6;
  uint8_t digitalInputOn = 0;
  uint8_t digitalInputMismatchLogged = 0;
  std::atomic<uint8_t> outputMode{0};  // written without the settings lock
  uint8_t settingsSent = 0;
  uint32_t nextSample = 0;
  uint32_t backPackets = 0;
  uint32_t backStart = 0;
  uint32_t backEnd = 0;
  uint32_t droppedPackets = 0;
  uint8_t dropLogged = 0;
  std::chrono::steady_clock::time_point lastPacketTime{};
  int32_t electrodeCount = 8;
  int32_t chunkRows = 0;
  uint64_t streamGeneration = 0;
  uint8_t deliveringChunk = 0;
  std::atomic<uint8_t> freeState{0};
  std::string batteryStatus;
  std::mutex batteryMutex;
  // Lock order: DropGuard::mutex before settingsMutex before the library's core mutex (a chunk
  // callback runs under settingsMutex and may call cv_core_*): no code takes settingsMutex
  // while it holds the core mutex.
  std::recursive_mutex settingsMutex;
  Peripheral peripheral;
  std::shared_ptr<DropGuard> dropGuard;
  std::shared_ptr<TimeSync> timeSync;
  std::unique_ptr<TimeSyncWorker> timeSyncWorker;
  std::mutex timeSyncWorkerMutex;
  std::mutex otaMutex;
  std::condition_variable otaStatusChanged;
  uint8_t otaStatus = 0;
  std::atomic<bool> connected{false};
  std::atomic<bool> streaming{false};
  size_t chunkSize = 0;
  // What the caller holds: a number drawn once, never this object's address, so a handle
  // kept past its free cannot name a later manager that the allocator put at the same place.
  cv_eeg_manager* handle = nullptr;

  void resetStreamSettings();
  void makeNewDataChunk(uint16_t rows);
  void freeChunkColumns();
  void clearAnnotations();
  int32_t columnOf(uint16_t channel) const;
};

// Scope guard of operations that call user code: a free from inside is deferred to its end.
class ManagerInUse {
 public:
  explicit ManagerInUse(EEGManInstance* m);
  ~ManagerInUse();
  ManagerInUse(const ManagerInUse&) = delete;
  ManagerInUse& operator=(const ManagerInUse&) = delete;

  // Ends the guard early without releasing: true when the caller must now call
  // ReleaseManager (a free from a callback was deferred to this guard). The caller may then
  // drop the manager's locks first; the destructor does nothing more.
  bool leave();

 private:
  EEGManInstance* m_;
  bool left_ = false;
};

// The live manager a handle names, or null (NULL, freed, or never made by cv_eeg_manager_new).
EEGManInstance* M(const cv_eeg_manager* handle);

// As M, with the refusal logged: NULL as `nullText` when one is given, a handle that names no
// live manager as refused by `entry`.
EEGManInstance* LiveManager(const cv_eeg_manager* handle, const char* entry, const char* nullText = nullptr);

// Internal operations shared between the interface files.
void ReleaseManager(EEGManInstance* m);
void StartTimeSync(EEGManInstance* m, uint8_t rateCode);
void StopTimeSyncWorker(EEGManInstance* m);
int WriteDeviceConfig(EEGManInstance* m);
uint8_t effectiveRateCode(uint8_t rateCode, uint8_t impedanceMode);
// Builds the column layout of a stream from the enabled channels (settingsMutex held).
void BuildStreamLayout(EEGManInstance* m);
void HandleStreamPacket(EEGManInstance* m, const std::string& packet);
bool ProcessParsedData(EEGManInstance* m, uint16_t rows);
std::function<void()> MakeLinkLossHandler(std::shared_ptr<EEGManInstance::DropGuard> guard);
void HandleBatteryNotification(const std::shared_ptr<EEGManInstance::DropGuard>& guard, const std::string& value);
cv_battery_info DecodeBatteryLevelStatus(const std::string& v);
uint8_t ParseDeviceModel(const std::string& s);
bool versionFromString(const std::string& s, cv_version& out);

inline size_t channelTypeWidth(channel_data_type t) {
  switch (t) {
    case CV_DATA_UINT8: return 1;
    case CV_DATA_INT64:
    case CV_DATA_DOUBLE: return 8;
    default: return 4;
  }
}

}  // namespace cv
