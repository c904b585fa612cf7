/*
 * Exercises coroutine routines and timed calls started on a component: the frame in which each
 * kind of wait resumes, how errors travel, and what ends a routine early. StartRoutine runs the
 * body at once up to its first wait, and Step or Engine::StepFrames then resumes it. The Routines
 * fixture makes a new host for each test, and the routines depend on it: deactivating or
 * destroying its object drops them. Lambdas with captures are kept in named locals, because a
 * coroutine reads its captures from the closure object, which must outlive every resume.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

struct Host : Component {
  std::vector<std::string> log;
  void Update() override { log.push_back("update"); }
};

class Routines : public test::EngineTest {
 protected:
  Host* host = nullptr;
  void SetUp() override {
    EngineTest::SetUp();
    host = GameObject::Create("host")->AddComponent<Host>();
  }
  std::int64_t frame() const { return Time::frameCount(); }
};

TEST_F(Routines, EachWaitResumesOnTheRightFrame) {
  std::vector<std::pair<std::string, std::int64_t>> seen;
  auto r = [&]() -> Routine {
    seen.push_back({"start", frame()});
    co_await NextFrame{};
    seen.push_back({"next", frame()});
    co_await EndOfFrame{};
    seen.push_back({"end", frame()});
    co_await EndOfFrame{};  // awaited in an end-of-frame phase: the next frame's end
    seen.push_back({"end2", frame()});
    // The previous wait ended in frame 2 at t = 0.2, so half a second is due at 0.7, in frame 7.
    // The fixed phase of that frame is already over, so the fixed-step wait below resumes in frame
    // 8.
    co_await WaitSeconds{0.5};
    seen.push_back({"half", frame()});
    co_await NextFixedStep{};
    seen.push_back({"fixed", frame()});
  };
  host->StartRoutine(r());
  EXPECT_EQ(seen.size(), 1u);  // runs at once up to the first wait
  for (int i = 0; i < 60; ++i) Step(0.1);
  std::vector<std::pair<std::string, std::int64_t>> want{
      {"start", 0}, {"next", 1}, {"end", 1}, {"end2", 2}, {"half", 7}, {"fixed", 8}};
  EXPECT_EQ(seen, want);
}

TEST_F(Routines, NextFrameResumesAfterUpdate) {
  auto r = [this]() -> Routine {
    co_await NextFrame{};
    host->log.push_back("routine");
  };
  host->StartRoutine(r());
  Step();
  EXPECT_EQ(host->log, (std::vector<std::string>{"update", "routine"}));
}

TEST_F(Routines, WaitSecondsUsesScaledAndRealSecondsUnscaledTime) {
  bool scaled = false, real = false;
  auto a = [&]() -> Routine {
    co_await WaitSeconds{1};
    scaled = true;
  };
  auto b = [&]() -> Routine {
    co_await WaitRealSeconds{1};
    real = true;
  };
  host->StartRoutine(a());
  host->StartRoutine(b());
  Time::SetTimeScale(0.5f);
  Engine::StepFrames(4, 0.25);  // 1 s real, 0.5 s scaled
  EXPECT_TRUE(real);
  EXPECT_FALSE(scaled);
  // Four more quarter seconds at half speed bring the scaled clock to 1.0.
  Engine::StepFrames(4, 0.25);
  EXPECT_TRUE(scaled);
}

// An object with a bool MoveNext can be awaited directly: true means wait for another step, false
// means done.
struct Countdown {
  int left;
  bool MoveNext() { return --left > 0; }
};

TEST_F(Routines, StepObjectsAndNestedRoutines) {
  std::vector<std::string> seen;
  Countdown op{3};
  auto child = [&]() -> Routine {
    seen.push_back("child-start");
    co_await NextFrame{};
    seen.push_back("child-end@" + std::to_string(frame()));
  };
  auto parent = [&]() -> Routine {
    co_await op;  // stepped at the await (3->2), then frames 1 (->1) and 2 (->0, done)
    seen.push_back("op-done@" + std::to_string(frame()));
    // The child starts within frame 2, as soon as it is awaited. When it ends in frame 3 the
    // parent goes on in that same frame.
    co_await child();
    seen.push_back("after-child@" + std::to_string(frame()));
    co_await Countdown{1};  // finished at once: no suspension
    seen.push_back("instant@" + std::to_string(frame()));
  };
  host->StartRoutine(parent());
  Engine::StepFrames(5, 0.1);
  EXPECT_EQ(seen, (std::vector<std::string>{"op-done@2", "child-start", "child-end@3", "after-child@3", "instant@3"}));
}

TEST_F(Routines, ChildErrorReachesParent) {
  std::string caught;
  auto child = []() -> Routine {
    co_await NextFrame{};
    throw std::runtime_error("child failed");
  };
  auto parent = [&]() -> Routine {
    try {
      // The child has already suspended once when it throws, so the exception comes out of this
      // await on a later frame, where an ordinary catch gets it.
      co_await child();
    } catch (const std::exception& e) {
      caught = e.what();
    }
  };
  host->StartRoutine(parent());
  Step();
  EXPECT_EQ(caught, "child failed");
}

TEST_F(Routines, StopWithOwnerDestroyOrDeactivateAndReleaseLocals) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  int resumed = 0;
  // Passing keep as a parameter makes the coroutine frame own the last reference once token is
  // moved in, so watch expires exactly when that frame is destroyed.
  auto r = [&resumed](std::shared_ptr<int> keep) -> Routine {
    (void)keep;
    for (;;) {
      co_await NextFrame{};
      ++resumed;
    }
  };
  host->StartRoutine(r(std::move(token)));
  Step();
  EXPECT_EQ(resumed, 1);
  host->gameObject()->SetActive(false);
  EXPECT_TRUE(watch.expired());  // the frame and its locals are gone
  host->gameObject()->SetActive(true);
  // Reactivating the object does not bring the stopped routine back.
  Step();
  EXPECT_EQ(resumed, 1);

  auto other = GameObject::Create("other")->AddComponent<Host>();
  // This routine shares the resumed counter, so a resume after its owner is destroyed would raise
  // it past 1.
  auto h = other->StartRoutine(r(nullptr));
  EXPECT_TRUE(h.Running());
  Destroy(other->gameObject());
  EXPECT_FALSE(h.Running());
  Step();
  EXPECT_EQ(resumed, 1);
}

TEST_F(Routines, RoutineThatDestroysItsOwnerEndsCleanly) {
  int after = 0;
  auto r = [&]() -> Routine {
    co_await NextFrame{};
    // The owner is destroyed from inside its own running routine. Nothing after the next wait may
    // run, so after stays 0.
    Destroy(host->gameObject());
    co_await NextFrame{};
    ++after;
  };
  host->StartRoutine(r());
  Engine::StepFrames(3, 0.1);
  EXPECT_EQ(after, 0);
}

TEST_F(Routines, StopOneOrAll) {
  int a = 0, b = 0;
  // The reference parameter lets the two routines count into separate test variables.
  auto loop = [](int& n) -> Routine {
    for (;;) {
      co_await NextFrame{};
      ++n;
    }
  };
  auto ha = host->StartRoutine(loop(a));
  host->StartRoutine(loop(b));
  Step();
  host->StopRoutine(ha);
  Step();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  host->StopAllRoutines();
  Step();
  EXPECT_EQ(b, 2);
}

TEST_F(Routines, StartOnInactiveObjectFailsLoudly) {
  LogCapture log;
  host->gameObject()->SetActive(false);
  auto r = []() -> Routine { co_return; };
  // The returned handle reads false and one error is logged; nothing is thrown.
  EXPECT_FALSE(host->StartRoutine(r()));
  EXPECT_EQ(log.Lines(LogLevel::Error).size(), 1u);
}

TEST_F(Routines, TimedCallsRepeatAndCancel) {
  std::vector<std::int64_t> fired;
  host->Invoke("once", 0.25, [&] { fired.push_back(frame()); });
  host->InvokeRepeating("tick", 0.5, 0.5, [&] { fired.push_back(100 + frame()); });
  EXPECT_TRUE(host->IsInvoking("tick"));
  Engine::StepFrames(10, 0.125);  // t = 0.125 ... 1.25
  // The single call is due at 0.25, in frame 2. The repeating one adds 100 to its frame number and
  // is due at 0.5 and 1.0, in frames 4 and 8; its next turn at 1.5 lies past the tenth frame's
  // 1.25.
  EXPECT_EQ(fired, (std::vector<std::int64_t>{2, 104, 108}));
  host->CancelInvoke("tick");
  EXPECT_FALSE(host->IsInvoking());
  // Runs on to t = 2.5, past 1.5 and 2.0, where tick would have fired again.
  Engine::StepFrames(10, 0.125);
  EXPECT_EQ(fired.size(), 3u);
  // A repeat interval of 0 is rejected with an exception.
  EXPECT_THROW(host->InvokeRepeating("bad", 0, 0, [] {}), ArgumentError);
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// A predicate that owns heap state lives as long as the wait.
TEST_F(Routines, WaitUntilWithCapturesResumesOnceTrue) {
  int resumed = 0;
  int polls = 0;
  auto r = [&]() -> Routine {
    // The size check is reached from the third poll on and needs the captured string to be still
    // intact by then.
    WaitUntil ready{[s = std::string(100, 'x'), &polls] { return ++polls >= 3 && s.size() == 100; }};
    co_await ready;
    ++resumed;
  };
  host->StartRoutine(r());
  Engine::StepFrames(4, 0.1);
  EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// The step taken at the await succeeds and the second one throws, so the error arises inside the
// frame loop and not in StartRoutine.
struct Exploding {
  int steps = 0;
  bool MoveNext() {
    if (++steps > 1) throw std::runtime_error("step failed");
    return true;
  }
};

TEST_F(Routines, AStepObjectThatThrowsEndsOnlyItsRoutine) {
  LogCapture log;
  Exploding op;
  bool after = false;
  auto r = [&]() -> Routine {
    co_await op;
    after = true;
  };
  auto h = host->StartRoutine(r());
  Step();
  EXPECT_FALSE(h.Running());
  EXPECT_FALSE(after);
  EXPECT_TRUE(log.ContainsSubstring("step failed"));
  Step();  // the frame loop goes on
}

}  // namespace
}  // namespace kt
