/*
 * Attaches text notes to sample numbers of the running stream and reports how well the device
 * clock is tracked. A note's position is worked out twice where possible, from packet arrival
 * times and from the time-sync estimate, and the latter wins. Notes collect in the manager's list,
 * which is handed out by pointer and emptied by the clear call.
 */
#include <cmath>
#include <cstring>
#include <new>

#include "export.hpp"
#include "log.hpp"
#include "manager.hpp"

using namespace cv;

extern "C" {

uint8_t cv_eeg_manager_annotate(cv_eeg_manager* handle, const char* text) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    // Taken before any check or lock, so time spent waiting for the settings mutex does not move
    // the note.
    const auto now = std::chrono::steady_clock::now();
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_annotate");
    if (!m) return CV_STATUS_DEVICE_FAILED;
    if (!text) return CV_STATUS_INVALID;
    uint8_t rateCode, impedance;
    uint32_t nextSample;
    std::chrono::steady_clock::time_point lastPacket;
    {
      // One locked snapshot keeps nextSample and lastPacketTime from the same packet; a mix of two
      // packets would shift the extrapolation below.
      std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
      rateCode = m->streamRateCode;
      impedance = m->streamImpedanceMode;
      nextSample = m->nextSample;
      lastPacket = m->lastPacketTime;
    }
    // Codes 0 to 6 give 16000 Hz down to 250 Hz (16000 >> 6).
    if (rateCode > 6) return CV_STATUS_INVALID;
    size_t len = std::strlen(text);
    char* copy = new (std::nothrow) char[len + 1];
    if (!copy) {
      CV_LOG(Error, "failed to allocate a string for an annotation.");
      return CV_STATUS_ERROR;
    }
    std::memcpy(copy, text, len + 1);
    const double fs = 16000 >> rateCode;
    size_t sample = nextSample;
    const bool streaming = m->streaming;
    size_t p = 0, q = 0;
    bool synced = false;
    if (streaming) {
      double elapsed = std::chrono::duration<double>(now - lastPacket).count();
      // Extrapolates from the last packet: nextSample 1000 at 250 Hz, 0.1 s later, gives 1025. The
      // elapsed time is negative if a packet came in after `now` was taken, hence the clamp at 0.
      double pp = static_cast<double>(nextSample) + std::round(elapsed * fs);
      p = pp < 0 ? 0 : static_cast<size_t>(pp);
      if (impedance == 0) {
        double s;
        if (m->timeSync->estimateSample(TimeSync::toUs(now), s)) {
          double f = std::floor(s);
          // Picks the first sample after the estimated instant: 1024.3 becomes 1025, and a
          // negative estimate becomes 0.
          q = f < 0 ? 0 : static_cast<size_t>(f) + 1;
          synced = true;
        }
      }
      sample = synced ? q : p;
    }
    size_t index = m->annotations.size();
    // The copy belongs to this call until push_back succeeds, so a throw must free it here.
    try {
      m->annotations.push_back(cv_annotation{sample, copy});
    } catch (...) {
      delete[] copy;
      CV_LOG(Error, "failed to allocate a string for an annotation.");
      return CV_STATUS_ERROR;
    }
    if (streaming) {
      if (synced)
        CV_LOG(Transport, "annotate #%zu: time sync %zu, packet timing %zu, time sync later by %.2f ms", index, q, p,
               (static_cast<double>(q) - static_cast<double>(p)) * 1000.0 / fs);
      else
        CV_LOG(Transport, "annotate #%zu: packet timing %zu, no time sync", index, p);
    }
    return CV_STATUS_OK;
  });
}

// The result points into the manager's own vector: adding a note may move the storage, and
// clearing ends the texts' use, so copy what must outlast either.
void cv_eeg_manager_get_annotations(const cv_eeg_manager* handle, const cv_annotation** annotations, size_t* count) {
  if (annotations) *annotations = nullptr;
  if (count) *count = 0;
  if (!handle || !annotations || !count) {
    CV_LOG(Error, "[cv_eeg_manager_get_annotations] instance, annotations or annotations_size is NULL");
    return;
  }
  const EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_get_annotations");
  if (!m) return;
  *annotations = m->annotations.data();
  *count = m->annotations.size();
}

void cv_eeg_manager_clear_annotations(cv_eeg_manager* handle) {
  if (EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_clear_annotations")) m->clearAnnotations();
}

uint8_t cv_eeg_manager_get_time_sync_info(const cv_eeg_manager* handle, cv_time_sync_info* info) {
  const auto now = std::chrono::steady_clock::now();
  if (nullArgument(info, "[cv_eeg_manager_get_time_sync_info] info is NULL")) return CV_STATUS_INVALID;
  *info = {};
  EEGManInstance* m =
      LiveManager(handle, "cv_eeg_manager_get_time_sync_info", "[cv_eeg_manager_get_time_sync_info] instance is NULL");
  if (!m) return CV_STATUS_INVALID;
  uint8_t impedance;
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    impedance = m->streamImpedanceMode;
  }
  TimeSync::Summary s = m->timeSync->summary();
  info->supported = s.answered;
  info->pings = s.pingCount;
  info->best_round_trip_ms = s.bestRoundTrip / 1000.0;
  info->median_above_envelope_ms = s.medianAboveUplink / 1000.0;
  // Time sync counts in microseconds: 0.00025 samples per microsecond is 250 Hz.
  info->sample_rate_hz = s.sampleRate * 1e6;
  info->usable = m->timeSync->usable(TimeSync::toUs(now)) && m->streaming && impedance == 0;
  return CV_STATUS_OK;
}

}  // extern "C"
