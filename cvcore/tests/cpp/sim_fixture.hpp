// Shared fixture: a clean simulated radio with every fixed wait shortened 20 times (30 s
// deadlines become 1.5 s, a scan 0.3 s): short runs that still hold on a loaded machine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ble_transport.hpp"
#include "cvcore/cvcore.h"
#include "cvcore/cvcore_sim.h"
#include "gatt.hpp"

namespace cvtest {

inline std::string tempPath(const char* stem) {
  return std::string(::testing::TempDir()) + stem + std::to_string(::getpid());
}

inline constexpr double kScale = 0.05;
inline constexpr auto kDeadline = std::chrono::milliseconds(1500);

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cv_sim_reset();
    cv_sim_set_time_scale(kScale);
  }
  void TearDown() override { cv_sim_reset(); }

  cv::IBLE* ble() { return cv::GetBLE().impl; }

  // Adds a device and lets a scan discover it.
  cv::Peripheral discover(const char* name, uint8_t model, int* handle = nullptr) {
    int id = cv_sim_add_device(name, model);
    if (handle) *handle = id;
    char ident[40];
    cv_sim_device_identifier(id, ident, sizeof ident);
    for (auto& p : ble()->getPeripherals(nullptr))
      if (p.identifier == ident) return p;
    ADD_FAILURE() << "device " << name << " not discovered";
    return {};
  }
};

// SimTest with the library initialised and its log in a private file.
class LibraryTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(cv_core_init(), 0);
    cv_config c;
    ASSERT_EQ(cv_core_get_config(&c), 0);
    logPath = tempPath("cvcore_test_log_");
    std::snprintf(c.log_path, sizeof c.log_path, "%s", logPath.c_str());
    c.log_autoflush = 1;
    ASSERT_EQ(cv_core_set_config(&c), 0);
  }
  void TearDown() override {
    EXPECT_EQ(cv_core_close(), 0);
    std::remove(logPath.c_str());
    SimTest::TearDown();
  }
  std::string log() {
    std::string out;
    if (FILE* f = std::fopen(logPath.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  std::string logPath;
};

template <class F>
bool waitFor(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Returns once every callback the library queued before the call has run: what has not happened
// by then was never on its way.
inline bool drainCallbacks() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  cv::callbackQueue().async([done] { *done = true; });
  return waitFor([&] { return done->load(); });
}

}  // namespace cvtest
