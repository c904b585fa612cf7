/*
 * Plays tweens and sequences frame by frame and compares the values they write, the callbacks they
 * run and the number still active. A tween plays from its creation without anyone keeping its
 * handle, and Step moves the timeline on by the given seconds. Members added to a Sequence are
 * driven by it and no longer count as active themselves. The last test needs no frames and samples
 * the easing curves directly.
 */
#include "platform/tween/tween.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/engine/ui.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class TweenTest : public test::EngineTest {};

TEST_F(TweenTest, ValueTweenIsFrameExactAndCompletesOnce) {
  std::vector<float> seen;
  int completed = 0;
  Tweens::FromTo(0.0f, 10.0f, 1.0, [&](float v) { seen.push_back(v); })
      .SetEase(Ease::Linear)
      .OnComplete([&] { ++completed; });
  // Nine tenths of a second along a linear path from 0 to 10 give about 9; repeated float steps
  // make the near comparison necessary.
  for (int i = 0; i < 9; ++i) Step(0.1);
  EXPECT_NEAR(seen.back(), 9.0f, 1e-4);
  EXPECT_EQ(completed, 0);
  Step(0.1);
  // Compared exactly: the last call must deliver the end value itself, not a sum that comes close.
  EXPECT_EQ(seen.back(), 10.0f);
  EXPECT_EQ(completed, 1);
  Step(0.1);
  // Ten values after eleven frames: the setter is not called at creation, nor after the end.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(Tweens::ActiveCount(), 0);
}

TEST_F(TweenTest, ThrowingCallbackIsLoggedAndTheTweenStillEnds) {
  LogCapture log;
  float other = 0;
  // The throwing tween is made first, so the second one shows that others in the same frame still
  // get their update. A null setter is allowed and leaves a pure timer.
  Tweens::FromTo(0.0f, 1.0f, 0.1, nullptr).OnComplete([] { throw std::runtime_error("callback failed"); });
  Tweens::FromTo(0.0f, 1.0f, 0.1, [&](float v) { other = v; });
  for (int i = 0; i < 3; ++i) ASSERT_NO_THROW(Step(0.1));
  EXPECT_EQ(other, 1.0f);
  EXPECT_EQ(log.Count("std::runtime_error: callback failed"), 1);
  EXPECT_EQ(Tweens::ActiveCount(), 0);
}

TEST_F(TweenTest, EveryValueTypeReachesItsEnd) {
  double d = 0;
  std::int32_t i = 0;
  std::int64_t l = 0;
  Vector2 v2;
  Vector3 v3;
  Tweens::FromTo(1.0, 3.0, 0.5, [&](double v) { d = v; }).SetEase(Ease::Linear);
  Tweens::FromTo<std::int32_t>(0, 10, 0.5, [&](std::int32_t v) { i = v; }).SetEase(Ease::Linear);
  // The end value does not fit into 32 bits, so a detour through a narrower integer would show.
  Tweens::FromTo<std::int64_t>(0, 5'000'000'000LL, 0.5, [&](std::int64_t v) { l = v; }).SetEase(Ease::Linear);
  Tweens::FromTo(Vector2{0, 0}, Vector2{2, 4}, 0.5, [&](Vector2 v) { v2 = v; });
  Tweens::FromTo(Vector3{0, 0, 0}, Vector3{1, 2, 3}, 0.5, [&](Vector3 v) { v3 = v; });
  // A quarter of the duration. 0.125 and 0.5 are exact in binary, so the double can be compared
  // exactly: 1 + 2 * 0.25 = 1.5.
  Step(0.125);
  EXPECT_DOUBLE_EQ(d, 1.5);
  EXPECT_EQ(i, 2);  // 2.5: integers round to the nearest, ties to even
  EXPECT_EQ(l, 1'250'000'000LL);
  Step(0.375);
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(i, 10);
  EXPECT_EQ(l, 5'000'000'000LL);
  EXPECT_EQ(v2, (Vector2{2, 4}));
  EXPECT_EQ(v3, (Vector3{1, 2, 3}));
}

TEST_F(TweenTest, DelayCountsIntoDurationAndStartValueIsReadAfterIt) {
  auto* go = GameObject::Create("n");
  auto t = Tweens::Move(go->transform(), {10, 0, 0}, 0.2).SetDelay(0.3).SetEase(Ease::Linear);
  EXPECT_DOUBLE_EQ(t.Duration(), 0.5);
  Step(0.1);
  go->transform()->SetPosition({4, 0, 0});  // moved while the tween waits
  Step(0.1);
  Step(0.1);
  // 0.3 s have passed, which is the whole delay: the tween has begun from x = 4 but has not moved
  // yet.
  EXPECT_TRUE(t.IsStarted());
  EXPECT_EQ(go->transform()->position(), (Vector3{4, 0, 0}));
  Step(0.1);
  // Halfway from 4 to 10 is 7; a start value read at creation would have given 5.
  EXPECT_NEAR(go->transform()->position().x, 7.0f, 1e-4);
  Step(0.1);
  EXPECT_EQ(go->transform()->position(), (Vector3{10, 0, 0}));
  EXPECT_TRUE(t.IsComplete());
}

TEST_F(TweenTest, TweenMadeDuringAFrameStepsFromTheNextOne) {
  auto* go = GameObject::Create("n");
  Step(0.1);
  float x = 0;
  // The completion callback adds a tween while the running ones are being updated, so the set of
  // tweens grows in the middle of a frame.
  Tweens::FromTo(0.0f, 1.0f, 0.2, [&](float v) { x = v; })
      .SetEase(Ease::Linear)
      .OnComplete([&] { Tweens::Move(go->transform(), {5, 0, 0}, 0.1); });
  Step(0.1);
  Step(0.1);
  EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(go->transform()->position().x, 0.0f);  // the follow-up was made in this frame
  // The follow-up's whole 0.1 s fit into this frame, which takes it from 0 straight to 5.
  Step(0.1);
  EXPECT_EQ(go->transform()->position().x, 5.0f);
}

TEST_F(TweenTest, SequenceJoinsAppendsAndKnowsItsDuration) {
  std::vector<std::string> log;
  auto s = Sequence::Create();
  s.Append(Tweens::FromTo(0.0f, 1.0f, 0.2, nullptr).OnComplete([&] { log.push_back("a"); }));
  // Join starts together with the member appended last, here at 0, so the delay of 0.3 and the 0.1
  // of play end at 0.4, later than that member's 0.2.
  s.Join(Tweens::FromTo(0.0f, 1.0f, 0.1, nullptr).SetDelay(0.3).OnComplete([&] { log.push_back("b"); }));
  // Append places things at the current end: the callback fires at 0.4 and takes no time, and the
  // next tween runs from 0.4 to 0.6.
  s.AppendCallback([&] { log.push_back("mid"); });
  s.Append(Tweens::FromTo(0.0f, 1.0f, 0.2, nullptr).OnComplete([&] { log.push_back("c"); }));
  s.OnComplete([&] { log.push_back("seq"); });
  EXPECT_DOUBLE_EQ(s.Duration(), 0.6);  // the joined member ends at 0.4
  EXPECT_EQ(Tweens::ActiveCount(), 1);  // members are driven by the group
  s.SetLoops(3);
  // Three passes of 0.6; passing false asks for a single pass.
  EXPECT_DOUBLE_EQ(s.Duration(), 1.8);
  EXPECT_DOUBLE_EQ(s.Duration(false), 0.6);
  s.SetLoops(1);
  auto late = Tweens::FromTo(0.0f, 1.0f, 0.1, nullptr);
  auto inner = Sequence::Create();
  inner.Append(late);
  s.Insert(0, inner);
  // The change has to pass through two levels, from the tween to the inner sequence to the outer
  // one: 0.65 + 0.1 = 0.75, beyond the 0.6 of the other members.
  late.SetDelay(0.65);  // a member's timing changed after it joined
  EXPECT_DOUBLE_EQ(s.Duration(), 0.75);
  late.SetDelay(0);
  EXPECT_DOUBLE_EQ(s.Duration(), 0.6);
  for (int i = 0; i < 4; ++i) Step(0.1);
  // "b" and "mid" both fall on 0.4, and the member that ends there reports before the callback
  // placed after it.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "mid"}));
  Step(0.1);
  Step(0.1);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "mid", "c", "seq"}));
}

TEST_F(TweenTest, SequenceLoopsReplayTheirMembers) {
  int members = 0, done = 0;
  auto s = Sequence::Create();
  s.Append(Tweens::FromTo(0.0f, 1.0f, 0.1, nullptr).OnComplete([&] { ++members; }));
  s.SetLoops(3).OnComplete([&] { ++done; });
  for (int i = 0; i < 2; ++i) Step(0.1);
  EXPECT_EQ(members, 2);
  // Only 0.1 s of the third pass was left; the surplus must not start a fourth or complete the
  // group twice.
  Step(0.25);  // one frame past the end
  EXPECT_EQ(members, 3);
  EXPECT_EQ(done, 1);
}

TEST_F(TweenTest, YoyoLoopsComeBack) {
  float x = -1;
  Tweens::FromTo(0.0f, 4.0f, 0.1, [&](float v) { x = v; }).SetEase(Ease::Linear).SetLoops(2, LoopType::Yoyo);
  Step(0.1);
  EXPECT_EQ(x, 4.0f);
  // The second pass runs from 4 back to 0, so half of its 0.1 s gives 2, and it ends on the start
  // value.
  Step(0.05);
  EXPECT_NEAR(x, 2.0f, 1e-4);
  Step(0.05);
  EXPECT_EQ(x, 0.0f);
}

TEST_F(TweenTest, KillByIdOrTargetOnlyHitsMatchingTopLevelTweens) {
  auto* a = GameObject::Create("a");
  auto* b = GameObject::Create("b");
  int completed = 0;
  Tweens::Move(a->transform(), {1, 0, 0}, 1).SetId("fly");
  Tweens::Move(b->transform(), {1, 0, 0}, 1).SetId("fly").OnComplete([&] { ++completed; });
  Tweens::Move(b->transform(), {0, 1, 0}, 1).SetId("other");
  auto seq = Sequence::Create();
  seq.Append(Tweens::Move(a->transform(), {0, 0, 1}, 1).SetId("fly"));  // nested: not found by id
  // The group's own target lets Kill find it through b, although its member moves a.
  seq.SetTarget(b->transform());
  EXPECT_TRUE(Tweens::IsTweening("fly"));
  // The second argument completes each tween before it is removed, which is why the callback runs
  // and b lands on its end position.
  EXPECT_EQ(Tweens::Kill("fly", true), 2);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(b->transform()->position().x, 1.0f);  // completed on the way out
  EXPECT_FALSE(Tweens::IsTweening("fly"));
  EXPECT_EQ(Tweens::Kill(b->transform()), 2);  // "other" and the sequence
  EXPECT_EQ(Tweens::ActiveCount(), 0);
  // Nothing of a is left: its own tween went with the id, and the nested one went with its
  // sequence.
  EXPECT_EQ(Tweens::Kill(a->transform()), 0);
}

TEST_F(TweenTest, DestroyedTargetStopsTheTweenWithoutTouchingIt) {
  auto* go = GameObject::Create("chip");
  auto* img = go->AddComponent<Image>();
  auto* other = GameObject::Create("other");
  bool completed = false, killed = false;
  auto fade = Tweens::Fade(img, 0, 0.2).OnComplete([&] { completed = true; }).OnKill([&] { killed = true; });
  auto s = Sequence::Create();
  s.Append(Tweens::Scale(go->transform(), {2, 2, 2}, 0.2));
  s.Join(Tweens::Move(other->transform(), {3, 0, 0}, 0.2));
  Step(0.1);
  Destroy(go);
  Step(0.1);
  Step(0.1);
  EXPECT_FALSE(completed);
  // OnKill runs however a tween ends early, while OnComplete is kept for those that reach their
  // end.
  EXPECT_TRUE(killed);
  EXPECT_FALSE(fade.IsActive());
  EXPECT_TRUE(s.IsComplete());  // the other member played on
  EXPECT_EQ(other->transform()->position().x, 3.0f);
}

TEST_F(TweenTest, GroupTargetDestroyedStopsTheWholeGroup) {
  auto* owner = GameObject::Create("stack");
  auto* chip = GameObject::Create("chip");
  auto s = Sequence::Create();
  s.Append(Tweens::Move(chip->transform(), {3, 0, 0}, 0.2).SetEase(Ease::Linear));
  s.SetTarget(owner->transform());
  Step(0.1);
  Destroy(owner);
  Step(0.1);
  // The chip still exists but stays at 3 * 0.5 = 1.5, because the group's target decides for all
  // members.
  EXPECT_NEAR(chip->transform()->position().x, 1.5f, 1e-4);
  EXPECT_FALSE(s.IsActive());
}

TEST_F(TweenTest, RotationTurnsTheShortestWay) {
  auto* go = GameObject::Create("card");
  go->transform()->SetEulerAngles({0, 170, 0});
  // -170 is the same heading as 190, only 20 degrees on from 170; plain interpolation of the
  // numbers would swing back through 0.
  Tweens::Rotate(go->transform(), {0, -170, 0}, 0.2).SetEase(Ease::Linear);
  Step(0.1);
  EXPECT_NEAR(go->transform()->eulerAngles().y, 180.0f, 0.05f);  // through 180, not through 0
  Step(0.1);
  EXPECT_NEAR(go->transform()->eulerAngles().y, 190.0f, 0.05f);

  auto* child = GameObject::Create("child", go->transform());
  // The angle is relative to the parent, so the parent's 190 degrees do not enter, and -90 reads
  // back as 270.
  Tweens::LocalRotate(child->transform(), {0, -90, 0}, 0.2);
  Step(0.2);
  EXPECT_NEAR(child->transform()->localEulerAngles().y, 270.0f, 0.05f);
}

TEST_F(TweenTest, FadesActOnGraphicAlphaAndOpacityGroups) {
  auto* go = GameObject::Create("panel");
  auto* img = go->AddComponent<Image>();
  // Unequal colour channels reveal a fade that touches more than alpha.
  img->color = Color{0.5f, 0.25f, 1, 1};
  auto* group = go->AddComponent<CanvasGroup>();
  Tweens::Fade(img, 0, 0.1);
  Tweens::Fade(group, 0.5f, 0.1);
  Step(0.1);
  EXPECT_EQ(img->color, (Color{0.5f, 0.25f, 1, 0}));
  EXPECT_EQ(group->alpha, 0.5f);
}

TEST_F(TweenTest, PauseHoldsTheTimeline) {
  float x = 0;
  auto t = Tweens::FromTo(0.0f, 1.0f, 0.2, [&](float v) { x = v; }).SetEase(Ease::Linear);
  Step(0.1);
  t.Pause();
  // Longer than the 0.1 s still to play, so a tween that ignored the pause would have finished
  // here.
  Step(0.5);
  EXPECT_NEAR(x, 0.5f, 1e-5);
  t.Play();
  Step(0.1);
  EXPECT_EQ(x, 1.0f);
}

TEST_F(TweenTest, EngineResetDropsTweensWithoutCallbacks) {
  bool called = false;
  auto t = Tweens::FromTo(0.0, 1.0, 1.0, [&](double) { called = true; }).OnComplete([&] { called = true; });
  // The tween has not stepped yet, and the two seconds that follow exceed its duration; a survivor
  // would call both the setter and OnComplete.
  ResetAll();
  Step(2);
  EXPECT_FALSE(called);
  EXPECT_FALSE(t.IsActive());
  // and the engine works again after the reset
  double v = 0;
  Tweens::FromTo(0.0, 1.0, 0.1, [&](double x) { v = x; });
  Step(0.1);
  EXPECT_EQ(v, 1.0);
}

TEST(Ease, EveryCurveStartsAtZeroAndEndsAtOne) {
  // Walks the enum by number, so the curves must stay contiguous, and one added after InOutBack
  // would not be covered.
  for (int e = static_cast<int>(Ease::Linear); e <= static_cast<int>(Ease::InOutBack); ++e) {
    EXPECT_EQ(EaseValue(static_cast<Ease>(e), 0), 0.0f) << e;
    EXPECT_EQ(EaseValue(static_cast<Ease>(e), 1), 1.0f) << e;
    // Guards against a curve that is right only at its exact end and jumps there.
    EXPECT_NEAR(EaseValue(static_cast<Ease>(e), 0.999f), 1.0f, 0.02f) << e;
  }
  // Twice as near to the end as a straight line would be: 1 - 0.5 * 0.5 = 0.75.
  EXPECT_FLOAT_EQ(EaseValue(kDefaultEase, 0.5f), 0.75f);
}

}  // namespace
}  // namespace kt
