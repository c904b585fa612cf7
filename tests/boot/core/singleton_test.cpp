/*
 * Checks how Singleton<T> finds, creates, keeps and destroys its one instance, using a plain type,
 * one built from a template and one whose template is not registered. Persistent instances are
 * also recorded in PersistentObjectManager, which outlives scene loads, so the fixture clears it
 * before the engine is torn down. The Persistent field has to be set before the component's
 * creation step, which is why those tests add the component to an inactive object and activate it
 * afterwards.
 */
#include "boot/core/singleton.h"

#include <gtest/gtest.h>

#include "platform/engine/scene.h"
#include "support/engine_fixture.h"

namespace Kelto::Test {

class Manager : public Singleton<Manager> {
 public:
  int created = 0;
};

class Templated : public Singleton<Templated> {
 public:
  // Declaring this static member is what makes the instance come from a template; Manager has none
  // and gets an empty object.
  static inline const ResourceTemplateAttribute ResourceTemplate{"TemplatedRoot"};
  int value = 0;
};

class Missing : public Singleton<Missing> {
 public:
  static inline const ResourceTemplateAttribute ResourceTemplate{"NoSuchTemplate"};
};

}  // namespace Kelto::Test

namespace kt {
namespace {

using Kelto::Test::Manager;
using Kelto::Test::Missing;
using Kelto::Test::Templated;

class SingletonTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SceneManager::RegisterBuiltIn("next", [](Scene) {});
  }
  void TearDown() override {
    SceneManager::Unregister("next");
    PersistentObjectManager::DestroyAll();
    EngineTest::TearDown();
  }
};

TEST_F(SingletonTest, FirstUseCreatesAnEmptyObjectNamedAfterTheType) {
  Manager* m = Manager::Instance();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->gameObject()->name(), "Kelto.Test.Manager");
  EXPECT_FALSE(m->Persistent);
  EXPECT_TRUE(Manager::Instantiated());
  EXPECT_EQ(Manager::Instance(), m);
  // Not persistent: gone after the next single load, and found or created anew.
  SceneManager::LoadScene("next");
  Manager* again = Manager::Instance();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->InstanceId(), m->InstanceId());
}

TEST_F(SingletonTest, SeveralInSceneKeepTheFirstAndWarn) {
  LogCapture log;
  auto* a = GameObject::Create("a")->AddComponent<Manager>();
  auto* b = GameObject::Create("b")->AddComponent<Manager>();
  // A Ref reads as false once its object is destroyed, so it can still be asked about b when the
  // raw pointer can no longer be used.
  Ref<Manager> rb(b);
  EXPECT_EQ(Manager::Instance(), a);
  EXPECT_FALSE(rb);
  EXPECT_TRUE(log.Contains("There is more than one instance of Singleton of type \"Kelto.Test.Manager\". "
                           "Keeping the first one. Destroying the others."));
}

TEST_F(SingletonTest, DuplicateDestroyedInItsCreationStepAndMarkedWhenPersistent) {
  auto* first = Manager::Instance();
  // A scene bringing a persistent duplicate: build it inactive so the field is set first.
  auto* go = GameObject::Create("dup");
  go->SetActive(false);
  go->AddComponent<Manager>()->Persistent = true;
  go->SetActive(true);
  EXPECT_FALSE(Ref<GameObject>(go));
  // The end of the duplicate sets these marks for the whole type although the first instance lives
  // on. Instance() still has to find that one again.
  EXPECT_FALSE(Manager::Instantiated());
  EXPECT_TRUE(Manager::Destroyed());
  EXPECT_EQ(Manager::Instance(), first);
  // The duplicate was recorded as persistent before it was destroyed, so its entry remains with an
  // empty reference, and DestroyAll has to cope with it.
  ASSERT_EQ(PersistentObjectManager::Objects().size(), 1u);
  EXPECT_FALSE(PersistentObjectManager::Objects().front());  // recorded, already gone
  PersistentObjectManager::DestroyAll();
  PersistentObjectManager::DestroyAll();  // the second call does nothing
  EXPECT_TRUE(PersistentObjectManager::Objects().empty());
}

TEST_F(SingletonTest, PersistentInstanceSurvivesLoadsUntilDestroyAll) {
  auto* go = GameObject::Create("keeper");
  go->SetActive(false);
  go->AddComponent<Manager>()->Persistent = true;
  go->SetActive(true);
  Manager* m = Manager::Instance();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->gameObject(), go);
  SceneManager::LoadScene("next");
  EXPECT_EQ(Manager::Instance(), m);
  PersistentObjectManager::DestroyAll();
  EXPECT_FALSE(Ref<GameObject>(go));
  // Removal through DestroyAll does not leave the destroyed mark, unlike the end of the duplicate
  // in the test above.
  EXPECT_FALSE(Manager::Destroyed());
}

TEST_F(SingletonTest, BuiltFromItsTemplateOrFailsNamingIt) {
  // The value 7 differs from the default 0, so it shows that the builder ran and that its
  // component became the instance.
  Resources::RegisterTemplate("TemplatedRoot", [](GameObject* g) { g->AddComponent<Templated>()->value = 7; });
  Templated* t = Templated::Instance();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->value, 7);
  EXPECT_EQ(t->gameObject()->name(), "TemplatedRoot");
  try {
    Missing::Instance();
    FAIL() << "expected an error";
  } catch (const InvalidOperationError& e) {
    EXPECT_NE(std::string(e.what()).find("NoSuchTemplate"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("Kelto.Test.Missing"), std::string::npos);
  }
  // A failed creation must leave no instance registered.
  EXPECT_FALSE(Missing::Instantiated());
}

TEST_F(SingletonTest, StaticRoutineRunnerRunsRoutinesOnAPersistentHolder) {
  int steps = 0;
  // The coroutine reaches steps through the lambda's captures, so the lambda is kept in a named
  // variable that outlives the routine.
  auto r = [&]() -> Routine {
    co_await NextFrame{};
    ++steps;
  };
  Kelto::StaticRoutineRunner::StartRoutine(r());
  // The load falls between the start and the first resume: a routine held by an object of the old
  // scene would end here.
  SceneManager::LoadScene("next");
  Step();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(Kelto::StaticRoutineRunner::Runner()->gameObject()->scene().name(), "DontDestroyOnLoad");
}

}  // namespace
}  // namespace kt
