/*
 * Keeps a manager's stream and electrode settings and sends them to the device as one block of
 * bytes. The setters for rate, impedance mode, gain and bias change fields under settingsMutex and
 * clear settingsSent, without any device traffic. cv_eeg_manager_load_config then calls
 * WriteDeviceConfig, which builds the block, writes it and reads a status back. The rate getters
 * report the rate of the running stream or, with no stream, the one the next block would carry.
 */
#include <string>

#include "gatt.hpp"
#include "export.hpp"
#include "log.hpp"
#include "manager.hpp"

namespace cv {

// Code c stands for 16000 >> c Hz, from 16000 at 0 to 250 at 6. Mode 1 allows at most 250 Hz and
// mode 2 at most 1000, so mode 2 keeps code 4 (1000 Hz) but turns code 3 (2000 Hz) into 6. Codes
// above 6 come back unchanged.
uint8_t effectiveRateCode(uint8_t rateCode, uint8_t impedanceMode) {
  unsigned fs = rateCode <= 6 ? 16000u >> rateCode : 0;
  if ((impedanceMode == 1 && fs > 250) || (impedanceMode == 2 && fs > 1000)) return 6;
  return rateCode;
}

// Returns 1 for an unknown impedance mode, 2 when the write failed, 3 when the status was missing
// or a rejection, and 0 otherwise. The block is mode, one gain byte per electrode, bias bits and
// rate: 1 + 8 + 1 + 1 = 11 bytes for 8 electrodes.
int WriteDeviceConfig(EEGManInstance* m) {
  std::vector<uint8_t> bytes;
  unsigned n;
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    if (m->impedanceMode >= 4) {
      CV_LOG(Error, "Impedance mode %u is not one the device knows (0 to %u), not sending the config",
             static_cast<unsigned>(m->impedanceMode), 3u);
      return 1;
    }
    n = static_cast<unsigned>(m->electrodeCount);
    bytes.push_back(m->impedanceMode);
    if (m->impedanceMode != 0) CV_LOG(Info, "Setting impedance mode %d", m->impedanceMode);
    for (unsigned e = 1; e <= n; ++e) {
      // An electrode is enabled by its own number or by 1024 plus it, so 3 and 1027 both switch on
      // electrode 3; a disabled one gets gain byte 0.
      if (m->enabledChannels.count(static_cast<uint16_t>(e)) ||
          m->enabledChannels.count(static_cast<uint16_t>(1024 + e))) {
        auto it = m->gains.find(static_cast<uint16_t>(e));
        // A missing or out-of-range gain mode becomes 4 and is stored, so gains afterwards shows
        // what was sent.
        if (it == m->gains.end() || it->second >= 6) m->gains[static_cast<uint16_t>(e)] = 4;
        bytes.push_back(static_cast<uint8_t>(cv_gain_mode_to_multiplier(m->gains[static_cast<uint16_t>(e)])));
      } else {
        bytes.push_back(0);
      }
    }
    std::vector<uint8_t> bias((n + 7) / 8, 0);
    // Electrode 1 is bit 0 of the first byte; electrode 10 is bit 9 % 8 = 1 of byte 9 / 8 = 1.
    for (unsigned e = 1; e <= n; ++e)
      if (m->biasChannels.count(static_cast<uint16_t>(e)))
        bias[(e - 1) / 8] |= static_cast<uint8_t>(1u << ((e - 1) % 8));
    bytes.insert(bytes.end(), bias.begin(), bias.end());
    uint8_t rate = effectiveRateCode(m->rateCode, m->impedanceMode);
    if (rate != m->rateCode)
      CV_LOG(Warning, "Impedance mode %u cannot be measured at %u Hz, streaming at %u Hz instead",
             static_cast<unsigned>(m->impedanceMode), 16000u >> m->rateCode, 250u);
    bytes.push_back(rate);
    // Marked as sent before the mutex is released, so a setter that runs during the transfer
    // clears the flag and its change is not taken for sent.
    m->settingsSent = 1;
  }
  IBLE* ble = GetBLE().impl;
  if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_CONFIG, bytes)) {
    CV_LOG(Error, "Failed to write the config");
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->settingsSent = 0;
    return 2;
  }
  std::string line = "Configs(" + std::to_string(n) + ")";
  for (uint8_t b : bytes) line += std::to_string(b) + "|";
  CV_LOG(Info, "%s", line.c_str());
  std::string status = ble->readCharacteristic(BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STATUS, m->peripheral);
  // Without a status the device's acceptance is unknown: treat it as not taken.
  if (status.empty()) {
    CV_LOG(Error, "No configuration status from the device; the config counts as not taken");
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->settingsSent = 0;
    return 3;
  }
  if (static_cast<uint8_t>(status[0]) == 2) {
    CV_LOG(Error, "The device rejected the config, and keeps the one it had");
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->settingsSent = 0;
    return 3;
  }
  return 0;
}

}  // namespace cv

using namespace cv;

extern "C" {

// The connection is checked before the code, so a bad code on an unconnected manager gives
// CV_STATUS_DEVICE_FAILED. The rate is only stored here and goes out with the next configuration
// block.
uint8_t cv_eeg_manager_set_data_stream_rate(cv_eeg_manager* handle, uint8_t c) {
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_data_stream_rate");
  if (!m || !m->connected) return CV_STATUS_DEVICE_FAILED;
  if (c > 6) return CV_STATUS_INVALID;
  if (!m->features || !m->features->isStreaminRateSupported(c)) return CV_STATUS_UNSUPPORTED;
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->rateCode = c;
    m->settingsSent = 0;
  }
  CV_LOG(Info, "Setting stream rate %d", c);
  return CV_STATUS_OK;
}

static uint8_t currentRateCode(const EEGManInstance* cm) {
  auto* m = const_cast<EEGManInstance*>(cm);
  std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
  return m->streaming ? m->streamRateCode : effectiveRateCode(m->rateCode, m->impedanceMode);
}

uint8_t cv_eeg_manager_read_sample_frequency(const cv_eeg_manager* handle, uint8_t* out) {
  // The output is preset to 6 before the handle is checked, so a call with a bad handle still
  // leaves a defined code.
  if (nullArgument(out, "[cv_eeg_manager_read_sample_frequency] rate is NULL")) return CV_STATUS_INVALID;
  *out = 6;
  const EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_read_sample_frequency",
                                        "[cv_eeg_manager_read_sample_frequency] instance is NULL");
  if (!m) return CV_STATUS_INVALID;
  *out = currentRateCode(m);
  return CV_STATUS_OK;
}

uint8_t cv_eeg_manager_get_sample_frequency(const cv_eeg_manager* handle) {
  const EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_get_sample_frequency",
                                        "[cv_eeg_manager_read_sample_frequency] instance is NULL");
  return m ? currentRateCode(m) : 6;
}

void cv_eeg_manager_set_impedance_mode(cv_eeg_manager* handle, uint8_t mode) {
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_impedance_mode");
  if (!m) return;
  std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
  m->impedanceMode = mode;
  m->settingsSent = 0;
}

// Leaves settingsSent alone because the output mode is not part of the configuration block.
uint8_t cv_eeg_manager_set_output_mode(cv_eeg_manager* handle, uint8_t mode) {
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_output_mode");
  if (!m) return CV_STATUS_DEVICE_FAILED;
  if (mode > 1) return CV_STATUS_INVALID;
  m->outputMode = mode;
  return CV_STATUS_OK;
}

uint8_t cv_eeg_manager_read_output_mode(const cv_eeg_manager* handle, uint8_t* out) {
  if (nullArgument(out, "[cv_eeg_manager_read_output_mode] mode is NULL")) return CV_STATUS_INVALID;
  *out = 0;
  const EEGManInstance* m =
      LiveManager(handle, "cv_eeg_manager_read_output_mode", "[cv_eeg_manager_read_output_mode] instance is NULL");
  if (!m) return CV_STATUS_INVALID;
  *out = m->outputMode;
  return CV_STATUS_OK;
}

void cv_eeg_manager_set_channel_gain(cv_eeg_manager* handle, uint16_t channel, uint8_t mode) {
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_channel_gain");
  if (!m) return;
  std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
  m->gains[channel] = mode;
  m->settingsSent = 0;
}

void cv_eeg_manager_set_channel_bias(cv_eeg_manager* handle, uint16_t channel) {
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_channel_bias");
  if (!m) return;
  std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
  m->biasChannels[channel] = 1;
  m->settingsSent = 0;
}

void cv_eeg_manager_set_channel_bias_feedback(cv_eeg_manager* m, uint16_t channel) {
  cv_eeg_manager_set_channel_bias(m, channel);
}

// Once the handle is accepted the callback is stored, even if the call then fails. It runs on the
// calling thread before the return, and only after success. A failed write gives CV_STATUS_ERROR;
// an unknown mode, a missing status or a rejection gives CV_STATUS_INVALID.
uint8_t cv_eeg_manager_load_config(cv_eeg_manager* handle, cv_callback_void callback, void* user_data) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_load_config");
    if (!m) return CV_STATUS_ERROR;
    ManagerInUse inUse(m);
    m->onConfigLoaded = {callback, user_data};
    if (!m->connected || !m->features) return CV_STATUS_DEVICE_FAILED;
    switch (WriteDeviceConfig(m)) {
      case 0:
        if (m->onConfigLoaded.fn) m->onConfigLoaded.fn(m->onConfigLoaded.userData);
        return CV_STATUS_OK;
      case 2: return CV_STATUS_ERROR;
      default: return CV_STATUS_INVALID;
    }
  });
}

}  // extern "C"
