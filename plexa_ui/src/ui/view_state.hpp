#pragma once
// A view's state object kept in the shell's per-id temporary storage between frames.
#include "platform/window_shell.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace plexa::ui::view_state {

template <class T>
void store_temp(platform::TempStorage& storage, platform::TempKey<T> key, std::type_identity_t<T> value) {
  storage.insert(key, std::move(value));
}

// Takes the value out at the start of a frame and writes it back when the scope ends, also on an
// early return. A value taken out with take() is not written back.
template <class T>
class TempGuard {
 public:
  TempGuard(platform::TempStorage& storage, platform::TempKey<T> key, T fallback = T{})
      : storage_(storage), key_(key), value_(storage.take(key).value_or(std::move(fallback))) {}
  ~TempGuard() {
    if (value_) store_temp(storage_, key_, std::move(*value_));
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  T take() { return *std::exchange(value_, std::nullopt); }

 private:
  platform::TempStorage& storage_;
  platform::TempKey<T> key_;
  std::optional<T> value_;
};

}  // namespace plexa::ui::view_state
