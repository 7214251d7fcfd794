#pragma once
// Texture storage as a software GL keeps it: each picture copied into an aligned block of the
// process's heap, freed when the texture is released. Memory tests judge what that leaves behind.
#include "ui/image/image.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

namespace plexa::test {

class HeapTextures {
 public:
  HeapTextures() = default;
  HeapTextures(const HeapTextures&) = delete;
  HeapTextures& operator=(const HeapTextures&) = delete;
  ~HeapTextures() {
    for (auto& [id, px] : storage_) std::free(px);
  }

  // An uploader into this storage; it must not outlive it.
  ui::image::Uploader uploader() {
    return {[this](const ui::image::Decoded& d) {
              void* px = std::aligned_alloc(64, d.rgba.size());
              std::memcpy(px, d.rgba.data(), d.rgba.size());
              storage_.emplace(++next_, px);
              return reinterpret_cast<ImTextureID>(next_);
            },
            [this](ImTextureID id) {
              auto it = storage_.find(reinterpret_cast<std::uintptr_t>(id));
              if (it == storage_.end()) return;
              std::free(it->second);
              storage_.erase(it);
            }};
  }
  std::size_t size() const { return storage_.size(); }

 private:
  std::map<std::uintptr_t, void*> storage_;
  std::uintptr_t next_ = 0;
};

}  // namespace plexa::test
