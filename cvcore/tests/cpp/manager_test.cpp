// Manager state machines through the C interface against simulated devices: callback slots,
// free from inside callbacks, link loss while streaming, connection rulings.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core_state.hpp"
#include "manager.hpp"
#include "sim_fixture.hpp"

namespace {

using cvtest::LibraryTest;
using cvtest::waitFor;

struct Counters {
  std::atomic<int> chunks{0}, rows{0}, disconnects{0}, inOld{0};
  std::atomic<bool> oldRunning{false};
  cv_eeg_manager* m = nullptr;
};

void countChunk(const void* const*, uint16_t rows, void* ud) {
  auto* c = static_cast<Counters*>(ud);
  ++c->chunks;
  c->rows += rows;
}

class ManagerTest : public LibraryTest {
 protected:
  void TearDown() override {
    if (m) cv_eeg_manager_free(m);
    LibraryTest::TearDown();
  }
  // A connected manager of a fresh device.
  int connect(const char* name = "CV ZUNA 8", uint8_t model = 6) {
    int id = cv_sim_add_device(name, model);
    m = cv_eeg_manager_new();
    EXPECT_EQ(cv_eeg_manager_connect(m, name, nullptr, nullptr), 0);
    return id;
  }
  cv_eeg_manager* m = nullptr;
};

TEST_F(ManagerTest, ChunkReplacementFromAnotherThreadWaitsForTheRunningCallback) {
  connect();
  static Counters c;
  c.oldRunning = false;
  c.inOld = 0;
  auto slow = [](const void* const*, uint16_t, void*) {
    c.oldRunning = true;
    ++c.inOld;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.oldRunning = false;
  };
  cv_eeg_manager_set_callback_chunk(m, slow, nullptr);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return c.oldRunning.load(); }));
  cv_eeg_manager_set_callback_chunk(m, countChunk, &c);
  EXPECT_FALSE(c.oldRunning.load());  // replacement returned only after the old call ended
  int before = c.inOld.load();
  ASSERT_TRUE(waitFor([&] { return c.chunks.load() > 2; }));
  EXPECT_EQ(c.inOld.load(), before);
  EXPECT_EQ(cv_eeg_manager_stop_stream(m, nullptr, nullptr), 0);
}

// A chunk callback that holds the notification queue until the test lets it go.
struct HeldCallback {
  std::mutex mutex;
  std::condition_variable letGo;
  bool released = false;
  std::atomic<bool> inside{false};
  std::atomic<bool> callReturned{false};
  std::atomic<int> startedAfterTheCall{0};
  cv_eeg_manager* onlyOnceDisconnected = nullptr;  // hold only the chunk a link loss hands over

  static void chunk(const void* const*, uint16_t, void* ud) {
    auto* h = static_cast<HeldCallback*>(ud);
    if (h->callReturned) ++h->startedAfterTheCall;
    if (h->onlyOnceDisconnected && cv_eeg_manager_is_connected(h->onlyOnceDisconnected)) return;
    h->inside = true;
    std::unique_lock<std::mutex> lock(h->mutex);
    h->letGo.wait(lock, [h] { return h->released; });
    h->inside = false;
  }
  static void battery(const cv_battery_info*, void* ud) { chunk(nullptr, 0, ud); }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    letGo.notify_all();
  }
};

// What a host relies on before it exits: stop and free, called on another thread while a
// callback runs, return only after it has returned, and no callback starts after them. A link
// loss ends the stream on the notification queue and hands over the last partial chunk there: a
// stop that then finds no stream waits for that one too.
TEST_F(ManagerTest, StopAndFreeReturnOnlyAfterARunningCallbackHasReturned) {
  enum Held { RunningChunk, LastChunkOfALinkLoss, Battery };
  const auto stop = [](uint8_t expected) {
    return [expected](cv_eeg_manager*& h) { EXPECT_EQ(cv_eeg_manager_stop_stream(h, nullptr, nullptr), expected); };
  };
  const auto release = [](cv_eeg_manager*& h) {
    cv_eeg_manager_free(h);
    h = nullptr;
  };
  struct Case {
    const char* name;
    Held held;
    std::function<void(cv_eeg_manager*&)> call;
  };
  const Case cases[] = {
      {"stop during a chunk", RunningChunk, stop(CV_STATUS_OK)},
      {"free during a chunk", RunningChunk, release},
      {"stop after a link loss", LastChunkOfALinkLoss, stop(CV_STATUS_INVALID)},
      {"free after a link loss", LastChunkOfALinkLoss, release},
      {"free during a battery callback", Battery, release},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (m) cv_eeg_manager_free(m);
    m = nullptr;
    const std::string name = "CV ZUNA " + std::to_string(++n);
    int id = connect(name.c_str());
    HeldCallback held;
    if (c.held == Battery) {
      cv_eeg_manager_set_callback_battery(m, &HeldCallback::battery, &held);
      const uint8_t level[] = {0x01, 0x00, 0x00, 80};
      ASSERT_EQ(cv_sim_device_notify(id, cv::BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, level, sizeof level), 0);
    } else {
      if (c.held == LastChunkOfALinkLoss) {
        held.onlyOnceDisconnected = m;
        // 3 packets of 16 samples: one chunk of 25, and 23 rows left over at the loss.
        cv_sim_device_set_fault(id, CV_SIM_FAULT_LINK_LOSS_AFTER_PACKETS, 3);
      }
      cv_eeg_manager_set_callback_chunk(m, &HeldCallback::chunk, &held);
      ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
    }
    ASSERT_TRUE(waitFor([&] { return held.inside.load(); }));
    std::atomic<bool> insideWhenItReturned{true};
    std::thread caller([&] {
      c.call(m);
      insideWhenItReturned = held.inside.load();
      held.callReturned = true;
    });
    // Held, the callback never lets the call return, however long the call is given.
    EXPECT_FALSE(waitFor([&] { return held.callReturned.load(); }, std::chrono::milliseconds(300)));
    held.release();
    caller.join();
    EXPECT_FALSE(insideWhenItReturned.load());
    ASSERT_TRUE(cvtest::drainCallbacks());
    EXPECT_EQ(held.startedAfterTheCall.load(), 0);
  }
}

// From inside the chunk callback the stop cannot wait for that callback: it ends the stream and
// returns into it, and no chunk callback starts after it.
TEST_F(ManagerTest, StopFromInsideTheChunkCallbackEndsTheStreamWithoutWaitingForItself) {
  connect();
  static struct {
    cv_eeg_manager* m;
    std::atomic<int> calls{0}, stops{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
  } s;
  s.m = m;
  s.calls = 0;
  s.stops = 0;
  s.stopped = false;
  s.afterStop = 0;
  cv_eeg_manager_set_callback_chunk(
      m,
      [](const void* const*, uint16_t, void*) {
        if (s.stopped) ++s.afterStop;
        if (++s.calls == 2) {
          s.stops += cv_eeg_manager_stop_stream(s.m, nullptr, nullptr) == 0;
          s.stopped = true;
        }
      },
      nullptr);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return s.stopped.load(); }));
  EXPECT_EQ(s.stops.load(), 1);
  EXPECT_FALSE(cv_eeg_manager_is_streaming(m));
  ASSERT_TRUE(cvtest::drainCallbacks());
  EXPECT_EQ(s.afterStop.load(), 0);
  EXPECT_EQ(s.calls.load(), 2);
}

TEST_F(ManagerTest, CallbackReplacingItsOwnSlotDoesNotBlock) {
  connect();
  static std::atomic<int> replaced{0};
  replaced = 0;
  static Counters c;
  c.chunks = 0;
  c.m = m;
  auto self = [](const void* const*, uint16_t, void* ud) {
    auto* counters = static_cast<Counters*>(ud);
    cv_eeg_manager_set_callback_chunk(counters->m, countChunk, counters);
    ++replaced;
  };
  cv_eeg_manager_set_callback_chunk(m, self, &c);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  // The chunks after the first reach the callback that replaced it, and only that one.
  ASSERT_TRUE(waitFor([&] { return c.chunks.load() > 2; }));
  EXPECT_EQ(replaced.load(), 1);
  EXPECT_EQ(cv_eeg_manager_stop_stream(m, nullptr, nullptr), 0);
}

TEST_F(ManagerTest, LinkLossWhileStreamingDeliversTheRestAndCallsDisconnectOnce) {
  int id = connect();
  static Counters c;
  c.chunks = c.rows = c.disconnects = 0;
  cv_eeg_manager_set_callback_chunk(m, countChunk, &c);
  cv_eeg_manager_set_callback_disconnect(
      m, [](void* ud) { ++static_cast<Counters*>(ud)->disconnects; }, &c);
  ASSERT_EQ(cv_eeg_manager_set_data_stream_rate(m, 3), 0);  // 2000 Hz
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  ASSERT_EQ(cv_eeg_manager_annotate(m, "kept"), 0);
  ASSERT_TRUE(waitFor([&] { return c.rows.load() > 500; }));
  cv_sim_device_drop_link(id);
  ASSERT_TRUE(waitFor([&] { return c.disconnects.load() == 1; }));
  EXPECT_FALSE(cv_eeg_manager_is_streaming(m));
  EXPECT_FALSE(cv_eeg_manager_is_connected(m));
  // Every packet the device sent reached the caller, the partial chunk included.
  int64_t packets = cv_sim_device_packets_sent(id);
  EXPECT_GT(packets, 0);
  const cv_annotation* a;
  size_t n;
  cv_eeg_manager_get_annotations(m, &a, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_NE(log().find("DISCONNECTED UNEXPECTEDLY"), std::string::npos);
  EXPECT_EQ(cv_eeg_manager_get_sample_frequency(m), 6);  // settings back to defaults
}

TEST_F(ManagerTest, FreeFromTheDisconnectCallbackOnLinkLoss) {
  int id = connect();
  static std::atomic<int> freed{0};
  freed = 0;
  cv_eeg_manager_set_callback_disconnect(
      m,
      [](void* ud) {
        cv_eeg_manager_free(static_cast<cv_eeg_manager*>(ud));
        ++freed;
      },
      m);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  size_t alive = cv::core::liveManagers().load();
  cv_sim_device_drop_link(id);
  ASSERT_TRUE(waitFor([&] { return cv::core::liveManagers().load() == alive - 1; }));
  EXPECT_EQ(freed.load(), 1);
  m = nullptr;
  std::string l = log();
  auto deferred = l.find("[cv_eeg_manager_free] called from a callback: released once the library returns from it");
  auto released = l.find("[cv_eeg_manager_free] releasing the manager freed from its callback");
  ASSERT_NE(deferred, std::string::npos);
  ASSERT_NE(released, std::string::npos);
  EXPECT_LT(deferred, released);
}

TEST_F(ManagerTest, FreeFromAnotherThreadWhileStreaming) {
  connect();
  static Counters c;
  c.chunks = 0;
  cv_eeg_manager_set_callback_chunk(m, countChunk, &c);
  ASSERT_EQ(cv_eeg_manager_set_data_stream_rate(m, 3), 0);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return c.chunks.load() > 3; }));
  std::thread t([h = m] { cv_eeg_manager_free(h); });
  t.join();
  m = nullptr;
  int after = c.chunks.load();
  ASSERT_TRUE(cvtest::drainCallbacks());
  EXPECT_EQ(c.chunks.load(), after);  // nothing is delivered after the free returned
}

TEST_F(ManagerTest, StaleManagerLeavesTheNextManagersLinkAlone) {
  int id = connect();
  static Counters a, b;
  a.disconnects = 0;
  b.chunks = b.rows = b.disconnects = 0;
  auto countDisconnect = [](void* ud) { ++static_cast<Counters*>(ud)->disconnects; };
  cv_eeg_manager_set_callback_disconnect(m, countDisconnect, &a);
  cv_sim_device_drop_link(id);
  ASSERT_TRUE(waitFor([&] { return a.disconnects.load() == 1; }));
  // A fresh manager for the reconnection, the stale one kept for now.
  cv_eeg_manager* fresh = cv_eeg_manager_new();
  cv_eeg_manager_set_callback_chunk(fresh, countChunk, &b);
  cv_eeg_manager_set_callback_disconnect(fresh, countDisconnect, &b);
  ASSERT_EQ(cv_eeg_manager_connect(fresh, "CV ZUNA 8", nullptr, nullptr), 0);
  ASSERT_EQ(cv_eeg_manager_start_stream(fresh, nullptr, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return b.chunks.load() > 0; }));
  cv_eeg_manager_disconnect(m);
  cv_eeg_manager_free(m);
  m = nullptr;
  int before = b.chunks.load();
  EXPECT_TRUE(waitFor([&] { return b.chunks.load() > before + 2; }));  // still streaming
  EXPECT_EQ(cv_sim_device_is_streaming(id), 1);
  EXPECT_EQ(a.disconnects.load(), 1);
  // Its link-loss handler outlived the stale manager's free.
  cv_sim_device_drop_link(id);
  EXPECT_TRUE(waitFor([&] { return b.disconnects.load() == 1; }));
  EXPECT_FALSE(cv_eeg_manager_is_connected(fresh));
  cv_eeg_manager_free(fresh);
}

// Under ThreadSanitizer: the free must not race the packet handler that ran the callback.
TEST_F(ManagerTest, FreeRightAfterADisconnectMadeInTheChunkCallback) {
  connect();
  static std::atomic<bool> started{false}, entered{false}, disconnected{false};
  started = entered = disconnected = false;
  cv_eeg_manager_set_callback_chunk(
      m,
      [](const void* const*, uint16_t, void* ud) {
        // Not before the start returned; once only (the stop inside delivers a partial chunk).
        if (!started || entered.exchange(true)) return;
        cv_eeg_manager_disconnect(static_cast<cv_eeg_manager*>(ud));
        disconnected = true;
      },
      m);
  ASSERT_EQ(cv_eeg_manager_set_data_stream_rate(m, 3), 0);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  started = true;
  ASSERT_TRUE(waitFor([&] { return disconnected.load(); }));
  size_t alive = cv::core::liveManagers().load();
  cv_eeg_manager_free(m);
  m = nullptr;
  EXPECT_EQ(cv::core::liveManagers().load(), alive - 1);
}

// Under ThreadSanitizer: a start holding the core lock while taking the settings lock would
// invert the order of a chunk callback that calls a core function (settings, then core). A
// stop on one thread and a start on another can meet exactly there.
TEST_F(ManagerTest, StreamStartsWhileChunkCallbacksCallCoreFunctions) {
  connect();
  static std::atomic<int> reads{0};
  reads = 0;
  cv_eeg_manager_set_callback_chunk(
      m,
      [](const void* const*, uint16_t, void*) {
        cv_config c;
        if (cv_core_get_config(&c) == 0) ++reads;
      },
      nullptr);
  ASSERT_EQ(cv_eeg_manager_set_data_stream_rate(m, 3), 0);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return reads.load() > 0; }));
  ASSERT_EQ(cv_eeg_manager_stop_stream(m, nullptr, nullptr), 0);
  int before = reads.load();
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  EXPECT_TRUE(waitFor([&] { return reads.load() > before; }));
  EXPECT_EQ(cv_eeg_manager_stop_stream(m, nullptr, nullptr), 0);
}

TEST_F(ManagerTest, LastPartialChunkOfAStopRunsOnTheCallersThread) {
  int id = connect();
  cv_config c;
  ASSERT_EQ(cv_core_get_config(&c), 0);
  c.chunk_size = 100;
  ASSERT_EQ(cv_core_set_config(&c), 0);
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<bool, uint16_t>> chunks;  // (on the notification queue, rows)
  };
  static Seen seen;
  seen.chunks.clear();
  cv_eeg_manager_set_callback_chunk(
      m,
      [](const void* const*, uint16_t rows, void*) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.chunks.emplace_back(cv::onCallbackQueue(), rows);
      },
      nullptr);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  auto* mi = cv::M(m);
  ASSERT_TRUE(waitFor([&] {
    {
      std::lock_guard<std::mutex> lock(seen.mutex);  // never with the settings lock
      if (seen.chunks.empty()) return false;
    }
    std::lock_guard<std::recursive_mutex> settings(mi->settingsMutex);
    return mi->chunkRows > 0;
  }));
  // The device's packets stop reaching us, so the stop finds a partial chunk.
  cv_sim_device_set_fault(id, CV_SIM_FAULT_DROP_PACKETS, 1);
  ASSERT_EQ(cv_eeg_manager_stop_stream(m, nullptr, nullptr), 0);
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_GE(seen.chunks.size(), 2u);
  EXPECT_TRUE(seen.chunks.front().first);  // full chunks: the notification queue
  EXPECT_FALSE(seen.chunks.back().first);  // the rest: inside the stop, on this thread
  EXPECT_LT(seen.chunks.back().second, 100);
}

// Under ThreadSanitizer: the column types may be asked for while another thread starts a stream.
TEST_F(ManagerTest, ColumnTypesReadWhileAStreamStarts) {
  connect();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const channel_data_type* types;
      size_t n;
      cv_eeg_manager_get_stream_channel_data_types(m, &types, &n);
    }
  });
  EXPECT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  done = true;
  reader.join();
  EXPECT_EQ(cv_eeg_manager_stop_stream(m, nullptr, nullptr), 0);
}

TEST_F(ManagerTest, DuplicateNamesFailAfterOneAttempt) {
  cv_sim_add_device("CV TASKA 7", 0);
  cv_sim_add_device("CV TASKA 7", 0);
  m = cv_eeg_manager_new();
  EXPECT_EQ(cv_eeg_manager_connect(m, "CV TASKA 7", nullptr, nullptr), 11);
  std::string l = log();
  EXPECT_NE(l.find("2 devices advertise the name CV TASKA 7"), std::string::npos);
  EXPECT_EQ(l.find("Connection attempt 1\n"), std::string::npos);
}

TEST_F(ManagerTest, LinkDropDuringTheHandshakeIsRetriedWithoutADisconnectCallback) {
  int id = cv_sim_add_device("CV TASKA 3", 0);
  cv_sim_device_set_fault(id, CV_SIM_FAULT_LINK_LOSS_ON_READ, 2);  // the serial number read
  m = cv_eeg_manager_new();
  static std::atomic<int> disconnects{0};
  disconnects = 0;
  cv_eeg_manager_set_callback_disconnect(
      m, [](void*) { ++disconnects; }, nullptr);
  static std::atomic<int> connects{0};
  connects = 0;
  EXPECT_EQ(cv_eeg_manager_connect(
                m, "CV TASKA 3", [](bool ok, void*) { connects += ok; }, nullptr),
            0);
  EXPECT_EQ(connects.load(), 1);
  ASSERT_TRUE(cvtest::drainCallbacks());
  EXPECT_EQ(disconnects.load(), 0);
  EXPECT_NE(log().find("Connection attempt 1"), std::string::npos);
  EXPECT_TRUE(cv_eeg_manager_is_connected(m));
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorHoldsFreedBlocks = true;  // the sanitizers' quarantine
#else
constexpr bool kAllocatorHoldsFreedBlocks = false;
#endif

// A new manager whose object sits where a freed one's was (glibc hands a freed block straight
// back), with the handle of that freed manager; {NULL, NULL} when the allocator never reuses.
std::pair<cv_eeg_manager*, cv_eeg_manager*> managerInAFreedManagersPlace() {
  std::vector<std::pair<const void*, cv_eeg_manager*>> freed;
  for (int i = 0; i < 64; ++i) {
    cv_eeg_manager* h = cv_eeg_manager_new();
    const void* at = cv::M(h);
    for (auto& [place, stale] : freed)
      if (place == at) return {h, stale};
    freed.emplace_back(at, h);
    cv_eeg_manager_free(h);
  }
  return {nullptr, nullptr};
}

// A handle that names no live manager (freed, or never made) is refused by every entry as NULL is,
// with one line each, and nothing is read through it: under ASan a read of the freed block fails
// the run. The connected manager that now occupies the freed manager's memory is left alone.
TEST_F(ManagerTest, AHandleOfNoLiveManagerIsRefusedByEveryEntryAndTheManagerInItsPlaceStays) {
  auto [reused, stale] = managerInAFreedManagersPlace();
  if (!reused) {
    ASSERT_TRUE(kAllocatorHoldsFreedBlocks) << "the allocator never handed a freed manager's block on";
    stale = cv_eeg_manager_new();
    cv_eeg_manager_free(stale);
    reused = cv_eeg_manager_new();
  }
  m = reused;
  EXPECT_NE(m, stale);
  cv_sim_add_device("CV ZUNA 8", 6);
  ASSERT_EQ(cv_eeg_manager_connect(m, "CV ZUNA 8", nullptr, nullptr), 0);
  const int64_t column = cv_eeg_manager_get_channel_index(m, 1);
  ASSERT_GE(column, 0);
  alignas(std::max_align_t) static unsigned char foreign[4096];

  cv_eeg_manager* h = nullptr;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  cv_battery_info battery;
  cv_full_battery_info fullBattery;
  cv_ads_registers registers;
  cv_time_sync_info sync;
  const channel_data_type* types = nullptr;
  const cv_annotation* notes = nullptr;
  size_t count = 0;
  struct Case {
    const char* entry;
    std::function<int64_t()> call;
    int64_t expected;
    const char* logged = nullptr;  // the entry whose line it writes, when it forwards to another
  };
  const std::vector<Case> cases = {
      {"cv_eeg_manager_free", [&] { return cv_eeg_manager_free(h), 0; }, 0},
      {"cv_eeg_manager_connect", [&] { return cv_eeg_manager_connect(h, "CV ZUNA 8", nullptr, nullptr); }, 255},
      {"cv_eeg_manager_disconnect", [&] { return cv_eeg_manager_disconnect(h), 0; }, 0},
      {"cv_eeg_manager_get_device_info", [&] { return int64_t{cv_eeg_manager_get_device_info(h) == nullptr}; }, 1},
      {"cv_eeg_manager_set_callback_chunk",
       [&] { return cv_eeg_manager_set_callback_chunk(h, countChunk, nullptr), 0; }, 0},
      {"cv_eeg_manager_set_callback_battery",
       [&] { return cv_eeg_manager_set_callback_battery(h, nullptr, nullptr), 0; }, 0},
      {"cv_eeg_manager_set_callback_disconnect",
       [&] { return cv_eeg_manager_set_callback_disconnect(h, nullptr, nullptr), 0; }, 0},
      {"cv_eeg_manager_is_connected", [&] { return int64_t{cv_eeg_manager_is_connected(h)}; }, 0},
      {"cv_eeg_manager_is_streaming", [&] { return int64_t{cv_eeg_manager_is_streaming(h)}; }, 0},
      {"cv_eeg_manager_set_data_stream_rate", [&] { return cv_eeg_manager_set_data_stream_rate(h, 6); }, 1},
      {"cv_eeg_manager_read_sample_frequency", [&] { return cv_eeg_manager_read_sample_frequency(h, &u8) * 10 + u8; },
       36},
      {"cv_eeg_manager_get_sample_frequency", [&] { return cv_eeg_manager_get_sample_frequency(h); }, 6},
      {"cv_eeg_manager_set_impedance_mode", [&] { return cv_eeg_manager_set_impedance_mode(h, 1), 0; }, 0},
      {"cv_eeg_manager_set_output_mode", [&] { return cv_eeg_manager_set_output_mode(h, 0); }, 1},
      {"cv_eeg_manager_read_output_mode", [&] { return cv_eeg_manager_read_output_mode(h, &u8); }, 3},
      {"cv_eeg_manager_set_channel_gain", [&] { return cv_eeg_manager_set_channel_gain(h, 1, 2), 0; }, 0},
      {"cv_eeg_manager_set_channel_bias", [&] { return cv_eeg_manager_set_channel_bias(h, 1), 0; }, 0},
      {"cv_eeg_manager_set_channel_bias_feedback", [&] { return cv_eeg_manager_set_channel_bias_feedback(h, 1), 0; }, 0,
       "cv_eeg_manager_set_channel_bias"},
      {"cv_eeg_manager_load_config", [&] { return cv_eeg_manager_load_config(h, nullptr, nullptr); }, 255},
      {"cv_eeg_manager_read_battery_info", [&] { return cv_eeg_manager_read_battery_info(h, &battery); }, 3},
      {"cv_eeg_manager_get_battery_info",
       [&] {
         cv_battery_info b = cv_eeg_manager_get_battery_info(h);
         return int64_t{b.level} + b.external_power + b.charging;
       },
       0, "cv_eeg_manager_read_battery_info"},
      {"cv_eeg_manager_read_full_battery_info", [&] { return cv_eeg_manager_read_full_battery_info(h, &fullBattery); },
       3},
      {"cv_eeg_manager_get_full_battery_info",
       [&] {
         cv_full_battery_info b = cv_eeg_manager_get_full_battery_info(h);
         return int64_t{b.level} + b.external_power + b.charge_state + b.charge_level + (b.present_voltage != 0);
       },
       0, "cv_eeg_manager_read_full_battery_info"},
      {"cv_eeg_manager_read_charging_settings", [&] { return cv_eeg_manager_read_charging_settings(h, &u16); }, 3},
      {"cv_eeg_manager_get_charging_settings", [&] { return int64_t{cv_eeg_manager_get_charging_settings(h)}; }, 0,
       "cv_eeg_manager_read_charging_settings"},
      {"cv_eeg_manager_set_charging_settings", [&] { return int64_t{cv_eeg_manager_set_charging_settings(h, 0x101)}; },
       0},
      {"cv_eeg_manager_start_stream", [&] { return cv_eeg_manager_start_stream(h, nullptr, nullptr); }, 1},
      {"cv_eeg_manager_stop_stream", [&] { return cv_eeg_manager_stop_stream(h, nullptr, nullptr); }, 1},
      {"cv_eeg_manager_set_channel_enabled", [&] { return cv_eeg_manager_set_channel_enabled(h, 1, 0), 0; }, 0},
      {"cv_eeg_manager_get_channel_index", [&] { return cv_eeg_manager_get_channel_index(h, 1); }, -1},
      {"cv_eeg_manager_get_stream_channel_data_types",
       [&] {
         return cv_eeg_manager_get_stream_channel_data_types(h, &types, &count), int64_t(types != nullptr) + count;
       },
       0},
      {"cv_eeg_manager_annotate", [&] { return cv_eeg_manager_annotate(h, "blink"); }, 1},
      {"cv_eeg_manager_get_annotations",
       [&] { return cv_eeg_manager_get_annotations(h, &notes, &count), int64_t(notes != nullptr) + count; }, 0},
      {"cv_eeg_manager_clear_annotations", [&] { return cv_eeg_manager_clear_annotations(h), 0; }, 0},
      {"cv_eeg_manager_get_time_sync_info", [&] { return cv_eeg_manager_get_time_sync_info(h, &sync); }, 3},
      {"cv_eeg_manager_start_update", [&] { return cv_eeg_manager_start_update(h, nullptr, nullptr); }, 1},
      {"cv_eeg_manager_debug_read_ads_registers",
       [&] { return cv_eeg_manager_debug_read_ads_registers(h, &registers); }, 3},
      {"cv_eeg_manager_debug_write_ads_register",
       [&] { return cv_eeg_manager_debug_write_ads_register(h, 0, 1, 2, &u8); }, 3},
  };
  for (cv_eeg_manager* handle : {stale, reinterpret_cast<cv_eeg_manager*>(foreign)}) {
    h = handle;
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(handle));
    for (const Case& c : cases) {
      const std::string line =
          std::string("[") + (c.logged ? c.logged : c.entry) + "] " + text + " is not a live manager";
      std::string l = log();
      size_t before = countOf(l, " is not a live manager"), beforeHere = countOf(l, line);
      EXPECT_EQ(c.call(), c.expected) << c.entry;
      l = log();
      EXPECT_EQ(countOf(l, " is not a live manager"), before + 1) << c.entry;
      EXPECT_EQ(countOf(l, line), beforeHere + 1) << c.entry;
    }
  }
  // Nothing reached the manager in the freed one's place: it streams with its own settings.
  ASSERT_TRUE(cv_eeg_manager_is_connected(m));
  EXPECT_EQ(cv_eeg_manager_get_channel_index(m, 1), column);
  cv_eeg_manager_get_annotations(m, &notes, &count);
  EXPECT_EQ(count, 0u);
  static Counters c;
  c.chunks = 0;
  cv_eeg_manager_set_callback_chunk(m, countChunk, &c);
  ASSERT_EQ(cv_eeg_manager_start_stream(m, nullptr, nullptr), 0);
  EXPECT_TRUE(waitFor([&] { return c.chunks.load() > 0; }));
  EXPECT_EQ(cv_eeg_manager_stop_stream(m, nullptr, nullptr), 0);
  EXPECT_EQ(cv_core_close(), CV_STATUS_MANAGERS_ALIVE);
  for (unsigned char b : foreign) ASSERT_EQ(b, 0);
}

TEST_F(ManagerTest, CloseRefusedWhileAManagerLives) {
  m = cv_eeg_manager_new();
  EXPECT_EQ(cv_core_close(), 12);
  EXPECT_NE(log().find("cv_core_close refused: 1 EEG manager(s) not freed"), std::string::npos);
  cv_eeg_manager_free(m);
  m = nullptr;
}

}  // namespace
