// Decoding throughput and packet-to-chunk latency of the stream path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cvcore/cvcore.h"
#include "cvcore/cvcore_sim.h"
#include "gatt.hpp"
#include "manager.hpp"
#include "sim/radio.hpp"

namespace {

// Packets of `perPacket` samples for `k` electrodes in the device format (first sample 24-bit,
// then 12-bit differences), with the model's motion trailer.
std::vector<std::string> makePackets(unsigned n, unsigned k, bool gyro, bool accel, unsigned perPacket,
                                     unsigned count) {
  // Every packet is laid out as first samples, packed differences, motion bytes, contact bytes, a
  // 32-bit sample counter and one length byte. `sample` runs on across packets so that the
  // counters are contiguous.
  std::vector<std::string> out;
  uint32_t sample = 0;
  for (unsigned p = 0; p < count; ++p) {
    std::string q;
    auto put24 = [&](int32_t v) {
      for (int i = 0; i < 3; ++i) q.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (unsigned e = 0; e < k; ++e) put24(static_cast<int32_t>(1000 * e + sample % 97));
    uint32_t acc = 0;
    int bits = 0;
    // The 12-bit differences are packed high bits first. `bits` counts the pending low bits of
    // `acc`: at most 4 are left over, so adding 12 never exceeds 16, and older bits simply shift
    // out of the unsigned word. Values stay within 0..63, so no difference is negative.
    for (unsigned j = 1; j < perPacket; ++j)
      for (unsigned e = 0; e < k; ++e) {
        acc = (acc << 12) | ((j + e) & 0x3F);
        bits += 12;
        while (bits >= 8) {
          q.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
          bits -= 8;
        }
      }
    // An odd number of differences leaves 4 bits, which go into the high half of a last byte
    // padded with zeros. Both shapes used below have an even number (64 and 120).
    if (bits) q.push_back(static_cast<char>((acc << (8 - bits)) & 0xFF));
    q.append((gyro ? 6 : 0) + (accel ? 6 : 0), '\x01');
    q.append(std::max(1u, (n + 7) / 8), '\x55');
    sample += perPacket;
    // The counter names the packet's last sample, counted from 0: with 16 samples per packet it
    // reads 15, 31, 47.
    uint32_t c = sample - 1;
    for (int i = 0; i < 4; ++i) q.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
    // Size of the leading 24-bit block, 96 for 32 electrodes. With 3 samples and an accelerometer
    // the whole packet is 96 + 96 + 6 + 4 + 4 + 1 = 207 bytes; a fourth sample would make it 255.
    q.push_back(static_cast<char>(3 * k));
    out.push_back(q);
  }
  return out;
}

// A manager set up by hand, without radio or connection, so that packets can be fed straight to
// the decoder. The drop guard and the chunk slot keep pointers into this object, so it must stay
// at its address.
struct DecodeSetup {
  cv::EEGManInstance m;
  std::atomic<uint64_t> rows{0};

  DecodeSetup(uint8_t model, unsigned extraChannels) {
    m.dropGuard = std::make_shared<cv::EEGManInstance::DropGuard>();
    m.dropGuard->manager = &m;
    m.timeSync = std::make_shared<cv::TimeSync>();
    m.features = cv::featuresForModel(model);
    m.electrodeCount = static_cast<int32_t>(m.features->electrodeCount());
    const uint16_t n = static_cast<uint16_t>(m.electrodeCount);
    for (uint16_t e = 1; e <= n; ++e) {
      m.enabledChannels.insert(e);
      if (extraChannels) m.enabledChannels.insert(static_cast<uint16_t>(1024 + e));
    }
    if (extraChannels)
      for (uint16_t id : {0, 2049, 2497, 2498, 2499, 2561, 2562, 2563, 2625}) m.enabledChannels.insert(id);
    // Code 3 is 16000 >> 3 = 2000 Hz, the rate `x_realtime_2000Hz` is measured against.
    m.streamRateCode = 3;
    m.chunkSize = 25;
    cv::BuildStreamLayout(&m);
    m.lastValues.assign(n, 0);
    // Rows are counted as chunks are handed over, so samples still waiting in an unfinished chunk
    // are not in the total.
    m.chunkSlot.replace([](const void* const*, uint16_t r, void* ud) { static_cast<DecodeSetup*>(ud)->rows += r; },
                        this);
  }
  ~DecodeSetup() { m.freeChunkColumns(); }
};

void runDecode(benchmark::State& state, uint8_t model, unsigned n, bool gyro, bool accel, unsigned perPacket) {
  DecodeSetup s(model, 1);
  auto packets = makePackets(n, n, gyro, accel, perPacket, 4096);
  size_t i = 0;
  for (auto _ : state) {
    // Replaying from the first packet makes the counters jump back, so the expected sample number
    // goes back to 0 with them.
    if (i == packets.size()) {
      i = 0;
      s.m.nextSample = 0;
    }
    cv::HandleStreamPacket(&s.m, packets[i++]);
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(s.rows.load()), benchmark::Counter::kIsRate);
  // Rows divided by 2000 give seconds of signal; per second of run time, 200000 rows come out as
  // 100.
  state.counters["x_realtime_2000Hz"] =
      benchmark::Counter(static_cast<double>(s.rows.load()) / 2000.0, benchmark::Counter::kIsRate);
}

// 32 electrodes with contact bits, accelerometer (and the gyroscope columns asked for) at the
// largest packets a 247-byte MTU carries: 3 samples per packet.
void BM_Decode32ChannelsWithMotion(benchmark::State& state) { runDecode(state, 2, 32, false, true, 3); }
BENCHMARK(BM_Decode32ChannelsWithMotion);

// The 2000 Hz model: 8 electrodes, gyroscope and accelerometer, 16 samples per packet.
void BM_Decode8ChannelsGyroAccel2000Hz(benchmark::State& state) { runDecode(state, 6, 8, true, true, 16); }
BENCHMARK(BM_Decode8ChannelsGyroAccel2000Hz);

// From a notification leaving the radio to the chunk callback: central queue, transport
// delivery on the notification queue, decoding of a 16-sample packet, one full chunk.
struct Latency {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex` together with `at`; it also tells a real delivery from a spurious wake-up.
  bool delivered = false;
  std::chrono::steady_clock::time_point at;
};

void BM_PacketToChunkLatency(benchmark::State& state) {
  cv_sim_reset();
  cv_sim_set_time_scale(0.01);
  cv_core_init();
  cv_config c;
  cv_core_get_config(&c);
  c.enable_logs = 0;
  // Equal to the samples in one packet, so each notification fills exactly one chunk.
  c.chunk_size = 16;
  cv_core_set_config(&c);
  int dev = cv_sim_add_device("CV ZUNA 8", 6);
  cv_eeg_manager* m = cv_eeg_manager_new();
  if (cv_eeg_manager_connect(m, "CV ZUNA 8", nullptr, nullptr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  // Static because the chunk callback captures nothing and gets a null user pointer.
  static Latency lat;
  cv_eeg_manager_set_callback_chunk(
      m,
      [](const void* const*, uint16_t, void*) {
        std::lock_guard<std::mutex> lock(lat.mutex);
        lat.at = std::chrono::steady_clock::now();
        lat.delivered = true;
        lat.cv.notify_one();
      },
      nullptr);
  cv_sim_device_set_fault(dev, CV_SIM_FAULT_DROP_PACKETS, 1);  // the device's own packets stay in the air
  cv_eeg_manager_start_stream(m, nullptr, nullptr);
  // More packets than the 5000 iterations, so the sample counters never jump back during a run.
  auto packets = makePackets(8, 8, true, true, 16, 8192);
  size_t i = 0;
  std::vector<double> us;
  for (auto _ : state) {
    {
      // Cleared before the packet is sent; clearing it afterwards could erase a delivery that had
      // already happened.
      std::lock_guard<std::mutex> lock(lat.mutex);
      lat.delivered = false;
    }
    auto t0 = std::chrono::steady_clock::now();
    cv::sim::Radio::instance().notify(dev, cv::BLE_CHARACTERISTIC_EEG_STREAM_PACKET, packets[i++ % packets.size()]);
    std::unique_lock<std::mutex> lock(lat.mutex);
    lat.cv.wait(lock, [] { return lat.delivered; });
    // `at` is taken inside the callback, so the time this thread needs to wake up is not counted.
    us.push_back(std::chrono::duration<double, std::micro>(lat.at - t0).count());
  }
  // The manager has to be freed before the close, which is refused while managers are alive.
  cv_eeg_manager_stop_stream(m, nullptr, nullptr);
  cv_eeg_manager_free(m);
  cv_core_close();
  cv_sim_reset();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With 5000 sorted values these are elements 2500 and 4950.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
// Wall time is used because this thread mostly sleeps while the notification queue does the work.
BENCHMARK(BM_PacketToChunkLatency)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
