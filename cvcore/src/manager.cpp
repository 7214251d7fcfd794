/*
 * Creates, looks up and releases EEG managers behind the C interface. A handle is a number, not an
 * address: the registry maps it to the live manager, so a freed handle is recognised without being
 * followed. freeState goes from 0 straight to 2 when a free releases at once, or through 1 when
 * the free comes from a callback; the outermost ManagerInUse on that thread then does the release.
 * ReleaseManager ends the worker and the connection before it removes the handle and deletes the
 * object.
 */
#include "manager.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <unordered_map>

#include "core_state.hpp"
#include "export.hpp"
#include "log.hpp"

namespace cv {

thread_local std::vector<const void*> CallbackSlotsCallingOnThisThread;
namespace {
// Works as a stack: ManagerInUse pushes on entry and pops on exit, so a manager appears several
// times while uses of it are nested.
thread_local std::vector<const EEGManInstance*> ManagersInUseOnThisThread;

// Every manager from its new to its release, by handle: a handle is looked up here before
// anything is followed. Handles count up and are never handed out twice.
struct LiveRegistry {
  std::mutex mutex;
  uintptr_t lastHandle = 0;
  std::unordered_map<uintptr_t, EEGManInstance*> managers;
};
LiveRegistry& liveRegistry() {
  static auto* r = new LiveRegistry();  // never destroyed: a host may free managers at exit
  return *r;
}
uintptr_t key(const cv_eeg_manager* handle) { return reinterpret_cast<uintptr_t>(handle); }
}  // namespace

EEGManInstance* M(const cv_eeg_manager* handle) {
  if (!handle) return nullptr;
  auto& r = liveRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.managers.find(key(handle));
  return it == r.managers.end() ? nullptr : it->second;
}

EEGManInstance* LiveManager(const cv_eeg_manager* handle, const char* entry, const char* nullText) {
  if (!handle) {
    if (nullText) CV_LOG(Error, "%s", nullText);
    return nullptr;
  }
  EEGManInstance* m = M(handle);
  if (!m)
    CV_LOG(Error, "[%s] %p is not a live manager (already freed, or not made by cv_eeg_manager_new): ignored", entry,
           static_cast<const void*>(handle));
  return m;
}

void EEGManInstance::resetStreamSettings() {
  std::lock_guard<std::recursive_mutex> lock(settingsMutex);
  gains.clear();
  biasChannels.clear();
  rateCode = 6;
  impedanceMode = 0;
  enabledChannels.clear();
  // Channels are numbered from 1: with 8 electrodes the set is 1 to 8, with 0 it stays empty.
  for (int32_t e = 1; e <= electrodeCount; ++e) enabledChannels.insert(static_cast<uint16_t>(e));
  settingsSent = 0;
}

// Appends one zeroed buffer per column; 25 rows of a 4-byte type take 100 bytes. Earlier buffers
// are not released here, so freeChunkColumns must have run before.
void EEGManInstance::makeNewDataChunk(uint16_t rows) {
  chunkColumns.reserve(columnTypes.size());
  for (auto t : columnTypes) chunkColumns.push_back(new uint8_t[rows * channelTypeWidth(t)]());
}

void EEGManInstance::freeChunkColumns() {
  for (void* b : chunkColumns) delete[] static_cast<uint8_t*>(b);
  chunkColumns.clear();
}

void EEGManInstance::clearAnnotations() {
  for (auto& a : annotations) delete[] a.text;
  annotations.clear();
}

// Binary search, so columnChannels must be sorted in ascending order. With {1, 3, 5}, channel 3
// gives column 1, while 4 lands on 5 and gives -1.
int32_t EEGManInstance::columnOf(uint16_t channel) const {
  auto it = std::lower_bound(columnChannels.begin(), columnChannels.end(), channel);
  if (it == columnChannels.end() || *it != channel) return -1;
  return static_cast<int32_t>(it - columnChannels.begin());
}

ManagerInUse::ManagerInUse(EEGManInstance* m) : m_(m) { ManagersInUseOnThisThread.push_back(m); }

// Returns true to one caller at most, which must then call ReleaseManager. pop_back takes the
// right entry only if guards end in the reverse order of their creation.
bool ManagerInUse::leave() {
  if (left_) return false;
  left_ = true;
  ManagersInUseOnThisThread.pop_back();
  if (std::find(ManagersInUseOnThisThread.begin(), ManagersInUseOnThisThread.end(), m_) !=
      ManagersInUseOnThisThread.end())
    return false;
  uint8_t expected = 1;
  // Succeeds only when a free from a callback left the state at 1; 0 means that no release was
  // asked for.
  if (!m_->freeState.compare_exchange_strong(expected, 2)) return false;
  CV_LOG(Info, "[cv_eeg_manager_free] releasing the manager freed from its callback");
  return true;
}

ManagerInUse::~ManagerInUse() {
  if (leave()) ReleaseManager(m_);
}

void StopTimeSyncWorker(EEGManInstance* m) {
  std::unique_ptr<TimeSyncWorker> worker;
  {
    std::lock_guard<std::mutex> lock(m->timeSyncWorkerMutex);
    // Moved out under the lock and stopped after it, so the mutex is not held while stop runs; a
    // second call finds no worker.
    worker = std::move(m->timeSyncWorker);
  }
  if (worker) worker->stop();
}

void ReleaseManager(EEGManInstance* m) {
  {
    std::lock_guard<std::recursive_mutex> lock(m->dropGuard->mutex);
    // Done first, so code that reaches the manager through the shared guard finds null during the
    // teardown.
    m->dropGuard->manager = nullptr;
  }
  StopTimeSyncWorker(m);
  if (m->connected) cv_eeg_manager_disconnect(m->handle);
  GetBLE().impl->setOnUnexpectedDisconnect(m->peripheral, {});
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->freeChunkColumns();
  }
  m->clearAnnotations();
  {
    auto& r = liveRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Erased before the delete, so a later lookup cannot return a pointer to freed memory.
    r.managers.erase(key(m->handle));
  }
  delete m;
  core::liveManagers().fetch_sub(1);
}

}  // namespace cv

using namespace cv;

extern "C" {

cv_eeg_manager* cv_eeg_manager_new(void) {
  return guarded_export<cv_eeg_manager*>(nullptr, [&]() -> cv_eeg_manager* {
    auto* m = new EEGManInstance();
    try {
      m->dropGuard = std::make_shared<EEGManInstance::DropGuard>();
      m->dropGuard->manager = m;
      m->timeSync = std::make_shared<TimeSync>();
      auto& r = liveRegistry();
      std::lock_guard<std::mutex> lock(r.mutex);
      if (r.lastHandle == std::numeric_limits<uintptr_t>::max()) throw std::bad_alloc();  // never reused
      uintptr_t h = r.lastHandle + 1;
      // The counter moves on after the insertion, so if emplace throws, nothing is registered and
      // the number is still unused. The first handle is 1, which keeps 0 for null.
      r.managers.emplace(h, m);
      r.lastHandle = h;
      m->handle = reinterpret_cast<cv_eeg_manager*>(h);
    } catch (...) {
      delete m;
      return nullptr;
    }
    core::liveManagers().fetch_add(1);
    return m->handle;
  });
}

void cv_eeg_manager_free(cv_eeg_manager* handle) {
  guarded_export([&] {
    CV_LOG(Info, "[cv_eeg_manager_free] begin");
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_free");
    if (!m) {
      CV_LOG(Info, "[cv_eeg_manager_free] end");
      return;
    }
    // A callback further up this thread's stack may still be using the manager; deleting it now
    // would pull it away from the code the callback returns to.
    bool inUse = std::find(ManagersInUseOnThisThread.begin(), ManagersInUseOnThisThread.end(), m) !=
                 ManagersInUseOnThisThread.end();
    uint8_t expected = 0;
    // Of several frees one wins the exchange from 0; the others are logged and ignored.
    if (!m->freeState.compare_exchange_strong(expected, inUse ? 1 : 2)) {
      CV_LOG(Warning, "[cv_eeg_manager_free] the manager is already being freed");
      return;
    }
    if (!inUse) {
      ReleaseManager(m);
    } else {
      // The manager lives on until the callback returns, so its callbacks are detached now.
      m->chunkSlot.replace(nullptr, nullptr);
      m->dropGuard->batterySlot.replace(nullptr, nullptr);
      m->dropGuard->disconnectSlot.replace(nullptr, nullptr);
      m->onConnect.fn = nullptr;
      m->onStreamStarted.fn = nullptr;
      m->onStreamStopped.fn = nullptr;
      m->onConfigLoaded.fn = nullptr;
      m->onUpdateDone.fn = nullptr;
      CV_LOG(Info, "[cv_eeg_manager_free] called from a callback: released once the library returns from it");
    }
    CV_LOG(Info, "[cv_eeg_manager_free] end");
  });
}

void cv_eeg_manager_set_callback_chunk(cv_eeg_manager* handle, cv_callback_chunk fn, void* user_data) {
  if (EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_callback_chunk")) m->chunkSlot.replace(fn, user_data);
}

void cv_eeg_manager_set_callback_battery(cv_eeg_manager* handle, cv_callback_battery fn, void* user_data) {
  if (EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_callback_battery"))
    m->dropGuard->batterySlot.replace(fn, user_data);
}

void cv_eeg_manager_set_callback_disconnect(cv_eeg_manager* handle, cv_callback_void fn, void* user_data) {
  if (EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_callback_disconnect"))
    m->dropGuard->disconnectSlot.replace(fn, user_data);
}

// A null or already freed handle reads as not connected.
bool cv_eeg_manager_is_connected(const cv_eeg_manager* handle) {
  const EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_is_connected");
  return m && m->connected.load();
}
bool cv_eeg_manager_is_streaming(const cv_eeg_manager* handle) {
  const EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_is_streaming");
  return m && m->streaming.load();
}

}  // extern "C"
