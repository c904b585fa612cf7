/*
 * Checks a pool that hands out copies of a template and takes them back for reuse. Spawn gives an
 * active copy under the wanted parent, Despawn deactivates it and holds it, and a later Spawn
 * prefers held copies, oldest first, over making new ones. A reused copy gets the template's
 * position and scale again but keeps the state of its components, so callers must reset that
 * themselves.
 */
#include "platform/pool/object_pool.h"

#include <gtest/gtest.h>

#include "platform/engine/resources.h"
#include "platform/engine/ui.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class ObjectPoolTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pool = ObjectPool::Create("chips");
    chip = Resources::CreateTemplate("chip");
    chip->AddComponent<Image>();
    // Away from the origin, so that a reused copy put back to the template's position can be told
    // from one merely set to zero.
    chip->transform()->SetLocalPosition({1, 2, 0});
    chip->SetActive(false);  // a parked template may well be inactive
    table = GameObject::Create("table");
  }
  ObjectPool* pool = nullptr;
  GameObject* chip = nullptr;
  GameObject* table = nullptr;
};

TEST_F(ObjectPoolTest, PoolsAreFoundByNameWhileTheyLive) {
  EXPECT_EQ(ObjectPool::Find("chips"), pool);
  EXPECT_EQ(ObjectPool::Find("cards"), nullptr);
  // The lookup by name ends with the pool's object, so Find returns null instead of a dead
  // pointer.
  Destroy(pool->gameObject());
  EXPECT_EQ(ObjectPool::Find("chips"), nullptr);
}

TEST_F(ObjectPoolTest, SpawnCopiesTheTemplateUnderTheParentActive) {
  GameObject* a = pool->Spawn(chip, table->transform());
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, chip);
  EXPECT_TRUE(a->activeSelf());
  EXPECT_EQ(a->transform()->parent(), table->transform());
  EXPECT_NE(a->GetComponent<Image>(), nullptr);
  EXPECT_TRUE(pool->IsSpawned(a));
  EXPECT_FALSE(pool->IsDespawned(a));
}

TEST_F(ObjectPoolTest, DespawnDeactivatesHoldsAndOptionallyParks) {
  GameObject* a = pool->Spawn(chip, table->transform());
  GameObject* b = pool->Spawn(chip, table->transform());
  EXPECT_TRUE(pool->Despawn(a));
  EXPECT_FALSE(a->activeSelf());
  EXPECT_EQ(a->transform()->parent(), table->transform());  // stays where it was
  EXPECT_TRUE(pool->IsDespawned(a));
  // Refusing a copy already held keeps it from being held twice and so handed to two callers.
  EXPECT_FALSE(pool->Despawn(a));  // already held
  EXPECT_TRUE(pool->Despawn(b, true));
  EXPECT_EQ(b->transform()->parent(), pool->transform());
  // Counts both held copies, whether left under the table or parked under the pool.
  EXPECT_EQ(pool->DespawnedCount(), 2);
}

TEST_F(ObjectPoolTest, DespawnedCopiesAreReusedBeforeNewOnesAreMade) {
  auto* other = GameObject::Create("other");
  GameObject* a = pool->Spawn(chip, table->transform());
  GameObject* b = pool->Spawn(chip, table->transform());
  // Changes position, scale and colour to see which survive reuse: the first two come back from
  // the template, the faded colour stays.
  a->transform()->SetLocalPosition({50, 50, 0});
  a->transform()->SetLocalScale({3, 3, 3});
  a->GetComponent<Image>()->color.a = 0;
  pool->Despawn(a);
  pool->Despawn(b, true);

  GameObject* c = pool->Spawn(chip, other->transform());
  EXPECT_EQ(c, a);  // the longest-held copy first
  EXPECT_TRUE(c->activeSelf());
  EXPECT_EQ(c->transform()->parent(), other->transform());
  EXPECT_EQ(c->transform()->localPosition(), (Vector3{1, 2, 0}));
  EXPECT_EQ(c->transform()->localScale(), (Vector3{1, 1, 1}));
  EXPECT_EQ(c->GetComponent<Image>()->color.a, 0.0f);  // component state is kept
  EXPECT_FALSE(pool->IsDespawned(c));
  // Being parked under the pool makes no difference to the order; b was despawned second and comes
  // out second.
  EXPECT_EQ(pool->Spawn(chip, other->transform()), b);
  GameObject* fresh = pool->Spawn(chip, other->transform());
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);
  // Both reused copies were moved to the new parent along with the fresh one.
  EXPECT_EQ(other->transform()->childCount(), 3);
}

TEST_F(ObjectPoolTest, ReuseSkipsCopiesDestroyedWhileHeldAndNeverHandsOutForeignObjects) {
  GameObject* a = pool->Spawn(chip, table->transform());
  pool->Despawn(a);
  // The pool still had this copy on hold; the next Spawn must pass over it.
  Destroy(a);
  // Not made by the pool, yet Despawn accepts and holds it. It must still not come out as a copy
  // of chip.
  auto* prop = GameObject::Create("prop", table->transform());
  EXPECT_TRUE(pool->Despawn(prop));
  EXPECT_TRUE(pool->IsDespawned(prop));
  GameObject* b = pool->Spawn(chip, table->transform());
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, prop);
  EXPECT_TRUE(b->activeSelf());
  EXPECT_FALSE(pool->Despawn(static_cast<GameObject*>(nullptr)));
}

}  // namespace
}  // namespace kt
