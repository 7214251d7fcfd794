/*
 * Checks a store whose keys carry the type of their value. Wrong type pairings are settled while
 * compiling, by concepts that turn a refused call into false, so the assertions can demand the
 * refusal. The running test then follows two values through one store: `take` hands its value out
 * and leaves nothing behind, while `get` gives a pointer to a value that stays until `remove`.
 */
#include "platform/temp_storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plexa::platform {
namespace {

// A value is read and written only as the type its key names.
template <class K, class V>
concept Insertable = requires(TempStorage& s, K k, V v) {
  s.insert(k, v);
};
template <class T, class K>
concept TakeableAs = requires(TempStorage& s, K k) {
  s.template take<T>(k);
};
template <class T, class K>
concept GettableAs = requires(TempStorage& s, K k) {
  s.template get<T>(k);
};

static_assert(Insertable<TempKey<bool>, bool>);
static_assert(!Insertable<TempKey<bool>, std::string>);
static_assert(!Insertable<ImGuiID, bool>, "a bare id is no key");
static_assert(TakeableAs<bool, TempKey<bool>>);
static_assert(!TakeableAs<int, TempKey<bool>>);
static_assert(!GettableAs<std::vector<std::string>, TempKey<std::string>>);

TEST(TempStorage, TypedKeysRoundTrip) {
  TempStorage s;
  const TempKey<std::vector<std::string>> queue("ToggleQueue");
  const TempKey<float> height(42);
  s.insert(queue, {"a", "b"});
  s.insert(height, 3.5f);
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(s.get(height), nullptr);
  EXPECT_EQ(*s.get(height), 3.5f);
  EXPECT_EQ(s.take(queue), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.take(queue), std::nullopt) << "take removes the value";
  EXPECT_NE(s.get(height), nullptr) << "get leaves it";
  s.remove(height);
  EXPECT_EQ(s.get(height), nullptr);
}

TEST(TempStorage, SameNameSameKeyAndSeedsSeparate) {
  EXPECT_EQ(TempKey<bool>("UiResetRequest"), TempKey<bool>("UiResetRequest"));
  EXPECT_NE(TempKey<bool>("UiResetRequest").id(), TempKey<bool>("ViewerSettingsReset").id());
  EXPECT_NE(TempKey<bool>("x", 1).id(), TempKey<bool>("x", 2).id());
}

}  // namespace
}  // namespace plexa::platform
