/*
 * Checks the handler list behind Event: call order, removal, changes made while a raise is
 * running, copying, moving and guarded calls. Handlers record what they receive in local vectors
 * or counters, and the tests compare those after each raise. A handler can be removed by its
 * target and method or by the token that Add returned. Copying leaves the handlers behind, while
 * moving takes them along and leaves a usable empty event.
 */
#include "platform/engine/event.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kt {
namespace {

// Writes to a vector it does not own, which must outlive it. Sharing one vector between listeners
// makes their call order visible.
struct Listener {
  std::vector<std::string>* out;
  std::string tag;
  void On(int v) { out->push_back(tag + std::to_string(v)); }
};

TEST(Event, RaisesInOrderAndRemovesByTargetAndMethod) {
  std::vector<std::string> out;
  Listener a{&out, "a"}, b{&out, "b"};
  Event<void(int)> ev;
  ev.Add(&a, &Listener::On);
  ev.Add(&b, &Listener::On);
  ev.Add(&a, &Listener::On);
  ev.Raise(1);
  EXPECT_EQ(out, (std::vector<std::string>{"a1", "b1", "a1"}));
  out.clear();
  EXPECT_TRUE(ev.Remove(&a, &Listener::On));  // the earliest match only
  ev.Raise(2);
  EXPECT_EQ(out, (std::vector<std::string>{"b2", "a2"}));
  EXPECT_FALSE(ev.Remove(&b, &Listener::On) && ev.Remove(&b, &Listener::On));
}

TEST(Event, ChangesDuringRaiseApplyAsDocumented) {
  Event<void()> ev;
  std::vector<int> calls;
  // The first handler captures this by reference, so it sees the token assigned further down,
  // before the event is raised.
  Event<void()>::Token second = 0;
  ev.Add([&] {
    calls.push_back(1);
    ev.Remove(second);             // removed before its turn: not called
    ev.Add([&] { calls.push_back(9); });  // added during the raise: next time
  });
  second = ev.Add([&] { calls.push_back(2); });
  ev.Add([&] { calls.push_back(3); });
  ev.Raise();
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  calls.clear();
  ev.Raise();
  // The first handler adds one more handler on every raise, and the one added last time now runs
  // at the end.
  EXPECT_EQ(calls.front(), 1);
  EXPECT_EQ(calls.back(), 9);
}

TEST(Event, EmptyRaiseDoesNothingAndCopiesStartEmpty) {
  Event<void(int)> ev;
  ev.Raise(3);
  int hits = 0;
  ev.Add([&](int) { ++hits; });
  Event<void(int)> copy = ev;
  copy.Raise(1);
  EXPECT_EQ(hits, 0);
  ev.Raise(1);
  EXPECT_EQ(hits, 1);
}

TEST(Event, MovedFromEventIsEmptyAndTakesHandlersAgain) {
  Event<void(int)> ev;
  int hits = 0;
  auto token = ev.Add([&](int v) { hits += v; });
  Event<void(int)> moved = std::move(ev);
  // Every operation on the moved-from event is safe.  NOLINTBEGIN(bugprone-use-after-move)
  ev.Raise(1);
  EXPECT_TRUE(ev.Empty());
  EXPECT_EQ(ev.Count(), 0u);
  // The token was issued before the move and its handler now belongs to the other event, so
  // nothing is found here.
  EXPECT_FALSE(ev.Remove(token));
  ev.Clear();
  Event<void(int)> copy = ev;
  copy.Raise(1);
  moved.Raise(2);
  EXPECT_EQ(hits, 2);
  ev.Add([&](int v) { hits += 10 * v; });
  ev.Raise(1);
  // 2 from the moved event plus 10 * 1 from the handler added afterwards.
  EXPECT_EQ(hits, 12);
  Event<void(int)> target;
  target = std::move(moved);
  moved.Raise(5);
  EXPECT_EQ(moved.Count(), 0u);  // NOLINTEND(bugprone-use-after-move)
  target.Raise(1);
  EXPECT_EQ(hits, 13);
}

TEST(Event, RaiseGuardedHandsEveryCallToTheGuard) {
  Event<void(int)> ev;
  std::vector<std::string> out;
  ev.Add([&](int) -> void { throw std::runtime_error("first"); });
  ev.Add([&](int v) { out.push_back("second" + std::to_string(v)); });
  // The guard gets a callable with the argument 4 already bound and has to invoke it itself.
  // Because it catches around a single handler, the first one's exception does not keep the second
  // from running.
  ev.RaiseGuarded(
      [&](auto&& call) {
        try {
          call();
        } catch (const std::exception& e) {
          out.push_back(e.what());
        }
      },
      4);
  EXPECT_EQ(out, (std::vector<std::string>{"first", "second4"}));
  EXPECT_THROW(ev.Raise(1), std::runtime_error);  // a plain raise ends at the throw
}

}  // namespace
}  // namespace kt
