/*
 * Checks a wrapper that reads straight from a caller's std::map, so later changes to the map show
 * through it, while calls that would modify the map throw and leave it untouched.
 */
#include "services/read_only_dictionary.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReadOnlyDictionary, ReadsGoToTheWrappedMapAndShowLaterChanges) {
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  ReadOnlyDictionary<std::string, int> view(m);
  EXPECT_EQ(view.Count(), 2u);
  m["c"] = 3;
  EXPECT_EQ(view.Count(), 3u);
  EXPECT_EQ(view["c"], 3);
  // A missing key throws through the index operator but gives plain false from TryGetValue.
  EXPECT_THROW(view["zz"], std::out_of_range);
  int v = -1;
  EXPECT_FALSE(view.TryGetValue("zz", v));
  EXPECT_TRUE(view.TryGetValue("b", v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(view.Contains({"a", 1}));
  EXPECT_FALSE(view.Contains({"a", 2}));
  EXPECT_EQ(view.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::pair<std::string, int>> arr(4);
  view.CopyTo(arr, 1);
  EXPECT_EQ(arr[3], (std::pair<std::string, int>{"c", 3}));
  // Three entries starting at index 2 would need five slots, and the array has four.
  EXPECT_THROW(view.CopyTo(arr, 2), kt::ArgumentError);
  EXPECT_TRUE(view.IsReadOnly());
}

TEST(ReadOnlyDictionary, EveryChangeIsRefusedAndNothingChanges) {
  std::map<std::string, int> m{{"a", 1}};
  ReadOnlyDictionary<std::string, int> view(m);
  // Yields true just for NotSupportedError with this exact text; a call that returns normally
  // gives false.
  auto refused = [](auto&& f) {
    try {
      f();
    } catch (const kt::NotSupportedError& e) {
      return std::string(e.what()) == "This dictionary is read-only";
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { view.Set("a", 9); }));
  EXPECT_TRUE(refused([&] { view.Add("b", 2); }));
  EXPECT_TRUE(refused([&] { view.Add({"b", 2}); }));
  EXPECT_TRUE(refused([&] { view.Remove("a"); }));
  EXPECT_TRUE(refused([&] { view.Remove(std::pair<std::string, int>{"a", 1}); }));
  EXPECT_TRUE(refused([&] { view.Clear(); }));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 1}}));
}

}  // namespace
