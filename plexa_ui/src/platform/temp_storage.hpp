#pragma once
// Per-id temporary values kept across frames (ImGui 1.86 stores only numbers itself). Every value is
// reached through a TempKey<T>, so reading or writing it as another type does not compile.
#include <imgui.h>

#include <any>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace plexa::platform {

// ImGui's hash of `name` under `seed`; with seed 0 the same name makes the same key everywhere.
ImGuiID temp_key_hash(std::string_view name, ImGuiID seed = 0);

template <class T>
class TempKey {
 public:
  static_assert(std::is_same_v<T, std::decay_t<T>>, "TempKey holds values, not references");
  explicit TempKey(ImGuiID id) : id_(id) {}
  explicit TempKey(std::string_view name, ImGuiID seed = 0) : id_(temp_key_hash(name, seed)) {}
  ImGuiID id() const { return id_; }
  bool operator==(const TempKey&) const = default;

 private:
  ImGuiID id_;
};

class TempStorage {
 public:
  // The value out of the storage, or none when there is none.
  template <class T>
  std::optional<T> take(TempKey<T> key) {
    auto it = values_.find(key.id());
    if (it == values_.end()) return std::nullopt;
    T* v = std::any_cast<T>(&it->second);
    if (!v) return std::nullopt;
    T out = std::move(*v);
    values_.erase(it);
    return out;
  }
  // The value left in place, or null.
  template <class T>
  T* get(TempKey<T> key) {
    auto it = values_.find(key.id());
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  void insert(TempKey<T> key, std::type_identity_t<T> value) {
    values_[key.id()] = std::move(value);
  }
  template <class T>
  void remove(TempKey<T> key) {
    values_.erase(key.id());
  }

 private:
  std::unordered_map<ImGuiID, std::any> values_;
};

}  // namespace plexa::platform
