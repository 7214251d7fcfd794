/*
 * Starts and stops the EEG stream of a connected manager and answers which column and data type
 * each enabled channel has. A start sends changed settings, freezes the layout, gains and rate
 * under settingsMutex, subscribes to packets, and then tells the device to run. Time sync is
 * brought up after that, and streaming becomes true as the last step. A stop goes the other way:
 * ping thread, device, subscription, then the rows still waiting in a partial chunk. Bluetooth
 * calls are made outside the settings lock blocks, because packets may arrive on another thread
 * while they run.
 */
#include "core_state.hpp"
#include "gatt.hpp"
#include "export.hpp"
#include "log.hpp"
#include "manager.hpp"

namespace cv {

// Rebuilds the column tables from enabledChannels; the caller holds settingsMutex. Columns follow
// the set's iteration order, the same order cv_eeg_manager_get_channel_index counts in before a
// start, so an index asked for early still fits the stream if the channels stay the same.
void BuildStreamLayout(EEGManInstance* m) {
  m->columnTypes.clear();
  m->columnChannels.clear();
  m->channelTypes.clear();
  m->freeChunkColumns();
  const uint16_t n = static_cast<uint16_t>(m->electrodeCount);
  m->channelTypes[CV_CHANNEL_SAMPLE_NUMBER] = CV_DATA_INT64;
  for (uint16_t e = 1; e <= n; ++e) {
    m->channelTypes[e] = CV_DATA_DOUBLE;
    // Each electrode has a second, one-byte channel 1024 above its own: electrode 1 has channels 1
    // and 1025.
    m->channelTypes[static_cast<uint16_t>(1024 + e)] = CV_DATA_UINT8;
  }
  m->channelTypes[CV_CHANNEL_DIGITAL_INPUT] = CV_DATA_UINT8;
  m->channelTypes[CV_CHANNEL_STREAMING] = CV_DATA_UINT8;
  for (uint16_t id : m->enabledChannels) {
    m->columnChannels.push_back(id);
    // emplace leaves an existing type alone, so the types set above win, and an enabled id without
    // one becomes a FLOAT32 column.
    auto [it, added] = m->channelTypes.emplace(id, CV_DATA_FLOAT32);
    m->columnTypes.push_back(it->second);
  }
  m->activeElectrodes.clear();
  // Electrodes are counted from 0 here but channels from 1, so index 0 is active when channel 1 or
  // channel 1025 is enabled.
  for (uint16_t e = 0; e < n; ++e) {
    if (m->enabledChannels.count(static_cast<uint16_t>(e + 1)) ||
        m->enabledChannels.count(static_cast<uint16_t>(1025 + e))) {
      m->activeElectrodes.push_back(static_cast<uint8_t>(e));
      CV_LOG(Info, "Electrode %u active", static_cast<unsigned>(e));
    }
  }
}

// Time sync is optional: each failure in here is logged and returns, and the stream goes on
// without it.
void StartTimeSync(EEGManInstance* m, uint8_t rateCode) {
  // Each step of the rate code halves 16000 Hz, so code 6 gives 250 Hz. This must come before the
  // probe, because addPing takes sample points only once a nominal rate is set.
  m->timeSync->beginStream(static_cast<double>(16000 >> rateCode));
  if (!TimeSyncWorker::probe(m->peripheral, *m->timeSync)) {
    CV_LOG(
        Info,
        "time sync: no answer from the device (firmware before 3.8.0?), annotations are placed from the packet timing");
    return;
  }
  std::unique_ptr<TimeSyncWorker> worker;
  // Creating the thread can throw, and that must not end a stream the device has already begun.
  try {
    auto state = std::make_shared<TimeSyncWorker::State>();
    state->peripheral = m->peripheral;
    state->timeSync = m->timeSync;
    worker = std::make_unique<TimeSyncWorker>(state);
  } catch (...) {
    CV_LOG(Error, "time sync: could not start the ping thread, annotations are placed from the packet timing");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m->timeSyncWorkerMutex);
    // After the swap, worker holds the previous one, if there was any. It is stopped outside the
    // lock, since stop() can wait up to 200 ms.
    std::swap(worker, m->timeSyncWorker);
  }
  if (worker) worker->stop();
}

}  // namespace cv

using namespace cv;

extern "C" {

void cv_eeg_manager_set_channel_enabled(cv_eeg_manager* handle, uint16_t channel, int enabled) {
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_set_channel_enabled");
  if (!m) return;
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    if (enabled)
      m->enabledChannels.insert(channel);
    else
      m->enabledChannels.erase(channel);
    // Marks the settings as unsent, so the next start writes the config to the device first.
    m->settingsSent = 0;
  }
  CV_LOG(Info, "SETTING CHANNEL %u to %d", static_cast<unsigned>(channel), enabled);
}

int64_t cv_eeg_manager_get_channel_index(const cv_eeg_manager* handle, uint16_t channel) {
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_get_channel_index");
  if (!m) return -1;
  // While streaming, the answer comes from the layout built at the start, because enabledChannels
  // may have been edited since.
  if (m->streaming) return m->columnOf(channel);
  std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
  // A stop clears streaming before it hands over its last rows, so a callback in that chunk still
  // needs the stream's own layout.
  if (m->deliveringChunk) return m->columnOf(channel);
  auto it = m->enabledChannels.find(channel);
  if (it == m->enabledChannels.end()) return -1;
  // The position among the enabled channels is the future column: with 1, 3 and 1025 enabled,
  // channel 3 gives 1.
  return static_cast<int64_t>(std::distance(m->enabledChannels.begin(), it));
}

void cv_eeg_manager_get_stream_channel_data_types(const cv_eeg_manager* handle, const channel_data_type** data,
                                                  size_t* count) {
  // The outputs are cleared before the checks, so each early return leaves an empty result. On
  // success the pointer refers to the manager's own vector and holds only until the next start
  // rebuilds it.
  if (data) *data = nullptr;
  if (count) *count = 0;
  if (!handle || !data || !count) {
    CV_LOG(Error, "[cv_eeg_manager_get_stream_channel_data_types] instance, data or data_size is NULL");
    return;
  }
  EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_get_stream_channel_data_types");
  if (!m) return;
  // A start on another thread rebuilds the layout under this lock.
  std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
  *data = m->columnTypes.data();
  *count = m->columnTypes.size();
}

uint8_t cv_eeg_manager_start_stream(cv_eeg_manager* handle, cv_callback_void callback, void* user_data) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_start_stream");
    if (!m || !m->connected || !m->features) return CV_STATUS_DEVICE_FAILED;
    if (m->streaming) {
      CV_LOG(Warning, "WARNING: Attempting to start the stream, but it's already running");
      return CV_STATUS_INVALID;
    }
    // A worker may remain from an earlier stream, and it must not feed pings while the state is
    // reset.
    StopTimeSyncWorker(m);
    size_t chunkSize;
    {
      // Never the settings lock inside this one: see the lock order in manager.hpp.
      std::lock_guard<std::mutex> lock(core::coreMutex());
      if (!core::initialized()) return CV_STATUS_INVALID;
      chunkSize = core::config().chunk_size;
    }
    bool sent;
    {
      std::lock_guard<std::recursive_mutex> settings(m->settingsMutex);
      m->chunkSize = chunkSize;
      // Only the flag is copied under the lock, so that this block does not hold it while
      // WriteDeviceConfig talks to the device.
      sent = m->settingsSent != 0;
    }
    if (!sent) {
      CV_LOG(Info, "[cv_eeg_manager_start_stream] settings changed since the last load_config, sending them");
      int r = WriteDeviceConfig(m);
      if (r == 2) {
        CV_LOG(Error, "[cv_eeg_manager_start_stream] could not send the config, not starting");
        return CV_STATUS_DEVICE_FAILED;
      }
      if (r != 0) {
        CV_LOG(Error, "[cv_eeg_manager_start_stream] the device would not take the config, not starting");
        return CV_STATUS_INVALID;
      }
    }
    bool digitalWanted;
    {
      std::lock_guard<std::recursive_mutex> settings(m->settingsMutex);
      // The counters and the layout have to be ready before startNotify, since the packet handler
      // may run from that moment.
      m->chunkRows = 0;
      m->nextSample = 0;
      m->backPackets = 0;
      m->droppedPackets = 0;
      m->dropLogged = 0;
      m->lastValues.assign(static_cast<size_t>(m->electrodeCount), 0);
      m->onStreamStarted = {callback, user_data};
      m->onStreamStopped = {nullptr, nullptr};
      BuildStreamLayout(m);
      // The stream works on copies, so a gain or mode changed while it runs does not alter how its
      // packets are read.
      m->streamGains = m->gains;
      m->streamImpedanceMode = m->impedanceMode;
      m->streamRateCode = effectiveRateCode(m->rateCode, m->impedanceMode);
      m->digitalInputMismatchLogged = 0;
      digitalWanted = m->enabledChannels.count(CV_CHANNEL_DIGITAL_INPUT) > 0;
      for (auto& [channel, gain] : m->streamGains)
        CV_LOG(Info, "channel %d gain %d ", static_cast<int>(channel), static_cast<int>(gain));
    }
    // The handler keeps a bare pointer to the manager, so the failure paths after a successful
    // subscription call stopNotify before they return.
    auto handler = [m](std::string packet) { HandleStreamPacket(m, packet); };
    IBLE* ble = GetBLE().impl;
    CV_LOG(Info, "attempting to set stream mode");
    if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_OUTPUT_MODE,
                                  {m->outputMode.load()}))
      CV_LOG(Warning, "[cv_eeg_manager_start_stream] Failed to set output mode (characteristic not found)");
    CV_LOG(Info, "calling start notify");
    // Subscribing comes before the start command, or the first packets would be lost.
    if (!ble->startNotify(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_PACKET, handler)) {
      CV_LOG(Error, "[cv_eeg_manager_start_stream] Failed to start notify BLE_CHARACTERISTIC_EEG_STREAM_PACKET");
      return CV_STATUS_ERROR;
    }
    bool digitalOn = false;
    if (digitalWanted) {
      CV_LOG(Info, "asking the device for its digital input");
      digitalOn = ble->writeCharacteristic(m->peripheral, BLE_SERVICE_STREAM_OPTIONS, BLE_CHARACTERISTIC_STREAM_OPTIONS,
                                           {0x01});
      if (!digitalOn)
        CV_LOG(Warning,
               "[cv_eeg_manager_start_stream] Failed to set the stream options (characteristic not found: firmware "
               "without the digital input?): the DIGITAL_INPUT channel stays 0");
    }
    {
      std::lock_guard<std::recursive_mutex> settings(m->settingsMutex);
      m->digitalInputOn = digitalOn;
    }
    CV_LOG(Info, "writing {0x01} to BLE_CHARACTERISTIC_EEG_STREAM_CONTROL");
    if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_CONTROL, {0x01})) {
      CV_LOG(Error, "[cv_eeg_manager_start_stream] Failed to write 1 to BLE_CHARACTERISTIC_EEG_STREAM_CONTROL");
      // Undoes the steps in reverse: the digital input is switched off only if it was switched on,
      // then the subscription ends.
      if (digitalOn)
        ble->writeCharacteristic(m->peripheral, BLE_SERVICE_STREAM_OPTIONS, BLE_CHARACTERISTIC_STREAM_OPTIONS, {0x00});
      ble->stopNotify(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_PACKET);
      return CV_STATUS_ERROR;
    }
    std::string status = ble->readCharacteristic(BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STATUS, m->peripheral);
    // Only a status byte of 3 counts as a refusal. An empty read says nothing about the converter,
    // so the start goes on.
    if (!status.empty() && static_cast<uint8_t>(status[0]) == 3) {
      CV_LOG(Error,
             "[cv_eeg_manager_start_stream] the device did not start: its EEG converter failed, or it refused a config "
             "it had rejected");
      ble->writeCharacteristic(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_CONTROL, {0x00});
      ble->stopNotify(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_PACKET);
      return CV_STATUS_START_REFUSED;
    }
    CV_LOG(Info, "STREAM READY!");
    uint8_t rate;
    {
      std::lock_guard<std::recursive_mutex> settings(m->settingsMutex);
      // Packets may have come in already. The clock is set only while nextSample is still at its
      // reset value.
      if (m->nextSample == 0) m->lastPacketTime = std::chrono::steady_clock::now();
      rate = m->streamRateCode;
    }
    StartTimeSync(m, rate);
    // The probe and the writes take time, so the link may have dropped since the first check.
    // Setting streaming last means the failure paths have no flag to clear.
    if (m->connected) {
      m->streaming = true;
      if (m->onStreamStarted.fn) m->onStreamStarted.fn(m->onStreamStarted.userData);
      return CV_STATUS_OK;
    }
    CV_LOG(Error, "[cv_eeg_manager_start_stream] the device disconnected while the stream started");
    StopTimeSyncWorker(m);
    m->timeSync->resetConnection();
    ble->stopNotify(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_PACKET);
    return CV_STATUS_DEVICE_FAILED;
  });
}

uint8_t cv_eeg_manager_stop_stream(cv_eeg_manager* handle, cv_callback_void callback, void* user_data) {
  return guarded_export<uint8_t>(CV_STATUS_ERROR, [&]() -> uint8_t {
    EEGManInstance* m = LiveManager(handle, "cv_eeg_manager_stop_stream");
    if (!m) return CV_STATUS_DEVICE_FAILED;
    ManagerInUse inUse(m);
    if (!m->streaming) {
      // A link loss ends the stream on the notification queue and hands over its last chunk
      // there, holding the drop guard: wait for it, so that no chunk callback runs after the
      // return. Not from inside a callback, which may be that handler's own.
      if (CallbackSlotsCallingOnThisThread.empty()) {
        std::lock_guard<std::recursive_mutex> handlerDone(m->dropGuard->mutex);
      }
      CV_LOG(Warning, "WARNING: ATTEMPTING TO STOP THE STREAM, BUT IT IS NOT RUNNING");
      return CV_STATUS_INVALID;
    }
    m->onStreamStopped = {callback, user_data};
    // The pings end first so that the summary is final, and the summary is read before endStream
    // clears the fitted rate.
    StopTimeSyncWorker(m);
    TimeSync::Summary s = m->timeSync->summary();
    // Times are in microseconds and the rate in samples per microsecond, so 0.00025 prints as 250
    // Hz. In the sum of the two offsets the clock difference cancels, which leaves the shortest
    // way out plus the shortest way back.
    if (s.answered)
      CV_LOG(Info,
             "time sync: %u pings this connection, best round trip %.2f ms, both envelopes %.2f ms, median ping %.2f "
             "ms above the uplink envelope, %.4f Hz",
             s.pingCount, s.bestRoundTrip / 1000.0, (s.uplinkOffset + s.downlinkOffset) / 1000.0,
             s.medianAboveUplink / 1000.0, s.sampleRate * 1e6);
    m->timeSync->endStream();
    IBLE* ble = GetBLE().impl;
    CV_LOG(Info, "Writing {0x00} to BLE_CHARACTERISTIC_EEG_STREAM_CONTROL...");
    // A failed write is only logged, because the link may be gone and the local side still has to
    // be shut down.
    if (!ble->writeCharacteristic(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_CONTROL, {0x00}))
      CV_LOG(Error, "Failed writing {0x00} to BLE_CHARACTERISTIC_EEG_STREAM_CONTROL");
    ble->stopNotify(m->peripheral, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_PACKET);
    m->streaming = false;
    {
      std::lock_guard<std::recursive_mutex> settings(m->settingsMutex);
      if (m->droppedPackets >= 2)
        CV_LOG(Warning, "%u EEG packets behind the last one were dropped this stream", m->droppedPackets);
      // Hands over the rows of an unfinished chunk, which would otherwise be lost at the end of
      // the stream.
      if (m->chunkRows > 0) ProcessParsedData(m, static_cast<uint16_t>(m->chunkRows));
      ++m->streamGeneration;
    }
    m->resetStreamSettings();
    CV_LOG(Info, "STREAM STOPPED.");
    // Called after the settings lock is released and with streaming already false, so the callback
    // sees a stopped manager.
    if (m->onStreamStopped.fn) m->onStreamStopped.fn(m->onStreamStopped.userData);
    return CV_STATUS_OK;
  });
}

}  // extern "C"
