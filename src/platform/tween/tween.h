// The tweening engine: animations of a value over a duration with an ease and a
// delay, groups of them (sequences), ids, and kill by id or target.
//
// Contracts:
//  - Tweens advance once per frame, on the scaled clock, in the frame hooks at the
//    start of the frame (before components update). A tween created during a frame
//    (or between frames) makes its first step in the next frame, by the scaled time
//    that passed since it was created; so with the manual driver a tween of 0.2 s
//    created in a frame at time T ends in the first frame whose time reaches T + 0.2
//    (within a microsecond, so frame times built from sums of deltas land exactly).
//  - Positions count the delay: a tween's timeline is [0, delay + body x loops].
//    Start values (the "from" of a move, fade or getter-based tween) are read when
//    the delay has passed, on the tween's first step; FromTo values are fixed.
//  - Callbacks run on the main thread inside the frame hook, in this order within
//    one step: OnStart (first step after the delay), the value is applied, OnUpdate,
//    and, on the final step, OnComplete (once). OnKill runs when a tween is killed
//    before completing, also when its target is destroyed.
//  - A tween whose target (SetTarget) or written object (a move's node, a fade's
//    graphic) is destroyed is killed before it touches anything again; inside a
//    sequence only that member stops, the rest plays on.
//  - A sequence's members are driven by the sequence: a tween that joins one is no
//    longer stepped or found (Kill by id or target) on its own. Members start at
//    their insertion time and each member's delay counts into its span. A sequence
//    loops by restarting; Yoyo applies to single tweens only.
//  - Completed and killed tweens are dropped by the engine; handles stay safe to
//    query. Everything is main-thread only; an engine reset kills every tween
//    without callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/engine/math.h"
#include "platform/engine/object.h"
#include "platform/tween/ease.h"
#pragma GCC visibility push(default)

namespace kt {

class CanvasGroup;
class Graphic;
class RectTransform;
class Transform;

namespace detail {
class TweenCore;
class SequenceCore;
}  // namespace detail

enum class LoopType { Restart, Yoyo };

// A handle to one tween (or sequence). A default-constructed handle refers to
// nothing; every operation on it does nothing and queries answer false or 0.
class Tween {
 public:
  Tween() = default;
  explicit Tween(std::shared_ptr<detail::TweenCore> core) : core_(std::move(core)) {}

  bool valid() const { return static_cast<bool>(core_); }
  // Not yet completed or killed.
  bool IsActive() const;
  bool IsPlaying() const;  // active and not paused
  bool IsComplete() const;
  bool IsStarted() const;  // the delay has passed
  bool IsNested() const;   // a member of a sequence

  // Settings, chained. They are meant for a tween that has not started yet.
  Tween& SetEase(Ease ease);
  Tween& SetDelay(double seconds);
  // loops < 0: for ever (Duration becomes infinite). 0 counts as 1.
  Tween& SetLoops(int loops, LoopType type = LoopType::Restart);
  Tween& SetId(std::string id);
  // The object the tween belongs to: Kill(target) finds it, and its destruction
  // kills the tween.
  Tween& SetTarget(const Object* target);
  Tween& OnStart(std::function<void()> fn);
  Tween& OnUpdate(std::function<void()> fn);
  Tween& OnComplete(std::function<void()> fn);
  Tween& OnKill(std::function<void()> fn);

  // Delay plus one loop, or plus every loop.
  double Duration(bool include_loops = true) const;
  // Position on the timeline, delay included.
  double Elapsed() const;
  const std::string& Id() const;

  void Pause();
  void Play();
  // Jumps to the end (running the callbacks on the way) and completes.
  void Complete();
  // Stops here; with `complete`, jumps to the end first.
  void Kill(bool complete = false);

  bool operator==(const Tween& o) const { return core_ == o.core_; }

 protected:
  friend class Sequence;
  std::shared_ptr<detail::TweenCore> core_;
};

// A group of tweens on one timeline. Append puts a tween after everything so far,
// Join starts it together with the tween added last, Insert at a given time.
class Sequence : public Tween {
 public:
  Sequence() = default;
  static Sequence Create();

  Sequence& Append(const Tween& tween);
  Sequence& Join(const Tween& tween);
  Sequence& Insert(double at, const Tween& tween);
  Sequence& AppendInterval(double seconds);
  Sequence& AppendCallback(std::function<void()> fn);
  Sequence& InsertCallback(double at, std::function<void()> fn);

 private:
  explicit Sequence(std::shared_ptr<detail::TweenCore> core) : Tween(std::move(core)) {}
  detail::SequenceCore* seq() const;
  bool Adopt(const Tween& tween, double at);
};

template <typename T>
concept TweenValue = std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int32_t> ||
                     std::is_same_v<T, std::int64_t> || std::is_same_v<T, Vector2> || std::is_same_v<T, Vector3> ||
                     std::is_same_v<T, Color>;

// Factories and the engine-wide operations.
class Tweens {
 public:
  // A value read by `getter` when the tween starts, driven to `end`, written
  // through `setter` on every step. Integers round to the nearest value.
  template <TweenValue T>
  static Tween To(std::type_identity_t<std::function<T()>> getter, std::type_identity_t<std::function<void(T)>> setter,
                  T end, double duration);
  // The same from a fixed start value; `on_step` receives every value.
  template <TweenValue T>
  static Tween FromTo(T from, T to, double duration, std::type_identity_t<std::function<void(T)>> on_step);

  // Moves a node in world or local space; snapping rounds to whole units.
  static Tween Move(Transform* node, Vector3 to, double duration, bool snapping = false);
  static Tween LocalMove(Transform* node, Vector3 to, double duration, bool snapping = false);
  // Turns a node the shortest way to the rotation of the Euler angles `to`.
  static Tween Rotate(Transform* node, Vector3 to, double duration);
  static Tween LocalRotate(Transform* node, Vector3 to, double duration);
  static Tween Scale(Transform* node, Vector3 to, double duration);
  // A graphic's colour alpha; an opacity group's alpha.
  static Tween Fade(Graphic* graphic, float to, double duration);
  static Tween Fade(CanvasGroup* group, float to, double duration);
  static Tween SizeDelta(RectTransform* rect, Vector2 to, double duration);
  static Tween AnchorPos(RectTransform* rect, Vector2 to, double duration);

  // Top-level tweens with this id or target; returns how many were killed.
  static int Kill(const std::string& id, bool complete = false);
  static int Kill(const Object* target, bool complete = false);
  static int KillAll(bool complete = false);
  static bool IsTweening(const std::string& id);
  static bool IsTweening(const Object* target);
  // Top-level tweens the engine is driving.
  static int ActiveCount();
};

}  // namespace kt
#pragma GCC visibility pop
