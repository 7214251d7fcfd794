/*
 * Sends a firmware image to the device over BLE while the caller waits. The exported call loads
 * the configured file into memory, subscribes to the status characteristic, announces the packet
 * size, writes the start command, streams the image and writes the finish command. Notifications
 * arrive through a callback that stores the code in otaStatus under otaMutex and signals the
 * waiting call. The stored code is reset to 0 before each command, so one stored earlier does not
 * satisfy the wait that follows.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core_state.hpp"
#include "gatt.hpp"
#include "export.hpp"
#include "log.hpp"
#include "manager.hpp"
#include "platform/dispatch.hpp"

namespace cv {

namespace {

// Largest image the devices' update partition takes.
constexpr off_t kMaxFirmwareImageBytes = 8 * 1024 * 1024;

// Blocks until a status is stored or the link is lost, for at most the scaled time. A result of 0
// means that no code came, by timeout or disconnect.
uint8_t waitForOtaStatus(EEGManInstance* m, int seconds) {
  std::unique_lock<std::mutex> lock(m->otaMutex);
  m->otaStatusChanged.wait_for(lock, platform::scaled(std::chrono::seconds(seconds)),
                               [m] { return m->otaStatus != 0 || !m->connected; });
  return m->otaStatus;
}

void setOtaStatus(EEGManInstance* m, uint8_t v) {
  std::lock_guard<std::mutex> lock(m->otaMutex);
  m->otaStatus = v;
}

void handleOtaStatus(const std::shared_ptr<EEGManInstance::DropGuard>& guard, const std::string& value) {
  CV_LOG(Info, "OTA STATUS RECEIVED: %lu bytes", static_cast<unsigned long>(value.size()));
  if (value.empty()) return;
  // The notification holds the guard, not the manager, so it can arrive after the manager has gone
  // and then finds a null pointer here. The mutex stays held to the end because m is used until
  // the notify.
  std::lock_guard<std::recursive_mutex> g(guard->mutex);
  EEGManInstance* m = guard->manager;
  if (!m) return;
  uint8_t s = static_cast<uint8_t>(value[0]);
  static const char* texts[] = {"OTA request acknowledged.", "OTA request NOT acknowledged", "Done!",
                                "OTA done acknowledged.", "OTA done NOT acknowledged."};
  if (s < 2 || s > 6) {
    CV_LOG(Info, "Unknown data");
    return;
  }
  CV_LOG(Info, "%s", texts[s - 2]);
  {
    std::lock_guard<std::mutex> lock(m->otaMutex);
    m->otaStatus = s;
  }
  m->otaStatusChanged.notify_all();
}

// Reads the whole image before the device hears anything, so that no file problem can leave
// the device in update mode. 0 on success, else the status to return.
uint8_t loadImage(const char* path, std::vector<uint8_t>& image) {
  CV_LOG(Info, "opening %s", path);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The regular-file check
  // then turns such a file away, and it uses the open descriptor so that it describes the very
  // file being read.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    CV_LOG(Error, "file not found");
    return CV_STATUS_ALREADY_INIT;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CV_LOG(Error, "firmware image %s is not a regular file", path);
    ::close(fd);
    return CV_STATUS_ALREADY_INIT;
  }
  if (st.st_size <= 0 || st.st_size > kMaxFirmwareImageBytes) {
    CV_LOG(Error, "Invalid firmware file size");
    ::close(fd);
    return CV_STATUS_UPDATE_NOT_STARTED;
  }
  try {
    image.resize(static_cast<size_t>(st.st_size));
  } catch (...) {
    CV_LOG(Error, "Failed to resize the buffer to match the read size");
    ::close(fd);
    return CV_STATUS_NOT_INIT_CLOSE;
  }
  size_t got = 0;
  // read may return less than asked, so the loop runs until the size from fstat is reached. End of
  // file or an error leaves got short, which the check below turns into a failure.
  while (got < image.size()) {
    ssize_t r = ::read(fd, image.data() + got, image.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != image.size()) {
    CV_LOG(Error, "0 bytes read");
    return CV_STATUS_ALREADY_INIT;
  }
  return CV_STATUS_OK;
}

}  // namespace

}  // namespace cv

using namespace cv;

extern "C" uint8_t cv_eeg_manager_start_update(cv_eeg_manager* handle, cv_callback_update callback, void* user_data) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_start_update");
    if (!m || !m->connected) return CV_STATUS_DEVICE_FAILED;
    IBLE* ble = GetBLE().impl;
    uint16_t mtu = ble->getMtu(m->peripheral);
    if (mtu < 20) return CV_STATUS_DEVICE_FAILED;
    m->onUpdateDone = {callback, user_data};
    setOtaStatus(m, 0);

    char path[sizeof(cv_config::update_path)];
    {
      // The path is copied under the lock, so the file can be opened later without holding the
      // core mutex.
      std::lock_guard<std::mutex> lock(core::coreMutex());
      if (!core::initialized()) {
        CV_LOG(Error, "config error");
        return CV_STATUS_UPDATE_NOT_STARTED;
      }
      std::memcpy(path, core::config().update_path, sizeof path);
      path[sizeof path - 1] = '\0';
    }
    std::vector<uint8_t> image;
    if (uint8_t r = loadImage(path, image)) return r;

    auto guard = m->dropGuard;
    GetBLE().startNotify(m->peripheral, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_STATUS,
                         [guard](std::string v) { handleOtaStatus(guard, v); });
    // Each return below has to run this first, or the status subscription would outlive the
    // update.
    auto unsubscribe = [&] { ble->stopNotify(m->peripheral, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_STATUS); };

    // Three bytes of each MTU go to the ATT write header. An MTU of 247 gives P = 244, sent low
    // byte first as F4 00; the minimum of 20 above keeps the subtraction from wrapping.
    const size_t P = static_cast<size_t>(mtu) - 3;
    if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_DATA,
                                  {static_cast<uint8_t>(P & 0xFF), static_cast<uint8_t>(P >> 8)})) {
      CV_LOG(Error, "fail writing packetSize");
      unsubscribe();
      return CV_STATUS_NOT_INIT_CLOSE;
    }
    // Reset before the write, not after it: the device may answer before writeCharacteristic
    // returns, and a later reset would erase that answer.
    setOtaStatus(m, 0);
    if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_CONTROL, {0x01})) {
      CV_LOG(Error, "failed writing {0x01} to BLE_CHARACTERISTIC_OTA_CONTROL");
      unsubscribe();
      return CV_STATUS_UPDATE_NOT_STARTED;
    }
    if (waitForOtaStatus(m, 6) != 2) {
      CV_LOG(Error, "SOMETHING WENT WRONG, OTA UPDATE DID NOT START");
      unsubscribe();
      return CV_STATUS_UPDATE_NOT_STARTED;
    }
    const long size = static_cast<long>(image.size());
    // Bytes per percent, at least 1 so that an image under 100 bytes does not divide by zero. With
    // 50000 bytes the step is 500, and 25000 sent logs as 50 %.
    const long step = size >= 100 ? size / 100 : 1;
    std::vector<uint8_t> packet;
    for (size_t sent = 0; sent < image.size();) {
      size_t len = std::min(P, image.size() - sent);
      packet.assign(image.begin() + static_cast<long>(sent), image.begin() + static_cast<long>(sent + len));
      CV_LOG(Info, "writing %zu bytes, transfered %ld %% (%ld/%ld))", len, static_cast<long>(sent) / step,
             static_cast<long>(sent), size);
      if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_DATA, packet)) {
        CV_LOG(Error, "failed writing data packet");
        unsubscribe();
        return CV_STATUS_NOT_INIT_CLOSE;
      }
      platform::sleepScaled(std::chrono::milliseconds(10));
      sent += len;
    }
    CV_LOG(Info, "wrote all firmware bytes! finishing up !");
    setOtaStatus(m, 0);
    if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_CONTROL, {0x04})) {
      CV_LOG(Error, "FAILED writing {0x04} to BLE_CHARACTERISTIC_OTA_CONTROL");
      unsubscribe();
      return CV_STATUS_NOT_INIT_CLOSE;
    }
    uint8_t verdict = waitForOtaStatus(m, 10);
    unsubscribe();
    if (verdict == 6) {
      CV_LOG(Error, "device rejected the update image");
      return CV_STATUS_IMAGE_REJECTED;
    }
    if (verdict == 4) {
      CV_LOG(Warning, "device firmware does not report the update result; assuming success");
      verdict = 5;
    }
    if (verdict == 5) {
      CV_LOG(Info, "OTA UPDATE COMPLETE");
      // The callback runs only on success, on the calling thread and before the return; failures
      // are told by the status code alone.
      if (m->onUpdateDone.fn) m->onUpdateDone.fn(m->onUpdateDone.userData, 0, 0);
      return CV_STATUS_OK;
    }
    CV_LOG(Error, "no update result from the device (disconnected or timed out)");
    return CV_STATUS_NOT_INIT_CLOSE;
  });
}
