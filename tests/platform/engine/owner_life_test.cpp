#include "platform/engine/owner_life.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace kt {
namespace {

TEST(OwnerLife, TokensLiveUntilTheOwnerRenewsOrDies) {
  EXPECT_FALSE(OwnerLife::Token());
  auto owner = std::make_unique<OwnerLife>();
  auto first = owner->Watch();
  auto copy = first;
  EXPECT_TRUE(first);
  owner->Renew();
  EXPECT_FALSE(first);
  EXPECT_FALSE(copy);
  // Work started in the new life runs; a later renewal ends it in turn, and an
  // old token never comes back to life.
  auto second = owner->Watch();
  EXPECT_TRUE(second);
  owner->Renew();
  owner->Renew();
  EXPECT_FALSE(second);
  EXPECT_FALSE(first);
  auto third = owner->Watch();
  EXPECT_TRUE(third);
  // A copied owner (a component copied by Instantiate) lives its own life.
  OwnerLife copied(*owner);
  auto of_copy = copied.Watch();
  copied.Renew();
  EXPECT_TRUE(third);
  EXPECT_FALSE(of_copy);
  owner.reset();
  EXPECT_FALSE(third);  // it outlives the owner, dead
}

TEST(OwnerLife, RefsAndGuardsStandDownOnceDead) {
  struct Owner {
    int calls = 0;
    OwnerLife life;
  };
  auto owner = std::make_unique<Owner>();
  OwnerLife::Ref<Owner> ref = owner->life.Watch(owner.get());
  std::vector<std::function<void(int)>> pending;
  pending.push_back(owner->life.Guard([o = owner.get()](int n) { o->calls += n; }));
  pending[0](2);
  ASSERT_EQ(ref.Get(), owner.get());
  EXPECT_EQ(ref->calls, 2);
  owner->life.Renew();
  pending[0](5);  // started in the life that ended
  EXPECT_EQ(owner->calls, 2);
  EXPECT_EQ(ref.Get(), nullptr);
  pending.push_back(owner->life.Guard([o = owner.get()](int n) { o->calls += n; }));
  owner.reset();
  pending[1](7);  // would write to freed memory (ASan) if it ran
  EXPECT_FALSE(OwnerLife::Ref<Owner>());
}

}  // namespace
}  // namespace kt
