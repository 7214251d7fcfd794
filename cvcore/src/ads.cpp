/*
 * Reads and writes the registers of a device's ADS1299 chips, using one GATT characteristic as a
 * mailbox for both request and answer. Each exported call checks its arguments and the connection,
 * then passes an operation code (1 reads every register, 2 writes one) to a shared exchange. That
 * exchange writes the request, reads the answer back and turns the device's status byte into a
 * CV_STATUS code. The caller gets the payload without its header and checks its shape before using
 * it. A process-wide sequence number ties an answer to its request.
 */
#include <atomic>
#include <string>

#include "gatt.hpp"
#include "export.hpp"
#include "log.hpp"
#include "manager.hpp"

namespace cv {

namespace {

// Shared by every manager in the process; atomic because calls on different threads may draw
// numbers at the same time.
std::atomic<uint8_t> adsDebugSeq{0};

// Indexed by register address, 0x00 to 0x17, so the order must follow the chip's register map.
const char* const ADS_REGISTER_NAMES[24] = {
    "ID",         "CONFIG1",   "CONFIG2",    "CONFIG3",    "LOFF",   "CH1SET",     "CH2SET",     "CH3SET",
    "CH4SET",     "CH5SET",    "CH6SET",     "CH7SET",     "CH8SET", "BIAS_SENSP", "BIAS_SENSN", "LOFF_SENSP",
    "LOFF_SENSN", "LOFF_FLIP", "LOFF_STATP", "LOFF_STATN", "GPIO",   "MISC1",      "MISC2",      "CONFIG4"};

uint8_t nextSequence() {
  // fetch_add returns the old value, so + 1 gives the number this call drew. When the old value is
  // 255 the sum wraps to 0, which is skipped: the loop draws again and returns 1.
  uint8_t s = static_cast<uint8_t>(adsDebugSeq.fetch_add(1) + 1);
  while (s == 0) s = static_cast<uint8_t>(adsDebugSeq.fetch_add(1) + 1);
  return s;
}

// The request is op, seq, payload; the answer is seq, status, op, data, with the first two in the
// other order. The write and the read are separate transport operations, so another thread's
// request can come between them; the comparison of seq and op turns that into an error. `data` is
// set only when CV_STATUS_OK is returned.
uint8_t AdsDebugExchange(EEGManInstance* m, uint8_t op, const std::vector<uint8_t>& payload, const char* name,
                         std::string& data) {
  uint8_t seq = nextSequence();
  std::vector<uint8_t> request;
  request.reserve(2 + payload.size());
  request.push_back(op);
  request.push_back(seq);
  for (uint8_t b : payload) request.push_back(b);
  IBLE* ble = GetBLE().impl;
  if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_ADS_DEBUG, BLE_CHARACTERISTIC_ADS_DEBUG, request)) {
    CV_LOG(Error,
           "[%s] request not written: the firmware has no ADS register debug characteristic (a release build?), or the "
           "write failed",
           name);
    return CV_STATUS_UNSUPPORTED;
  }
  std::string answer = ble->readCharacteristic(BLE_SERVICE_ADS_DEBUG, BLE_CHARACTERISTIC_ADS_DEBUG, m->peripheral);
  // A failed read arrives as an empty string and ends here too. The three header bytes must exist
  // before they are indexed below.
  if (answer.size() < 3) {
    CV_LOG(Error, "[%s] no answer from the device (%zu bytes read)", name, answer.size());
    return CV_STATUS_ERROR;
  }
  uint8_t aSeq = static_cast<uint8_t>(answer[0]), status = static_cast<uint8_t>(answer[1]),
          aOp = static_cast<uint8_t>(answer[2]);
  if (aSeq != seq || aOp != op) {
    CV_LOG(Error, "[%s] the answer is to another request (seq %u op %u, sent seq %u op %u)", name, aSeq, aOp, seq, op);
    return CV_STATUS_ERROR;
  }
  switch (status) {
    case 0: data = answer.substr(3); return CV_STATUS_OK;
    case 1: CV_LOG(Error, "[%s] the device did not understand the request", name); return CV_STATUS_ERROR;
    case 2: CV_LOG(Error, "[%s] chip or register out of range for this device", name); return CV_STATUS_INVALID;
    case 3: CV_LOG(Error, "[%s] the register is read-only", name); return CV_STATUS_INVALID;
    case 4:
      CV_LOG(Error, "[%s] the device is not streaming: its ADS1299 is powered only during a stream", name);
      return CV_STATUS_NOT_STREAMING;
    case 5: CV_LOG(Error, "[%s] an SPI transaction to the ADS1299 failed on the device", name); return CV_STATUS_ERROR;
    default: CV_LOG(Error, "[%s] unknown status %u from the device", name, status); return CV_STATUS_ERROR;
  }
}

void LogAdsRegisters(const cv_ads_registers& r) {
  CV_LOG(Info, "ADS1299 registers, %u chip(s):", static_cast<unsigned>(r.chip_count));
  std::string header = "  addr  name       ";
  for (unsigned c = 0; c < r.chip_count; ++c) header += " chip" + std::to_string(c);
  CV_LOG(Info, "%s", header.c_str());
  for (unsigned a = 0; a < 24; ++a) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "  0x%02X  %-10s", a, ADS_REGISTER_NAMES[a]);
    // snprintf returns the length it wanted to write, so n is checked before each append to keep
    // the remaining size from wrapping. Four chips need 18 + 4 * 6 = 42 characters.
    for (unsigned c = 0; c < r.chip_count && n > 0 && n < static_cast<int>(sizeof line); ++c)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "    %02X", r.registers[c][a]);
    CV_LOG(Info, "%s", line);
  }
}

}  // namespace

}  // namespace cv

using namespace cv;

extern "C" {

uint8_t cv_eeg_manager_debug_read_ads_registers(cv_eeg_manager* handle, cv_ads_registers* out) {
  static const char* name = "cv_eeg_manager_debug_read_ads_registers";
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    if (nullArgument(out, "[cv_eeg_manager_debug_read_ads_registers] registers is NULL")) return CV_STATUS_INVALID;
    *out = {};
    EEGManInstance* m = LiveManager(handle, name, "[cv_eeg_manager_debug_read_ads_registers] instance is NULL");
    if (!m) return CV_STATUS_INVALID;
    if (!m->connected) {
      CV_LOG(Error, "[%s] not connected", name);
      return CV_STATUS_DEVICE_FAILED;
    }
    std::string data;
    if (uint8_t s = AdsDebugExchange(m, 1, {}, name, data)) return s;
    size_t chips = data.size() >= 2 ? static_cast<uint8_t>(data[0]) : 0;
    size_t regs = data.size() >= 2 ? static_cast<uint8_t>(data[1]) : 0;
    // Two count bytes, then 24 registers per chip: 26 bytes for one chip, 98 for four. The exact
    // size match keeps the index 2 + 24 * c + a inside `data` in the copy below.
    if (data.size() < 2 || chips < 1 || chips > 4 || regs != 24 || data.size() != 2 + 24 * chips) {
      CV_LOG(Error, "[%s] malformed answer: %zu chips, %zu registers, %zu bytes", name, chips, regs, data.size());
      return CV_STATUS_ERROR;
    }
    out->chip_count = static_cast<uint8_t>(chips);
    for (size_t c = 0; c < chips; ++c)
      for (size_t a = 0; a < 24; ++a) out->registers[c][a] = static_cast<uint8_t>(data[2 + 24 * c + a]);
    LogAdsRegisters(*out);
    return CV_STATUS_OK;
  });
}

uint8_t cv_eeg_manager_debug_write_ads_register(cv_eeg_manager* handle, uint8_t chip, uint8_t address, uint8_t value,
                                                uint8_t* readBack) {
  static const char* name = "cv_eeg_manager_debug_write_ads_register";
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    if (readBack) *readBack = 0;
    EEGManInstance* m = LiveManager(handle, name, "[cv_eeg_manager_debug_write_ads_register] instance is NULL");
    if (!m) return CV_STATUS_INVALID;
    // Checked before anything is sent; the address limit also keeps the index into
    // ADS_REGISTER_NAMES within its 24 entries.
    if (chip > 3 || address > 0x17) {
      CV_LOG(Error, "[%s] chip %u register 0x%02X out of range", name, chip, address);
      return CV_STATUS_INVALID;
    }
    if (!m->connected) {
      CV_LOG(Error, "[%s] not connected", name);
      return CV_STATUS_DEVICE_FAILED;
    }
    std::string data;
    if (uint8_t s = AdsDebugExchange(m, 2, {chip, address, value}, name, data)) return s;
    // The device echoes chip and address ahead of the value it read back. A value that differs
    // from the one written is logged but still returns CV_STATUS_OK, so a caller who cares must
    // compare `readBack`.
    if (data.size() != 3 || static_cast<uint8_t>(data[0]) != chip || static_cast<uint8_t>(data[1]) != address) {
      CV_LOG(Error, "[%s] malformed answer (%zu bytes)", name, data.size());
      return CV_STATUS_ERROR;
    }
    uint8_t back = static_cast<uint8_t>(data[2]);
    CV_LOG(Info, "ADS1299 chip %u %s (0x%02X) <- 0x%02X, reads back 0x%02X%s", chip, ADS_REGISTER_NAMES[address],
           address, value, back, back != value ? " (differs)" : "");
    if (readBack) *readBack = back;
    return CV_STATUS_OK;
  });
}

}  // extern "C"
