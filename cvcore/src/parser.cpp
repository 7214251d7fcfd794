/*
 * Turns BLE stream packets into rows of typed columns and hands them in chunks to the user's
 * callback. HandleStreamPacket takes the settings lock and decodes one packet: the trailer is read
 * from the end, the sample counter is checked against nextSample, lost samples are filled with
 * zeros, and the EEG values are unpacked row by row. In normal mode rows collect in chunkColumns
 * across packets until a chunk is full. The callback runs under the same recursive lock and may
 * stop the stream, so a delivery that returns false has to end the decoding at once.
 */
#include <cstring>

#include "log.hpp"
#include "manager.hpp"

namespace cv {

namespace {

// Little-endian, with bit 23 as the sign: FF FF FF reads as 0xFFFFFF - 0x1000000 = -1.
inline int32_t signed24(const uint8_t* p) {
  int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return (v & 0x800000) ? v - 0x1000000 : v;
}
inline int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Columns hold whatever type the layout gave them; unknown ids are float columns.
inline void putTyped(EEGManInstance* m, uint16_t channel, int row, double value) {
  int32_t col = m->columnOf(channel);
  // A channel outside the layout is dropped here, so the writers below can offer a value without
  // asking whether its column is enabled.
  if (col < 0 || m->chunkColumns.empty()) return;
  void* buf = m->chunkColumns[static_cast<size_t>(col)];
  switch (m->columnTypes[static_cast<size_t>(col)]) {
    case CV_DATA_UINT8: static_cast<uint8_t*>(buf)[row] = static_cast<uint8_t>(value); break;
    case CV_DATA_INT64: static_cast<int64_t*>(buf)[row] = static_cast<int64_t>(value); break;
    case CV_DATA_DOUBLE: static_cast<double*>(buf)[row] = value; break;
    default: static_cast<float*>(buf)[row] = static_cast<float>(value); break;
  }
}

void writeSampleNumber(EEGManInstance* m, int row, int64_t n) {
  putTyped(m, CV_CHANNEL_SAMPLE_NUMBER, row, static_cast<double>(n));
}

void WriteElectrodeReading(EEGManInstance* m, uint32_t e, int row, int32_t raw, uint8_t contact) {
  double value;
  if (m->streamImpedanceMode != 0) {
    value = raw;
  } else {
    // Gain falls back to 8 when the electrode has no entry or its mode is 6 or more. At gain 8 the
    // largest raw value, 8388607, becomes 4.5 / 8 * 1000000 = 562500.
    uint32_t gain = 8;
    auto it = m->streamGains.find(static_cast<uint16_t>(e + 1));
    if (it != m->streamGains.end() && it->second < 6) gain = cv_gain_mode_to_multiplier(it->second);
    value = raw / 8388607.0 * (4.5 / gain) * 1000000.0;
  }
  putTyped(m, static_cast<uint16_t>(e + 1), row, value);
  putTyped(m, static_cast<uint16_t>(1025 + e), row, contact);
}

void PutAccelerometerData(EEGManInstance* m, int16_t x, int16_t y, int16_t z, int row) {
  if (!m->features->hasAccel()) return;
  const float k = 9.80665f / m->features->accelCountsPerG();
  putTyped(m, 2561, row, static_cast<float>(x) * k);
  putTyped(m, 2562, row, static_cast<float>(y) * k);
  putTyped(m, 2563, row, static_cast<float>(z) * k);
}

void PutGyroData(EEGManInstance* m, int16_t x, int16_t y, int16_t z, int row) {
  if (!m->features->hasGyro()) return;
  putTyped(m, 2497, row, static_cast<float>(x) * 250.0f / 32768.0f);
  putTyped(m, 2498, row, static_cast<float>(y) * 250.0f / 32768.0f);
  putTyped(m, 2499, row, static_cast<float>(z) * 250.0f / 32768.0f);
}

void WriteStreamingChannel(EEGManInstance* m, int row, uint8_t v) { putTyped(m, CV_CHANNEL_STREAMING, row, v); }
void WriteDigitalInput(EEGManInstance* m, int row, uint8_t bit) { putTyped(m, CV_CHANNEL_DIGITAL_INPUT, row, bit); }

// Decides whether the samples first..end-1 may be handed on. The signed difference copes with
// counter wrap and accepts a packet that ends past nextSample, even if it starts before it: with
// nextSample 1000, 995..1004 passes and 980..989 does not.
bool TakePacket(EEGManInstance* m, uint32_t first, uint32_t end, uint32_t count) {
  if (static_cast<int32_t>(end - m->nextSample) >= 1) {
    m->backPackets = 0;
    return true;
  }
  if (m->backPackets > 0 && first == m->backEnd) {
    ++m->backPackets;
    m->backEnd = end;
    // Two backward packets that follow on from each other, far enough back, count as a restarted
    // counter. With nextSample 5000 and packets of 10, 0..9 is dropped, then 10..19 gives 4990 >
    // 20, so nextSample becomes 0 and the dropped ten are left to be filled in as lost.
    if (m->backPackets >= 2 && m->nextSample - first > 2 * count) {
      CV_LOG(Warning,
             "EEG sample counter went back from %u to %u and stayed there for %u packets: the stream goes on from %u, "
             "the %u samples before %u filled in as lost",
             m->nextSample, first, m->backPackets, m->backStart, first - m->backStart, first);
      m->nextSample = m->backStart;
      m->backPackets = 0;
      return true;
    }
  } else {
    m->backStart = first;
    m->backPackets = 1;
    m->backEnd = end;
  }
  ++m->droppedPackets;
  if (!m->dropLogged) {
    m->dropLogged = 1;
    CV_LOG(Warning,
           "EEG sample counter went back from %u to %u: packet %u..%u dropped, its numbers were handed on already "
           "(logged once a stream)",
           m->nextSample, first, first, end - 1);
  }
  return false;
}

struct Motion {
  int16_t gx = 0, gy = 0, gz = 0, ax = 0, ay = 0, az = 0;
};

void writeMotion(EEGManInstance* m, const Motion& mo, int row) {
  PutAccelerometerData(m, mo.ax, mo.ay, mo.az, row);
  PutGyroData(m, mo.gx, mo.gy, mo.gz, row);
}

bool FillLostSamples(uint16_t chunkSize, EEGManInstance* m, uint32_t first) {
  // Reached when a packet overlaps numbers already handed on; without this return the unsigned gap
  // would wrap to a huge value.
  if (first < m->nextSample) {
    CV_LOG(Warning, "EEG sample counter went back from %u to %u, nothing filled in", m->nextSample, first);
    return true;
  }
  uint32_t gap = first - m->nextSample;
  // Rate code 6 gives 16000 >> 6 = 250 Hz, so a gap of 1999 samples is filled and one of 2000 is
  // not. The limit bounds how many rows one packet can add.
  uint32_t fs = 16000u >> m->streamRateCode;
  if (gap >= 8 * fs) {
    CV_LOG(Warning,
           "EEG sample counter jumped %u samples (%u ms at %u Hz), past the %u s that are filled in: nothing filled in",
           gap, static_cast<uint32_t>(static_cast<uint64_t>(gap) * 1000 / fs), fs, 8u);
    return true;
  }
  for (uint32_t i = m->nextSample; i < first; ++i) {
    if (m->chunkColumns.empty()) m->makeNewDataChunk(chunkSize);
    int row = m->chunkRows;
    writeSampleNumber(m, row, i);
    for (uint8_t e : m->activeElectrodes) WriteElectrodeReading(m, e, row, 0, 0);
    writeMotion(m, Motion{}, row);
    WriteStreamingChannel(m, row, 0);
    WriteDigitalInput(m, row, 0);
    if (++m->chunkRows >= chunkSize && !ProcessParsedData(m, chunkSize)) return false;
  }
  return true;
}

}  // namespace

// Delivers the collected rows and frees their buffers, so the pointers are good only during the
// callback. The columns are swapped out first, so that a callback which restarts the stream does
// not meet the buffers being read. False means the stream changed or a free was requested, and the
// caller must stop using the old layout.
bool ProcessParsedData(EEGManInstance* m, uint16_t rows) {
  uint64_t generation = m->streamGeneration;
  std::vector<void*> columns;
  columns.swap(m->chunkColumns);
  m->chunkRows = 0;
  uint8_t saved = m->deliveringChunk;
  m->deliveringChunk = 1;
  m->chunkSlot.call(static_cast<const void* const*>(columns.data()), rows);
  m->deliveringChunk = saved;
  for (void* b : columns) delete[] static_cast<uint8_t*>(b);
  return generation == m->streamGeneration && m->freeState.load() == 0;
}

// One packet, settingsMutex held by the caller.
static void DecodePacket(EEGManInstance* m, const std::string& packet, std::chrono::steady_clock::time_point arrival) {
  // Layout from front to back: EEG data, gyro, accelerometer, lead-off bits, a 4-byte sample
  // counter, one offset byte and, if digital input is on, its bits and their count. The EEG part
  // varies in length, so the other fields are located from the end.
  const uint32_t N = static_cast<uint32_t>(m->electrodeCount);
  if (m->lastValues.size() != N) m->lastValues.assign(N, 0);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(packet.data());
  const uint32_t S = static_cast<uint32_t>(packet.size());
  uint32_t n = 0;
  uint32_t L = S;
  const uint8_t* di = nullptr;
  if (m->digitalInputOn) {
    if (S == 0) {
      CV_LOG(Warning, "Ignoring empty BLE packet");
      return;
    }
    n = b[S - 1];
    uint32_t nb = (n + 7) / 8;
    if (S < nb + 1) {
      CV_LOG(Warning, "Ignoring BLE packet of %u bytes, too short for its digital input of %u samples", S, n);
      return;
    }
    L = S - nb - 1;
    di = b + L;
  }
  auto diBit = [&](uint32_t j) -> uint8_t { return (di && j < n) ? (di[j / 8] >> (j % 8)) & 1 : 0; };
  const uint16_t chunk = static_cast<uint16_t>(m->chunkSize & 0xFFFF);
  if (chunk == 0) {
    CV_LOG(Error, "Ignoring BLE packet: the stream's chunk size is 0, was start_stream called?");
    return;
  }
  const bool gyro = m->features->hasGyro(), accel = m->features->hasAccel();
  // With 8 electrodes and both sensors T is 6 + 6 + 1 + 5 = 18. The check below keeps the offsets
  // taken back from L inside the packet.
  const uint32_t G = gyro ? 6 : 0, A = accel ? 6 : 0, LB = std::max(1u, (N + 7) / 8), T = G + A + LB + 5;
  if (L < T) {
    CV_LOG(Warning, "Ignoring undersized BLE packet (%u bytes)", L);
    return;
  }
  Motion mo;
  if (gyro) {
    const uint8_t* g = b + (L - T);
    mo.gx = le16(g), mo.gy = le16(g + 2), mo.gz = le16(g + 4);
  }
  if (accel) {
    const uint8_t* a = b + (L - T + G);
    mo.ax = le16(a), mo.ay = le16(a + 2), mo.az = le16(a + 4);
  }
  const uint8_t* leadOff = b + (L - 5 - LB);
  const uint32_t c = le32(b + (L - 5));
  const bool normal = m->streamImpedanceMode == 0;
  const uint32_t k = static_cast<uint32_t>(m->activeElectrodes.size());
  // The counter c belongs to the packet's last sample, so early numbers can fall below zero: c = 3
  // with 5 samples would start at -1 and is held at 0.
  auto clampNumber = [](int64_t v) { return v < 0 ? 0 : v; };
  auto deliverIfFull = [&]() { return m->chunkRows < chunk || ProcessParsedData(m, chunk); };

  if (k == 0) {
    if (!accel && !gyro && n == 0) return;
    uint32_t r = std::max(n, 1u);
    uint32_t first = static_cast<uint32_t>(clampNumber(static_cast<int64_t>(c) - (r - 1)));
    if (normal && !TakePacket(m, first, c + 1, r)) return;
    if (normal && n > 0 && !FillLostSamples(chunk, m, first)) return;
    for (uint32_t j = 0; j < r; ++j) {
      if (m->chunkColumns.empty()) m->makeNewDataChunk(chunk);
      int row = m->chunkRows;
      writeSampleNumber(m, row, clampNumber(static_cast<int64_t>(c) - (r - 1 - j)));
      writeMotion(m, mo, row);
      WriteStreamingChannel(m, row, 1);
      WriteDigitalInput(m, row, diBit(j));
      ++m->chunkRows;
      if (!deliverIfFull()) return;
    }
  } else {
    if (L < T + 3 * k) {
      CV_LOG(Warning, "Ignoring BLE packet of %u bytes, too short for %u electrodes", L, k);
      return;
    }
    const uint32_t data = L - T;
    const uint32_t bits = normal ? 12 : 24;
    // The first sample takes 3 bytes an electrode, later ones 12 bits in normal mode and 24 in
    // impedance mode. Eight electrodes and 84 data bytes give 1 + 60 * 8 / 96 = 6 samples; the
    // division drops a partial one.
    const uint32_t ns = 1 + ((data - 3 * k) * 8) / (bits * k);
    if (m->digitalInputOn && n != ns && !m->digitalInputMismatchLogged) {
      m->digitalInputMismatchLogged = 1;
      CV_LOG(Warning, "BLE packet's digital input covers %u samples, its EEG data %u (logged once a stream)", n, ns);
    }
    const uint32_t first = static_cast<uint32_t>(clampNumber(static_cast<int64_t>(c) - (ns - 1)));
    if (normal && !TakePacket(m, first, c + 1, ns)) return;
    uint8_t contact[256];
    for (uint32_t e = 0; e < N && e < 256; ++e) contact[e] = normal ? (leadOff[e / 8] >> (e % 8)) & 1 : 1;

    // One sample of k 24-bit values at `offset`.
    auto putUncompressed = [&](uint32_t offset, int64_t sampleNumber) {
      if (offset > data || data - offset < 3 * k) return false;
      int row = m->chunkRows;
      writeSampleNumber(m, row, sampleNumber);
      for (uint32_t i = 0; i < k; ++i) {
        int32_t v = signed24(b + offset + 3 * i);
        // Kept as the base for the deltas that follow. Each normal packet starts with full values,
        // so a lost packet does not disturb the next one.
        m->lastValues[i] = v;
        uint8_t e = m->activeElectrodes[i];
        WriteElectrodeReading(m, e, row, v, contact[e]);
      }
      ++m->chunkRows;
      return true;
    };

    if (!normal) {
      uint32_t offset = 0;
      for (uint32_t j = 0; offset < data; ++j) {
        if (m->chunkColumns.empty()) m->makeNewDataChunk(chunk);
        int row = m->chunkRows;
        // Numbers run back from c in steps of 25 * k: with k = 8, c = 1000 and three samples they
        // are 600, 800 and 1000.
        int64_t number = clampNumber(static_cast<int64_t>(c) - 25 * static_cast<int64_t>(k) * (ns - 1 - j));
        if (!putUncompressed(offset, number)) {
          CV_LOG(Warning, "BLE packet ends inside an impedance sample, dropping its last %u bytes", data - offset);
          break;
        }
        offset += 3 * k;
        writeMotion(m, mo, row);
        WriteStreamingChannel(m, row, 1);
        WriteDigitalInput(m, row, diBit(j));
        if (!deliverIfFull()) return;
      }
      // Impedance rows are delivered at the end of each packet, even when the chunk is not full.
      if (m->chunkRows > 0 && !ProcessParsedData(m, static_cast<uint16_t>(m->chunkRows))) return;
    } else {
      if (!FillLostSamples(chunk, m, first)) return;
      if (m->chunkColumns.empty()) m->makeNewDataChunk(chunk);
      int row = m->chunkRows;
      if (!putUncompressed(0, first)) {
        CV_LOG(Warning, "Ignoring BLE packet: its first sample does not fit in it");
        return;
      }
      writeMotion(m, mo, row);
      WriteStreamingChannel(m, row, 1);
      WriteDigitalInput(m, row, diBit(0));
      if (!deliverIfFull()) return;

      // The trailer's last byte tells where the deltas start. From there shift counts the bits
      // already used in the current byte, 0 or 4.
      uint32_t offset = b[L - 1];
      uint32_t shift = 0;
      int64_t number = static_cast<int64_t>(first) + 1;
      for (uint32_t j = 1; offset < data; ++j) {
        if (m->chunkColumns.empty()) m->makeNewDataChunk(chunk);
        uint32_t left = offset >= data ? 0 : (data - offset) * 8 - shift;
        // A row is started only when all k deltas are there, which also keeps b[offset + 1] inside
        // the data. A leftover of 4 bits only pads the last byte and is not logged.
        if (left < 12 * k) {
          if (left >= 8) CV_LOG(Warning, "BLE packet ends inside a sample, dropping its last %u bits", left);
          break;
        }
        row = m->chunkRows;
        writeSampleNumber(m, row, number);
        for (uint32_t i = 0; i < k; ++i) {
          uint32_t v;
          // Two deltas share three bytes, high bits first: AB CD EF yields 0xABC and then 0xDEF.
          if (shift == 0) {
            v = (static_cast<uint32_t>(b[offset]) << 4) | (b[offset + 1] >> 4);
            offset += 1;
            shift = 4;
          } else {
            v = (static_cast<uint32_t>(b[offset] & 0x0F) << 8) | b[offset + 1];
            offset += 2;
            shift = 0;
          }
          // Sign-extends 12 bits, in units of 4 raw counts: 0xFFF is -1 and lowers the value by 4.
          int32_t d = (v & 0x800) ? static_cast<int32_t>(v) - 0x1000 : static_cast<int32_t>(v);
          m->lastValues[i] += 4 * d;
          uint8_t e = m->activeElectrodes[i];
          WriteElectrodeReading(m, e, row, m->lastValues[i], contact[e]);
        }
        ++number;
        ++m->chunkRows;
        writeMotion(m, mo, row);
        WriteStreamingChannel(m, row, 1);
        WriteDigitalInput(m, row, diBit(j));
        if (!deliverIfFull()) return;
      }
    }
  }
  // Skipped by the early returns: after a delivery that returned false these fields may already
  // belong to a new stream and must stay untouched.
  m->nextSample = c + 1;
  m->lastPacketTime = arrival;
}

void HandleStreamPacket(EEGManInstance* m, const std::string& packet) {
  ManagerInUse inUse(m);
  const auto arrival = std::chrono::steady_clock::now();
  bool release;
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    DecodePacket(m, packet, arrival);
    // Settled before the unlock: a free on another thread (after a disconnect made in a
    // chunk callback) waits for this lock and may delete the manager as soon as it is free.
    release = inUse.leave();
  }
  // Done after the unlock, since releasing may destroy settingsMutex; leave() has already ended
  // the guard, so its destructor does nothing more with m.
  if (release) ReleaseManager(m);
}

}  // namespace cv
