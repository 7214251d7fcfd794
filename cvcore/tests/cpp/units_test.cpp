// Small pure pieces: model table, string parsing, rate rules, battery decoding, annotations.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "manager.hpp"
#include "platform/bluetooth.hpp"
#include "platform/dispatch.hpp"

namespace {

// The strings read from left to right, so the character at index c belongs to rate code c:
// "00011110" for model 6 allows codes 3 to 6.
TEST(ModelTable, RateCodesPerModel) {
  // Supported rate codes 0..7 for each model id, as a bit string.
  const char* expected[8] = {"00000110", "00000110", "00000110", "00000110",
                             "00000110", "00000110", "00011110", "00001110"};
  for (uint8_t id = 0; id < 8; ++id) {
    std::string got;
    for (uint8_t c = 0; c < 8; ++c) got += cv::featuresForModel(id)->isStreaminRateSupported(c) ? '1' : '0';
    EXPECT_EQ(got, expected[id]) << "model " << int(id);
  }
  // Ids past the table give null instead of a default model, so a caller must check before using
  // the result.
  EXPECT_EQ(cv::featuresForModel(8), nullptr);
  EXPECT_EQ(cv::featuresForModel(255), nullptr);
  EXPECT_EQ(cv::featuresForModel(6)->accelCountsPerG(), 16384.0f);
  EXPECT_EQ(cv::featuresForModel(2)->accelCountsPerG(), 256.0f);
}

TEST(DeviceInformation, ModelNumberParsing) {
  // 255 stands for no valid model. Leading spaces, zeros and a plus sign are accepted, but
  // anything after the digits is not, and neither is a number outside 0 to 7 or one too long for
  // an integer.
  struct Row {
    const char* text;
    uint8_t model;
  } rows[] = {{"7", 7},    {"  7", 7},  {"0", 0},    {"007", 7}, {"8", 255},
              {"-1", 255}, {"3a", 255}, {"7 ", 255}, {"", 255},  {"99999999999999999999", 255},
              {"+3", 3}};
  for (auto& r : rows) EXPECT_EQ(cv::ParseDeviceModel(r.text), r.model) << '"' << r.text << '"';
}

TEST(DeviceInformation, VersionParsing) {
  // Three parts of at most 255 are required. Text after the patch number, such as "-rc1", is
  // ignored, while leading spaces or signs make the parse fail.
  struct Row {
    const char* text;
    bool ok;
    cv_version v;
  } rows[] = {{"3.8.0-rc1", true, {3, 8, 0}},
              {"3.8.2", true, {3, 8, 2}},
              {"003.008.255", true, {3, 8, 255}},
              {"3.8", false, {}},
              {"3..0", false, {}},
              {"256.0.0", false, {}},
              {"-3.8.0", false, {}},
              {" 3.8.0", false, {}},
              {"3.8.", false, {}}};
  for (auto& r : rows) {
    // Starting from 9.9.9 shows that a failed parse sets the output to 0.0.0 instead of leaving it
    // alone.
    cv_version v{9, 9, 9};
    EXPECT_EQ(cv::versionFromString(r.text, v), r.ok) << r.text;
    EXPECT_EQ(std::make_tuple(v.major, v.minor, v.patch), std::make_tuple(r.v.major, r.v.minor, r.v.patch)) << r.text;
  }
}

TEST(StreamSettings, EffectiveRateCode) {
  // Impedance setting 1 raises code 5 to 6. Setting 2 raises code 3 to 6 but keeps 4 and 5, and
  // settings 0 and 3 leave code 3 unchanged.
  struct Row {
    uint8_t rate, impedance, effective;
  } rows[] = {{5, 1, 6}, {6, 1, 6}, {4, 2, 4}, {3, 2, 6}, {3, 3, 3}, {3, 0, 3}, {5, 2, 5}};
  for (auto& r : rows) EXPECT_EQ(cv::effectiveRateCode(r.rate, r.impedance), r.effective);
}

TEST(Battery, LevelStatusDecoding) {
  // Bytes 1 and 2 hold the power state and byte 3 the level. 0x23 has bits 1 and 5 set and reads
  // as external power and charging; 0xC1 has neither. Short input is decoded as far as it goes, so
  // three bytes still give the power state with level 0. The strings need explicit lengths because
  // a zero byte would otherwise end them.
  struct Row {
    std::string bytes;
    uint8_t level, external, charging;
  } rows[] = {{std::string("\x02\x23\x00\x55", 4), 85, 1, 1},
              {std::string("\x02\xC1\x01\x14", 4), 20, 0, 0},
              {std::string("\x02\x23\x00", 3), 0, 1, 1},
              {std::string("\x02", 1), 0, 0, 0},
              {std::string(), 0, 0, 0}};
  for (auto& r : rows) {
    cv_battery_info i = cv::DecodeBatteryLevelStatus(r.bytes);
    EXPECT_EQ(std::make_tuple(i.level, i.external_power, i.charging), std::make_tuple(r.level, r.external, r.charging));
  }
}

TEST(Uuid, CanonicalForm) {
  EXPECT_EQ(cv::platform::canonicalUuid("0000180a-0000-1000-8000-00805f9b34fb"),
            "0000180A-0000-1000-8000-00805F9B34FB");
  // Only letter case is normalised. Missing hyphens or a non-hex digit give an empty string, not a
  // repaired UUID.
  EXPECT_EQ(cv::platform::canonicalUuid("0000180a00001000800000805f9b34fb"), "");
  EXPECT_EQ(cv::platform::canonicalUuid("0000180g-0000-1000-8000-00805f9b34fb"), "");
}

// Annotation placement from the packet timing alone (no clock synchronisation).
TEST(Annotations, PacketTimingWithoutClockSync) {
  cv_eeg_manager* h = cv_eeg_manager_new();
  auto* m = cv::M(h);
  const cv_annotation* a;
  size_t n;
  ASSERT_EQ(cv_eeg_manager_annotate(h, "start"), 0);  // before any stream
  // Puts the last packet 100.4 ms in the past, which is 25.1 samples at 250 Hz, so the annotation
  // should land near sample 1025.
  const auto last = std::chrono::steady_clock::now() - std::chrono::microseconds(100400);
  {
    // The stream state is written straight into the manager, under its settings lock, so no device
    // is needed.
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->streamRateCode = 6;
    m->nextSample = 1000;
    m->lastPacketTime = last;
  }
  // The sample is 1000 plus the time since the last packet at 250 Hz, rounded: bracketed by the
  // clock read before and after the call, however long the call took.
  auto samplesSince = [&] {
    return 1000 + std::lround(std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count() * 250);
  };
  // While this is set, annotate projects forward from the last packet time. Once it is cleared,
  // annotate uses nextSample as it stands, hence exactly 5000 for the last annotation.
  m->streaming = true;
  const long lo = samplesSince();
  ASSERT_EQ(cv_eeg_manager_annotate(h, "during"), 0);
  const long hi = samplesSince();
  m->streaming = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->nextSample = 5000;
    m->streamRateCode = 7;
  }
  // Code 7 is refused even with streaming off, and nothing is stored: the count below is 3, not 4.
  EXPECT_EQ(cv_eeg_manager_annotate(h, "bad rate"), 3);
  {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    m->streamRateCode = 6;
  }
  ASSERT_EQ(cv_eeg_manager_annotate(h, "after"), 0);
  cv_eeg_manager_get_annotations(h, &a, &n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(a[0].sample_number, 0u);
  EXPECT_GE(static_cast<long>(a[1].sample_number), lo);  // 1000 + 0.1004 s x 250 Hz and a little
  EXPECT_LE(static_cast<long>(a[1].sample_number), hi);
  EXPECT_EQ(a[2].sample_number, 5000u);
  EXPECT_STREQ(a[2].text, "after");
  // Without a place for the count the call must null the array pointer, not leave the earlier one
  // in it.
  cv_eeg_manager_get_annotations(h, &a, nullptr);
  EXPECT_EQ(a, nullptr);
  cv_eeg_manager_free(h);
}

}  // namespace

namespace {

TEST(SerialQueue, RunsInDueOrderAndFifoForEqualDueTimes) {
  // A task held at the front keeps the queue from running anything while the others are queued, so
  // only their due times decide the order. Task 0, queued last with no delay, is due before the
  // rest only when it was queued within the lead they were given: a slower round doubles the lead.
  for (auto lead = std::chrono::milliseconds(30); lead <= std::chrono::milliseconds(30 * 64); lead *= 2) {
    cv::platform::SerialQueue q("test.queue");
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    bool onQueue = false, hold = true;
    // Waiting on the condition variable releases m, so the test thread can still lock it to clear
    // hold while this task blocks the queue.
    q.asyncAfter(std::chrono::milliseconds(0), [&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return !hold; });
    });
    auto due = std::chrono::steady_clock::now() + lead;
    auto record = [&](int i) {
      return [&, i] {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
        onQueue = q.isCurrent();
        // Notifying with m held keeps the test from leaving the round, and destroying these
        // locals, until the task has finished with them.
        cv.notify_all();
      };
    };
    q.asyncAt(due, record(1));
    q.asyncAt(due, record(2));
    // Queued after 1 and 2 but due at once, so it must overtake them. Task 3 shares their due time
    // and was queued later, so it must follow them.
    q.asyncAfter(std::chrono::milliseconds(0), record(0));
    // Read after task 0 is queued: if due is still ahead now, task 0 was certainly due earlier.
    const bool inTime = std::chrono::steady_clock::now() < due;
    q.asyncAt(due, record(3));
    q.asyncAt(due + std::chrono::milliseconds(5), record(4));
    std::unique_lock<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
    // A late round must also wait for all five tasks, because they hold references to this round's
    // locals.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() == 5; }));
    if (!inTime) continue;
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q.isCurrent());
    return;
  }
  // Reached only when all seven leads, from 30 ms doubling to 1920 ms, were too short.
  FAIL() << "never queued the tasks within their lead";
}

}  // namespace

namespace {

TEST(Manager, FreshManagerDefaultsAndNullArguments) {
  cv_eeg_manager* h = cv_eeg_manager_new();
  EXPECT_FALSE(cv_eeg_manager_is_connected(h));
  EXPECT_FALSE(cv_eeg_manager_is_streaming(h));
  EXPECT_FALSE(cv_eeg_manager_is_connected(nullptr));
  EXPECT_EQ(cv_eeg_manager_get_sample_frequency(h), 6);
  EXPECT_EQ(cv_eeg_manager_get_channel_index(h, 1), -1);  // filled at connection
  EXPECT_EQ(cv_eeg_manager_get_channel_index(nullptr, 1), -1);
  EXPECT_EQ(cv_eeg_manager_get_device_info(h)->model_id, 0);
  EXPECT_EQ(cv_eeg_manager_get_device_info(nullptr), nullptr);
  // Without a connection, starting a stream gives 1 and stopping one gives 3; a null handle turns
  // the stop result into 1.
  EXPECT_EQ(cv_eeg_manager_start_stream(h, nullptr, nullptr), 1);
  EXPECT_EQ(cv_eeg_manager_stop_stream(h, nullptr, nullptr), 3);
  EXPECT_EQ(cv_eeg_manager_stop_stream(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(cv_eeg_manager_load_config(nullptr, nullptr, nullptr), 255);
  EXPECT_EQ(cv_eeg_manager_load_config(h, nullptr, nullptr), 1);
  EXPECT_EQ(cv_eeg_manager_set_data_stream_rate(h, 5), 1);
  EXPECT_EQ(cv_eeg_manager_start_update(h, nullptr, nullptr), 1);
  cv_ads_registers regs;
  EXPECT_EQ(cv_eeg_manager_debug_read_ads_registers(h, &regs), 1);
  // The null output pointer is reported as 3 although the manager is also unconnected, which alone
  // gives 1.
  EXPECT_EQ(cv_eeg_manager_debug_read_ads_registers(h, nullptr), 3);
  // A nonzero start value shows that the refused write still clears the read-back byte.
  uint8_t back = 7;
  EXPECT_EQ(cv_eeg_manager_debug_write_ads_register(h, 4, 0, 0, &back), 3);
  EXPECT_EQ(back, 0);
  uint8_t mode = 9;
  // The output mode can be set and read back without a connection.
  EXPECT_EQ(cv_eeg_manager_set_output_mode(h, 1), 0);
  EXPECT_EQ(cv_eeg_manager_read_output_mode(h, &mode), 0);
  EXPECT_EQ(mode, 1);
  // A non-null dummy that is never dereferenced: the null seen afterwards can only have come from
  // the call.
  const channel_data_type* types = reinterpret_cast<const channel_data_type*>(1);
  size_t count = 5;
  cv_eeg_manager_get_stream_channel_data_types(h, &types, nullptr);
  EXPECT_EQ(types, nullptr);
  cv_eeg_manager_get_stream_channel_data_types(h, &types, &count);
  EXPECT_EQ(count, 0u);
  cv_time_sync_info info;
  // The call succeeds before any connection and reports through the supported field that there is
  // no synchronisation.
  EXPECT_EQ(cv_eeg_manager_get_time_sync_info(h, &info), 0);
  EXPECT_EQ(info.supported, 0);
  EXPECT_EQ(cv_eeg_manager_get_time_sync_info(nullptr, &info), 3);
  cv_eeg_manager_free(h);
  cv_eeg_manager_free(nullptr);
}

}  // namespace
