/*
 * Checks when component callbacks run and in what order: on adding, activating, reparenting,
 * stepping and destroying, and when something throws. Recorder appends its tag and the callback's
 * name to the global g_calls, and tests compare that list with an expected sequence, clearing it
 * between phases so that a comparison covers only the latest actions. Activity changes and Destroy
 * run their callbacks inside the call itself, while Start and the update callbacks wait for Step.
 * Small components local to a test, such as Counter and Waiter, cover what the recorder cannot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/frame_hooks.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/routine.h"
#include "platform/engine/scene.h"
#include "platform/engine/time.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

// Shared by all Recorders and kept across the tests of a process, so Lifecycle::SetUp empties it
// before each test.
std::vector<std::string> g_calls;

struct Recorder : Component {
  std::string tag = "r";
  void Awake() override { g_calls.push_back(tag + ".Awake"); }
  void OnEnable() override { g_calls.push_back(tag + ".OnEnable"); }
  void Start() override { g_calls.push_back(tag + ".Start"); }
  void FixedUpdate() override { g_calls.push_back(tag + ".FixedUpdate"); }
  void Update() override { g_calls.push_back(tag + ".Update"); }
  void LateUpdate() override { g_calls.push_back(tag + ".LateUpdate"); }
  void OnGUI() override { g_calls.push_back(tag + ".OnGUI"); }
  void OnDisable() override { g_calls.push_back(tag + ".OnDisable"); }
  void OnDestroy() override { g_calls.push_back(tag + ".OnDestroy"); }
};

class Lifecycle : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_calls.clear();
  }
};

TEST_F(Lifecycle, MomentsRunInOrder) {
  auto* go = GameObject::Create("a");
  go->AddComponent<Recorder>();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.Awake", "r.OnEnable"}));
  g_calls.clear();
  Step(0.02);  // exactly one fixed step
  // In an object's first frame Start comes ahead of even the first FixedUpdate.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.Start", "r.FixedUpdate", "r.Update", "r.LateUpdate", "r.OnGUI"}));
  g_calls.clear();
  go->SetActive(false);
  go->SetActive(true);
  Destroy(go);
  // No Step follows Destroy: OnDisable and OnDestroy have both run by the time it returns.
  // Toggling the object repeats neither Awake nor Start.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.OnDisable", "r.OnEnable", "r.OnDisable", "r.OnDestroy"}));
}

TEST_F(Lifecycle, InactiveObjectDefersAwakeUntilActivated) {
  auto* parent = GameObject::Create("p");
  parent->SetActive(false);
  auto* child = GameObject::Create("c", parent->transform());
  child->AddComponent<Recorder>();
  EXPECT_TRUE(g_calls.empty());
  Step();
  EXPECT_TRUE(g_calls.empty());
  parent->SetActive(true);
  // Awake has been pending since AddComponent. Activating the parent releases it, although the
  // child's own active flag never changed.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.Awake", "r.OnEnable"}));
}

TEST_F(Lifecycle, DisabledComponentAwakesButNeitherEnablesNorUpdates) {
  auto* go = GameObject::Create("a");
  go->SetActive(false);
  auto* r = go->AddComponent<Recorder>();
  // The component is switched off while its object is inactive, so when Awake comes due it still
  // runs but OnEnable is skipped.
  r->SetEnabled(false);
  go->SetActive(true);
  Step();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.Awake"}));
  g_calls.clear();
  r->SetEnabled(true);
  // A frame this short reaches no fixed step, so FixedUpdate is absent below. Start was held back
  // while the component was disabled and runs now.
  Step(0.001);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.OnEnable", "r.Start", "r.Update", "r.LateUpdate", "r.OnGUI"}));
  EXPECT_TRUE(r->isActiveAndEnabled());
}

TEST_F(Lifecycle, ComponentAddedDuringUpdateStartsNextFrame) {
  struct Spawner : Component {
    bool done = false;
    void Update() override {
      if (done) return;
      done = true;
      gameObject()->AddComponent<Recorder>();
    }
  };
  GameObject::Create("a")->AddComponent<Spawner>();
  Step(0.001);
  // Not started yet, so no LateUpdate or UI pass in its first frame.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.Awake", "r.OnEnable"}));
  g_calls.clear();
  Step(0.001);
  EXPECT_EQ(g_calls.front(), "r.Start");
}

TEST_F(Lifecycle, DestroyedObjectReadsAbsentAtOnceAndIsReleasedAtEndOfFrame) {
  auto* go = GameObject::Create("a");
  auto* r = go->AddComponent<Recorder>();
  Ref<GameObject> ref(go);
  Ref<Recorder> cref(r);
  auto* child = GameObject::Create("child", go->transform());
  Ref<GameObject> child_ref(child);
  Destroy(go);
  // Refs read false as soon as the object is destroyed, before any Step, and this includes Refs to
  // its components and children.
  EXPECT_FALSE(ref);
  EXPECT_FALSE(cref);
  EXPECT_FALSE(child_ref);
  EXPECT_TRUE(ref == nullptr);
  // Access through a dead Ref throws instead of reading the destroyed component.
  EXPECT_THROW(cref->tag, NullReferenceError);
  Destroy(go);  // a second destroy is ignored
  Step();
  EXPECT_EQ(FindGameObject("a"), nullptr);
  EXPECT_EQ(g_calls.back(), "r.OnDestroy");
}

TEST_F(Lifecycle, ErrorsInMomentsAreLoggedAndTheLoopGoesOn) {
  struct Thrower : Component {
    void Update() override { throw std::runtime_error("boom"); }
  };
  LogCapture log;
  GameObject::Create("a")->AddComponent<Thrower>();
  GameObject::Create("b")->AddComponent<Recorder>();
  Step();
  EXPECT_TRUE(log.ContainsSubstring("boom"));
  // The Update of b is still recorded although the one on a threw in the same frame.
  EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "r.Update"), g_calls.end());
}

// A network handler throwing from a poll hook, a routine's wait, a scene event
// listener or a scene's builder: each is logged where it was called and the
// rest of the frame runs.
TEST_F(Lifecycle, WhatCallbacksThrowIsLoggedAndTheFrameGoesOn) {
  struct Waiter : Component {
    bool ended = false;
    int asked = 0;
    Routine Run() {
      // Asked once at the await, then in the frame's routine phases.
      WaitUntil never{[this]() -> bool {
        // An int is not a std::exception, so it can only be logged as unknown. The first ask
        // returns false, which lets the routine suspend before the throw.
        if (++asked > 1) throw 42;
        return false;
      }};
      co_await never;
      ended = true;
    }
  };
  LogCapture log;
  int later_hook = 0, later_listener = 0;
  ScopedPollHook a([] { throw std::runtime_error("OnOpen failed"); });
  ScopedPollHook b([] { throw 7; });
  ScopedPollHook c([&] { ++later_hook; });
  SceneManager::RegisterFactory("broken", [](Scene) { throw "no scene"; });
  SceneManager::SceneLoaded().Add([](Scene, LoadSceneMode) { throw std::logic_error("listener failed"); });
  SceneManager::SceneLoaded().Add([&](Scene, LoadSceneMode) { ++later_listener; });
  GameObject::Create("r")->AddComponent<Recorder>();
  auto* waiter = GameObject::Create("w")->AddComponent<Waiter>();
  waiter->StartRoutine(waiter->Run());
  // The builder runs inside Step, not here, so its throw has to be caught by the frame loop.
  SceneManager::LoadSceneAsync("broken", LoadSceneMode::Additive);

  ASSERT_NO_THROW(Step());
  ASSERT_NO_THROW(Step());
  EXPECT_EQ(later_hook, 2);
  // SceneLoaded is raised even though the scene's builder threw, and the second listener is called
  // even though the first threw.
  EXPECT_EQ(later_listener, 1);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "r.Update"), 2);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "r.OnGUI"), 2);
  EXPECT_FALSE(waiter->ended);
  // A hook stays registered after it throws, so two frames give two lines.
  EXPECT_EQ(log.Count("std::runtime_error: OnOpen failed"), 2);
  EXPECT_EQ(log.Count("unknown exception in a frame hook"), 2);
  EXPECT_EQ(log.Count("unknown exception in a routine's wait"), 1);  // the routine ends
  EXPECT_TRUE(log.Contains("unknown exception while building scene broken"));
  EXPECT_TRUE(log.Contains("std::logic_error: listener failed"));
  SceneManager::Unregister("broken");
}

TEST_F(Lifecycle, FixedStepsFollowTheScaledClock) {
  struct Counter : Component {
    int fixed = 0;
    void FixedUpdate() override { ++fixed; }
  };
  auto* c = GameObject::Create("a")->AddComponent<Counter>();
  Step(0.05);  // 0.02 and 0.04
  // Fixed steps fall every 0.02 s, so 0.05 s covers two and leaves 0.01 s over.
  EXPECT_EQ(c->fixed, 2);
  EXPECT_DOUBLE_EQ(Time::fixedTime(), 0.04);
  Time::SetTimeScale(0);
  // At scale 0 the scaled clock stays at 0.05 and keeps its remainder, while the unscaled clock
  // goes to 0.05 + 1.0.
  Step(1.0);
  EXPECT_EQ(c->fixed, 2);
  EXPECT_DOUBLE_EQ(Time::unscaledTime(), 1.05);
  Time::SetTimeScale(1);
  Step(0.01);  // scaled 0.06: one more step
  EXPECT_EQ(c->fixed, 3);
  // The frame stepped at time scale 0 is counted too.
  EXPECT_EQ(Time::frameCount(), 3);
}

TEST_F(Lifecycle, SetParentToInactiveParentDisables) {
  auto* a = GameObject::Create("a");
  a->AddComponent<Recorder>();
  auto* hidden = GameObject::Create("hidden");
  hidden->SetActive(false);
  g_calls.clear();
  a->transform()->SetParent(hidden->transform());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"r.OnDisable"}));
  // activeInHierarchy takes in the inactive new parent; activeSelf is the object's own flag and
  // survives the move.
  EXPECT_FALSE(a->activeInHierarchy());
  EXPECT_TRUE(a->activeSelf());
}

TEST_F(Lifecycle, FindObjectsOfTypeSeesActiveObjectsInCreationOrder) {
  auto* a = GameObject::Create("a")->AddComponent<Recorder>();
  auto* b = GameObject::Create("b")->AddComponent<Recorder>();
  auto* c = GameObject::Create("c")->AddComponent<Recorder>();
  b->gameObject()->SetActive(false);
  c->SetEnabled(false);  // disabled components on active objects count
  EXPECT_EQ(FindObjectsOfType<Recorder>(), (std::vector<Recorder*>{a, c}));
  // Passing true also finds b, whose object is inactive.
  EXPECT_EQ(FindObjectsOfType<Recorder>(true).size(), 3u);
}

}  // namespace
}  // namespace kt
