// The blocking transport over the simulated central: sessions, result slots, subscriptions.
#include "sim_fixture.hpp"

namespace {

using namespace cv;
using cvtest::SimTest;
using cvtest::waitFor;
using Clock = std::chrono::steady_clock;
// The library's wait for a device answer at time scale 1. Tests of "at once" run at that scale and
// bound the call by half of it, so only a wait for the deadline can break them.
constexpr auto kFullDeadline = std::chrono::seconds(30);

TEST_F(SimTest, ScanReportsIgnoredAdapterIndexAndListsEachDeviceOnce) {
  cv_sim_add_device("CV TASKA 1", 0);
  cv_sim_add_device("CV PELVO 2", 1);
  ble()->selectAdapter(2);
  BLEAdapterStatus status = BLE_ADAPTER_READY;
  auto found = ble()->getPeripherals(&status);
  ble()->selectAdapter(0);
  EXPECT_EQ(status, BLE_ADAPTER_INDEX_IGNORED);
  ASSERT_EQ(found.size(), 2u);  // advertised many times during the window, listed once
  EXPECT_EQ(found[0].name, "CV TASKA 1");
  EXPECT_EQ(found[0].identifier.size(), 36u);
}

TEST_F(SimTest, ConnectNeedsAPeripheralSeenByAScan) {
  int id = cv_sim_add_device("CV TASKA 1", 0);
  char ident[40];
  cv_sim_device_identifier(id, ident, sizeof ident);
  Peripheral unseen{"CV TASKA 1", "5EC0C0DE-0000-4000-8000-0000000000FF"};
  EXPECT_FALSE(ble()->connect(unseen));
  EXPECT_EQ(ble()->getMtu(unseen), 0);
}

TEST_F(SimTest, ConnectDiscoversEverythingAndReportsTheMtu) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  cv_sim_device_set_mtu(id, 185);
  ASSERT_TRUE(ble()->connect(p));
  EXPECT_TRUE(ble()->connect(p));  // already connected: at once
  EXPECT_EQ(ble()->getMtu(p), 185);
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_DEVICE_INFO, BLE_CHARACTERISTIC_DEVICE_INFO_MODEL, p), "0");
  // UUIDs compare case-insensitively.
  EXPECT_EQ(
      ble()->readCharacteristic("0000180A-0000-1000-8000-00805F9B34FB", "00002A24-0000-1000-8000-00805F9B34FB", p),
      "0");
  EXPECT_TRUE(GetBLE().disconnect(p, {}));
  EXPECT_EQ(ble()->getMtu(p), 0);
}

TEST_F(SimTest, CharacteristicWithoutTheNeededPropertyCountsAsAbsent) {
  Peripheral p = discover("CV TASKA 1", 0);
  ASSERT_TRUE(ble()->connect(p));
  cv_sim_set_time_scale(1.0);  // a 30 s deadline: far from "at once" on any machine
  auto t0 = Clock::now();
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_PACKET, p), "");  // notify only
  EXPECT_FALSE(ble()->writeCharacteristic(p, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STATUS, {1}));    // read only
  EXPECT_FALSE(ble()->startNotify(p, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_CONFIG, [](std::string) {}));
  // A characteristic under the wrong service is not found either.
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_EEG, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, p), "");
  EXPECT_LT(Clock::now() - t0, kFullDeadline / 2);  // nothing waited for the device
  cv_sim_set_time_scale(cvtest::kScale);
  GetBLE().disconnect(p, {});
}

TEST_F(SimTest, LateWriteConfirmationDoesNotCompleteTheNextWrite) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  // Answered after the first write's deadline but well before the second's.
  cv_sim_device_set_fault(id, CV_SIM_FAULT_WRITE_DELAY_MS, cvtest::kDeadline.count() * 3 / 2);
  EXPECT_FALSE(ble()->writeCharacteristic(p, BLE_SERVICE_CHARGING, BLE_CHARACTERISTIC_CHARGING_ENABLED, {1}));
  cv_sim_device_set_fault(id, CV_SIM_FAULT_WRITE_DELAY_MS, 0);
  // The device refuses this one; the late success of the first must not answer it.
  EXPECT_FALSE(ble()->writeCharacteristic(p, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_CONTROL, {7}));
  EXPECT_TRUE(ble()->writeCharacteristic(p, BLE_SERVICE_EEG, BLE_CHARACTERISTIC_EEG_STREAM_CONTROL, {0}));
  GetBLE().disconnect(p, {});
}

TEST_F(SimTest, UnansweredWriteTimesOutAndTheLinkLossEndsTheSession) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  std::atomic<int> losses{0};
  ble()->setOnUnexpectedDisconnect(p, [&] { ++losses; });
  cv_sim_device_set_fault(id, CV_SIM_FAULT_WRITE_NO_CONFIRM, 1);
  auto t0 = Clock::now();
  EXPECT_FALSE(ble()->writeCharacteristic(p, BLE_SERVICE_CHARGING, BLE_CHARACTERISTIC_CHARGING_ENABLED, {1}));
  EXPECT_GE(Clock::now() - t0, cvtest::kDeadline - std::chrono::milliseconds(10));
  EXPECT_TRUE(waitFor([&] { return losses.load() == 1; }));
  EXPECT_FALSE(ble()->writeCharacteristic(p, BLE_SERVICE_CHARGING, BLE_CHARACTERISTIC_CHARGING_ENABLED, {1}));
  ble()->setOnUnexpectedDisconnect(p, {});
}

TEST_F(SimTest, LinkLossWakesAPendingReadAtOnceAndRunsTheHandlerOnce) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  cv_sim_set_time_scale(1.0);
  std::atomic<int> losses{0};
  std::atomic<bool> onCallbackQueue{false};
  ble()->setOnUnexpectedDisconnect(p, [&] {
    onCallbackQueue = cv::onCallbackQueue();
    ++losses;
  });
  cv_sim_device_set_fault(id, CV_SIM_FAULT_LINK_LOSS_ON_READ, 1);
  auto t0 = Clock::now();
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, p), "");
  EXPECT_LT(Clock::now() - t0, kFullDeadline / 2);
  cv_sim_set_time_scale(cvtest::kScale);
  ASSERT_TRUE(waitFor([&] { return losses.load() == 1; }));
  EXPECT_TRUE(onCallbackQueue.load());
  EXPECT_EQ(findSession(p.identifier), nullptr);
  EXPECT_FALSE(GetBLE().disconnect(p, [] { ADD_FAILURE() << "completion after a lost link"; }));
  EXPECT_EQ(losses.load(), 1);
}

TEST_F(SimTest, DisconnectEndsAWaitingReadAtOnce) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  cv_sim_set_time_scale(1.0);  // 30 s deadline; the device would answer after 20 s
  cv_sim_device_set_fault(id, CV_SIM_FAULT_READ_DELAY_MS, 20000);
  std::string value = "unset";
  Clock::duration took{};
  const int reads = cv_sim_device_read_count(id, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS);
  std::thread reader([&] {
    auto t0 = Clock::now();
    value = ble()->readCharacteristic(BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, p);
    took = Clock::now() - t0;
  });
  // The read has reached the device, which holds its answer back: the disconnect meets it in flight.
  EXPECT_TRUE(waitFor([&] { return cv_sim_device_read_count(id, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS) > reads; }));
  cv_sim_set_time_scale(cvtest::kScale);
  GetBLE().disconnect(p, {});
  reader.join();
  EXPECT_EQ(value, "");
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(SimTest, RequestedDisconnectRunsNoLinkLossHandler) {
  Peripheral p = discover("CV TASKA 1", 0);
  ASSERT_TRUE(ble()->connect(p));
  std::atomic<int> losses{0};
  ble()->setOnUnexpectedDisconnect(p, [&] { ++losses; });
  bool completed = false;
  EXPECT_TRUE(GetBLE().disconnect(p, [&] { completed = true; }));
  EXPECT_TRUE(completed);
  ASSERT_TRUE(cvtest::drainCallbacks());
  EXPECT_EQ(losses.load(), 0);
}

TEST_F(SimTest, ZeroServicesFailsAtOnceAndLeavesNoSession) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  cv_sim_device_set_fault(id, CV_SIM_FAULT_ZERO_SERVICES, 1);
  cv_sim_set_time_scale(1.0);
  auto t0 = Clock::now();
  EXPECT_FALSE(ble()->connect(p));
  EXPECT_LT(Clock::now() - t0, kFullDeadline / 2);
  EXPECT_EQ(findSession(p.identifier), nullptr);
}

TEST_F(SimTest, HandlerMayUnsubscribeItself) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  std::atomic<int> calls{0};
  IBLE* b = ble();
  ASSERT_TRUE(b->startNotify(p, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, [&, b, p](std::string) {
    ++calls;
    b->stopNotify(p, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS);
  }));
  std::atomic<bool> marker{false};
  ASSERT_TRUE(b->startNotify(p, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_STATUS, [&](std::string) { marker = true; }));
  const uint8_t v[4] = {2, 0x23, 0, 50};
  for (int i = 0; i < 5; ++i) cv_sim_device_notify(id, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, v, 4);
  // Notifications reach their handlers in the order they left the device: once the marker sent
  // after the five has arrived, so has every one of the five that was going to.
  cv_sim_device_notify(id, BLE_CHARACTERISTIC_OTA_STATUS, v, 1);
  ASSERT_TRUE(waitFor([&] { return marker.load(); }));
  EXPECT_EQ(calls.load(), 1);
  GetBLE().disconnect(p, {});
}

TEST_F(SimTest, NoHandlerRunsAfterStopNotifyReturns) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0}, calls{0};
  ASSERT_TRUE(ble()->startNotify(p, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, [&](std::string) {
    ++calls;
    if (stopped) ++late;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }));
  std::atomic<bool> marker{false};
  ASSERT_TRUE(
      ble()->startNotify(p, BLE_SERVICE_OTA, BLE_CHARACTERISTIC_OTA_STATUS, [&](std::string) { marker = true; }));
  std::atomic<bool> run{true};
  std::atomic<int> sentAfterStop{0};
  std::thread pusher([&] {
    const uint8_t v[4] = {2, 0x23, 0, 50};
    while (run) {
      bool after = stopped;
      cv_sim_device_notify(id, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, v, 4);
      if (after) ++sentAfterStop;
    }
  });
  ASSERT_TRUE(waitFor([&] { return calls.load() > 10; }));
  ble()->stopNotify(p, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS);
  stopped = true;
  ASSERT_TRUE(waitFor([&] { return sentAfterStop.load() >= 20; }));
  run = false;
  pusher.join();
  // Delivered in order: once the marker has arrived, every notification sent before it has too.
  const uint8_t v[1] = {0};
  cv_sim_device_notify(id, BLE_CHARACTERISTIC_OTA_STATUS, v, 1);
  ASSERT_TRUE(waitFor([&] { return marker.load(); }));
  EXPECT_EQ(late.load(), 0);
  GetBLE().disconnect(p, {});
}

TEST_F(SimTest, ResubscribingReplacesTheHandler) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  std::atomic<int> first{0}, second{0};
  ASSERT_TRUE(ble()->startNotify(p, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS,
                                 [&](std::string) { ++first; }));
  ASSERT_TRUE(ble()->startNotify(p, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS,
                                 [&](std::string) { ++second; }));
  const uint8_t v[4] = {2, 0x23, 0, 50};
  cv_sim_device_notify(id, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, v, 4);
  ASSERT_TRUE(waitFor([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 0);
  GetBLE().disconnect(p, {});
}

TEST_F(SimTest, UnconfirmedSubscriptionIsRemovedAgain) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  cv_sim_device_set_fault(id, CV_SIM_FAULT_NOTIFY_NO_CONFIRM, 1);
  EXPECT_FALSE(ble()->startNotify(p, BLE_SERVICE_BATTERY, BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS, [](std::string) {}));
  auto s = findSession(p.identifier);
  if (s) {
    std::lock_guard<std::mutex> lock(s->subscriptionsMutex);
    EXPECT_TRUE(s->subscriptions.empty());
  }
}

TEST_F(SimTest, LateReadAnswerDoesNotCompleteTheNextRead) {
  int id;
  Peripheral p = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(p));
  auto setSerial = [&](const std::string& v) {
    cv_sim_device_set_value(id, BLE_CHARACTERISTIC_DEVICE_INFO_NAME, reinterpret_cast<const uint8_t*>(v.data()),
                            v.size());
  };
  setSerial("SN00085");
  // Answered after the first read's deadline but well before the second's.
  cv_sim_device_set_fault(id, CV_SIM_FAULT_READ_DELAY_MS, cvtest::kDeadline.count() * 3 / 2);
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_DEVICE_INFO, BLE_CHARACTERISTIC_DEVICE_INFO_NAME, p), "");
  cv_sim_device_set_fault(id, CV_SIM_FAULT_READ_DELAY_MS, 0);
  setSerial("SN00020");
  // The late answer of the first read arrives while this one waits; it must not answer it.
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_DEVICE_INFO, BLE_CHARACTERISTIC_DEVICE_INFO_NAME, p), "SN00020");
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_DEVICE_INFO, BLE_CHARACTERISTIC_DEVICE_INFO_NAME, p), "SN00020");
  GetBLE().disconnect(p, {});
}

TEST_F(SimTest, HandlersAndDisconnectActOnTheLinkThatMadeThem) {
  int id;
  Peripheral old = discover("CV TASKA 1", 0, &id);
  ASSERT_TRUE(ble()->connect(old));
  std::atomic<int> oldLosses{0}, newLosses{0};
  ble()->setOnUnexpectedDisconnect(old, [&] { ++oldLosses; });
  cv_sim_device_drop_link(id);
  ASSERT_TRUE(waitFor([&] { return oldLosses.load() == 1; }));
  Peripheral fresh = old;
  ASSERT_TRUE(ble()->connect(fresh));
  EXPECT_NE(fresh.link, old.link);
  ble()->setOnUnexpectedDisconnect(fresh, [&] { ++newLosses; });
  // The ended link's owner clears up: neither its handler removal nor its disconnect reach
  // the new link.
  ble()->setOnUnexpectedDisconnect(old, {});
  EXPECT_FALSE(GetBLE().disconnect(old, [] { ADD_FAILURE() << "completion for an ended link"; }));
  EXPECT_NE(findSession(fresh.identifier), nullptr);
  EXPECT_EQ(ble()->readCharacteristic(BLE_SERVICE_DEVICE_INFO, BLE_CHARACTERISTIC_DEVICE_INFO_MODEL, fresh), "0");
  cv_sim_device_drop_link(id);
  ASSERT_TRUE(waitFor([&] { return newLosses.load() == 1; }));
  EXPECT_EQ(oldLosses.load(), 1);
}

}  // namespace

namespace {

using cvtest::SimTest;

TEST_F(SimTest, ScanStartedWithBluetoothOffFindsDevicesOnceItIsOn) {
  cv_sim_set_time_scale(0.5);  // a 2.5 s window, the radio on after 0.1 s
  cv_sim_add_device("CV TASKA 1", 0);
  cv_sim_set_radio_state(4);
  std::thread on([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cv_sim_set_radio_state(5);
  });
  auto found = ble()->getPeripherals(nullptr);
  on.join();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "CV TASKA 1");
}

}  // namespace
