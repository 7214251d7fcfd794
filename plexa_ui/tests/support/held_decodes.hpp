#pragma once
// Every picture decode waits on its worker until open() is called, so a test can draw frames while
// decodes are held and see whether the GUI thread ever joined one.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ui/image/image.hpp"

namespace plexa::test {

class HeldDecodes {
 public:
  HeldDecodes() {
    ui::image::set_decode_hook_for_tests([this] {
      std::unique_lock lock(m_);
      ++decodes_;
      on_gui_ |= std::this_thread::get_id() == gui_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    });
  }
  ~HeldDecodes() {
    open();
    ui::image::set_decode_hook_for_tests({});
  }
  HeldDecodes(const HeldDecodes&) = delete;
  HeldDecodes& operator=(const HeldDecodes&) = delete;

  // Whether `n` decodes have begun within `limit`.
  bool wait_for(int n, std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return decodes_ >= n; });
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int decodes() {
    std::lock_guard lock(m_);
    return decodes_;
  }
  bool ran_on_gui() {
    std::lock_guard lock(m_);
    return on_gui_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int decodes_ = 0;
  bool on_gui_ = false;
  const std::thread::id gui_ = std::this_thread::get_id();
};

}  // namespace plexa::test
