// SampleColumn behaves like the std::deque<double> it stands in for, across block boundaries.
#include "state/sample_column.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>

using plexa::state::SampleColumn;

TEST(SampleColumn, MatchesDequeUnderRandomAppendsAndTrims) {
  // A fixed seed replays the same steps on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  SampleColumn col;
  std::deque<double> ref;
  double next = 0;
  for (int step = 0; step < 3000; ++step) {
    int op = static_cast<int>(rng() % 10);
    // Of ten draws, six append up to 2999 values, three trim the front by anything from nothing to
    // the full size, and one pushes a single value.
    if (op < 6) {
      std::vector<double> v(rng() % 3000);
      // Values count upwards, so a lost or shifted element shows up as a wrong number.
      for (auto& x : v) x = next++;
      col.insert(col.end(), v.begin(), v.end());
      ref.insert(ref.end(), v.begin(), v.end());
    } else if (op < 9) {
      std::size_t n = ref.empty() ? 0 : rng() % (ref.size() + 1);
      col.erase(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(n));
      ref.erase(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      col.push_back(next);
      ref.push_back(next++);
    }
    // Stopping at the first mismatch points to the step that caused it, before later steps blur
    // it.
    ASSERT_EQ(col.size(), ref.size());
    if (!ref.empty()) {
      ASSERT_EQ(col.front(), ref.front());
      ASSERT_EQ(col.back(), ref.back());
      std::size_t i = rng() % ref.size();
      ASSERT_EQ(col[i], ref[i]);
    }
  }
  EXPECT_TRUE(std::equal(col.begin(), col.end(), ref.begin(), ref.end()));
  SampleColumn copy = col;
  EXPECT_EQ(copy, col);
  EXPECT_EQ(std::accumulate(copy.cbegin(), copy.cend(), 0.0), std::accumulate(ref.begin(), ref.end(), 0.0));
  col.clear();
  EXPECT_TRUE(col.empty());
  EXPECT_NE(copy, col);
  EXPECT_THROW(col.at(0), std::out_of_range);
}

TEST(SampleColumn, IteratorsAreRandomAccess) {
  SampleColumn c;
  for (int i = 0; i < 10000; ++i) c.push_back(i);
  // The value at index i is now 4100 + i, so 8000 is found at 3900 and index 5 holds 4105.
  c.erase(c.begin(), c.begin() + 4100);  // past one whole block
  auto it = std::lower_bound(c.begin(), c.end(), 8000.0);
  EXPECT_EQ(it - c.begin(), 3900);
  EXPECT_EQ(*(c.end() - 1), 9999.0);
  EXPECT_EQ(c.begin()[5], 4105.0);
  static_assert(std::random_access_iterator<SampleColumn::iterator>);
  static_assert(std::random_access_iterator<SampleColumn::const_iterator>);
}
