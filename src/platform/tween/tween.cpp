// Timelines of tweens and sequences, and the engine that steps them from a frame
// hook. Relies on the engine's clocks, frame hooks and object liveness.
#include "platform/tween/tween.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/engine/frame_hooks.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/engine/transform.h"
#include "platform/engine/ui.h"

namespace kt {
namespace detail {

namespace {
// Frame times are sums of deltas and durations are often floats (0.2f is not
// 0.2): a boundary within a microsecond counts as reached.
constexpr double kEps = 1e-6;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A throwing callback is logged where it is called, so that the tween still
// ends as it should and the other tweens of the step still run.
void Fire(const std::function<void()>& fn) {
  if (fn) {
    auto copy = fn;  // the callback may replace itself
    CallLogged(copy, "in a tween callback");
  }
}
}  // namespace

// One timeline and the Goto that moves along it. Subclasses give the length of one loop (Body) and
// draw a point of it (Render). The engine moves top-level cores, a sequence its members.
class TweenCore {
 public:
  virtual ~TweenCore() = default;

  // settings
  Ease ease = kDefaultEase;
  double delay = 0;
  int loops = 1;
  LoopType loop_type = LoopType::Restart;
  std::string id;
  std::int64_t target_id = 0;
  std::shared_ptr<Liveness> target_life;
  std::shared_ptr<Liveness> written_life;  // the object the tween writes to
  std::function<void()> on_start, on_update, on_complete, on_kill;

  // state
  bool started = false;
  bool captured = false;
  bool complete = false;
  bool killed = false;
  bool paused = false;
  bool nested = false;
  bool in_goto = false;
  // Seconds from the start of the delay, so a tween with a 0.5 s delay begins its first loop at
  // 0.5.
  double position = 0;
  double clock = 0;  // top level: scaled time of the last step
  TweenCore* parent = nullptr;  // the sequence this one is a member of (it owns us)

  // Delay or loops changed: the spans of the enclosing sequences are stale.
  virtual void TimingChanged() {
    if (parent) parent->TimingChanged();
  }

  virtual double Body() const = 0;
  double FullOf(double body) const {
    // A negative count loops without end, unless the body has no length; 0 counts as one loop. The
    // delay is spent once, not per loop: delay 0.5, body 2 and 3 loops give 6.5.
    if (loops < 0) return body > 0 ? kInf : delay;
    return delay + body * std::max(loops, 1);
  }
  double Full() const { return FullOf(Body()); }
  bool Gone() const { return (target_life && !target_life->alive) || (written_life && !written_life->alive); }
  bool Done() const { return complete || killed; }

  // Does nothing on a tween that is already complete, so on_kill does not follow on_complete.
  void KillNow() {
    if (Done()) return;
    killed = true;
    Fire(on_kill);
  }

  // Moves to `pos` on the timeline (clamped), applying values and running the
  // callbacks passed on the way. `finish` ends an endless tween at this loop.
  void Goto(double pos, bool finish = false) {
    // A callback may complete or kill its own tween; in_goto turns the nested Goto into a no-op
    // instead of a recursion.
    if (Done() || in_goto) return;
    // Checked before Begin and Render, whose getter and setter may hold raw pointers to the
    // object.
    if (Gone()) {
      KillNow();
      return;
    }
    // Inside the delay only the position advances: no start values are read and no callback runs.
    // Finishing skips this, so a tween can be completed before its delay is over.
    if (!finish && pos + kEps < delay) {
      position = std::max(0.0, pos);
      return;
    }
    const double body = Body();
    const double full = FullOf(body);
    pos = std::clamp(pos, 0.0, full);
    position = pos;
    // Clears the flag on each way out, an exception from a setter included.
    struct Guard {
      bool& flag;
      ~Guard() { flag = false; }
    } guard{in_goto};
    in_goto = true;
    if (!started) {
      started = true;
      // Rewind clears started but not captured, so in a looping sequence on_start runs on each
      // loop while the start values stay those of the first.
      if (!captured) {
        captured = true;
        Begin();
      }
      Fire(on_start);
      if (Done() || Gone()) return;
    }
    double local = std::max(0.0, pos - delay);
    int count = std::max(loops, 1);
    // With body 0.2 and 3 loops, a local time of 0.5999995 counts as the end. A zero-length body
    // finishes here at once, so the else branch below divides by a positive length only.
    bool finished = finish || (loops >= 0 && local + kEps >= body * count) || (loops < 0 && body <= 0);
    int k;
    double within;
    if (finished) {
      k = loops < 0 ? (body > 0 ? static_cast<int>(local / body) : 0) : count - 1;
      within = body;
    } else {
      k = static_cast<int>(std::floor(local / body));
      within = local - k * body;
    }
    // Odd loops run backwards; with 2 Yoyo loops the last index is 1, so a value tween ends on its
    // start value.
    bool reversed = loop_type == LoopType::Yoyo && (k % 2 == 1);
    Render(within, body, reversed, k);
    if (Done()) return;
    if (Gone()) {
      KillNow();
      return;
    }
    Fire(on_update);
    if (finished && !Done()) {
      // Set before on_complete runs, so the callback already sees a finished tween and a Kill from
      // it does nothing.
      complete = true;
      position = full;
      Fire(on_complete);
    }
  }

  // Back to the start of the timeline for a parent's next loop; start values
  // already read are kept.
  virtual void Rewind() {
    if (killed) return;
    started = false;
    complete = false;
    position = 0;
  }

 protected:
  virtual void Begin() {}
  virtual void Render(double within, double body, bool reversed, int loop) = 0;
};

// Eased progress of one loop.
inline float Progress(const TweenCore& c, double within, double body, bool reversed) {
  double t = body > 0 ? std::clamp(within / body, 0.0, 1.0) : 1.0;
  if (within + kEps >= body) t = 1.0;
  // Mirrored before easing, so the way back retraces the same curve: 0.5 s into a reversed 2 s
  // loop eases 0.75.
  if (reversed) t = 1.0 - t;
  return EaseValue(c.ease, static_cast<float>(t));
}

// Declared without a body: each animated type needs its own specialization. Those below return a
// or b itself at the ends, so that the final value carries no rounding error.
template <typename T>
T Interpolate(const T& a, const T& b, float e);

template <>
double Interpolate(const double& a, const double& b, float e) {
  return e >= 1 ? b : (e <= 0 ? a : a + (b - a) * e);
}
template <>
float Interpolate(const float& a, const float& b, float e) {
  return e >= 1 ? b : (e <= 0 ? a : a + (b - a) * e);
}
template <typename I>
I InterpolateInt(I a, I b, float e) {
  if (e >= 1) return b;
  if (e <= 0) return a;
  // long double keeps the difference of two distant 64-bit values from overflowing. Halves go to
  // the even neighbour in the default rounding mode: 0 to 10 at 0.25 is 2.5 and gives 2.
  long double v = static_cast<long double>(a) + (static_cast<long double>(b) - a) * e;
  v = std::nearbyint(v);
  v = std::clamp(v, static_cast<long double>(std::numeric_limits<I>::min()),
                 static_cast<long double>(std::numeric_limits<I>::max()));
  return static_cast<I>(v);
}
template <>
std::int32_t Interpolate(const std::int32_t& a, const std::int32_t& b, float e) {
  return InterpolateInt(a, b, e);
}
template <>
std::int64_t Interpolate(const std::int64_t& a, const std::int64_t& b, float e) {
  return InterpolateInt(a, b, e);
}
template <>
Vector2 Interpolate(const Vector2& a, const Vector2& b, float e) {
  return e >= 1 ? b : (e <= 0 ? a : Vector2{a.x + (b.x - a.x) * e, a.y + (b.y - a.y) * e});
}
template <>
Vector3 Interpolate(const Vector3& a, const Vector3& b, float e) {
  return e >= 1 ? b : (e <= 0 ? a : Vector3::Lerp(a, b, e));
}
template <>
Color Interpolate(const Color& a, const Color& b, float e) {
  return e >= 1 ? b
                : (e <= 0 ? a : Color{a.r + (b.r - a.r) * e, a.g + (b.g - a.g) * e, a.b + (b.b - a.b) * e, a.a + (b.a - a.a) * e});
}
template <>
Quaternion Interpolate(const Quaternion& a, const Quaternion& b, float e) {
  return e >= 1 ? b : (e <= 0 ? a : Quaternion::Slerp(a, b, e));
}

// Animates one value through a setter. Given a getter, the start value is read when the tween
// first starts, not when it is made, so a move appended to a sequence sets out from where the
// earlier ones left the object. Given a fixed start value, Begin leaves it alone. A negative
// duration becomes 0.
template <typename T>
class ValueTweener final : public TweenCore {
 public:
  ValueTweener(std::function<T()> getter, std::function<void(T)> setter, T end, double duration)
      : getter_(std::move(getter)), setter_(std::move(setter)), to_(end), duration_(std::max(0.0, duration)) {}
  ValueTweener(T from, std::function<void(T)> setter, T end, double duration)
      : setter_(std::move(setter)), from_(from), to_(end), duration_(std::max(0.0, duration)) {}

  double Body() const override { return duration_; }
  std::function<T(T)> snap;

 protected:
  void Begin() override {
    if (getter_) from_ = getter_();
  }
  void Render(double within, double body, bool reversed, int) override {
    T v = Interpolate(from_, to_, Progress(*this, within, body, reversed));
    // Applied to each value written, the final one too: with Snap a target of 1.4 ends at 1.
    if (snap) v = snap(v);
    if (setter_) setter_(v);
  }

 private:
  std::function<T()> getter_;
  std::function<void(T)> setter_;
  T from_{};
  T to_{};
  double duration_;
};

// A point in time inside a sequence. As its body has no length, the first Goto at or past its
// start completes it and so runs the function, once per loop of the sequence, because Rewind
// clears complete.
class CallbackCore final : public TweenCore {
 public:
  explicit CallbackCore(std::function<void()> fn) { on_complete = std::move(fn); }
  double Body() const override { return 0; }

 protected:
  void Render(double, double, bool, int) override {}
};

class SequenceCore final : public TweenCore {
 public:
  // start counts from the beginning of the sequence's loop, without the sequence's own delay; a
  // member's delay comes on top of it.
  struct Member {
    double start;
    std::shared_ptr<TweenCore> core;
  };
  std::vector<Member> members;
  // End of the last appended interval. Empty time at the tail belongs to no member, so it is kept
  // here.
  double interval_end = 0;
  double last_start = 0;

  // Cached, so deep groups do not walk their members on every step; a change
  // of a member's timing clears the cache up the chain.
  double Body() const override {
    if (cached_body_ >= 0) return cached_body_;
    double end = interval_end;
    for (auto& m : members) end = std::max(end, m.start + m.core->Full());
    cached_body_ = end;
    return end;
  }
  void TimingChanged() override {
    cached_body_ = -1;
    TweenCore::TimingChanged();
  }
  void AppendInterval(double seconds) {
    interval_end = Body() + std::max(0.0, seconds);
    TimingChanged();
  }
  void AddMember(double at, std::shared_ptr<TweenCore> core) {
    core->parent = this;
    members.push_back({at, std::move(core)});
    TimingChanged();
  }
  void Rewind() override {
    if (killed) return;
    TweenCore::Rewind();
    loop_seen_ = 0;
    for (auto& m : members) m.core->Rewind();
  }

 protected:
  void Render(double within, double body, bool, int loop) override {
    // A sequence replays its members on each loop: first finish the loops the
    // frame skipped past, then start again.
    while (loop_seen_ < loop) {
      // With body 1, a frame that goes from 0.9 to 2.3 plays the rest of loop 0 and all of loop 1,
      // callbacks included, then renders loop 2 at 0.3.
      RenderMembers(body);
      if (Done()) return;
      for (auto& m : members) m.core->Rewind();
      ++loop_seen_;
    }
    RenderMembers(within);
  }

 private:
  void RenderMembers(double at) {
    // By index, since a callback that adds members may reallocate the vector. Members run in the
    // order they were added, not by start time.
    for (size_t i = 0; i < members.size(); ++i) {
      auto core = members[i].core;  // a callback may add members
      double local = at - members[i].start;
      // A member at 1.0 has local -0.6 when the sequence is at 0.4 and is left untouched, so it
      // does not read its start value too early.
      if (core->Done() || (local + kEps < 0 && !core->started)) continue;
      core->Goto(local);
      if (Done() || Gone()) return;
    }
  }
  int loop_seen_ = 0;
  mutable double cached_body_ = -1;
};

// The engine: top-level tweens stepped from one frame hook. A hidden object kept
// across scene loads marks the engine's world; when an engine reset destroys it,
// the tweens of that world are dropped.
class TweenEngine {
 public:
  static TweenEngine& Get() {
    static TweenEngine* engine = new TweenEngine;  // outlives every static that may hold a tween
    return *engine;
  }

  void Add(const std::shared_ptr<TweenCore>& core) {
    // Must come before push_back: EnsureWorld may clear the list, which would drop the new tween
    // as well.
    EnsureWorld();
    core->clock = Time::time();
    list_.push_back(core);
  }

  void Clear() {
    // Sets the flag directly instead of calling KillNow, so no on_kill runs for tweens dropped
    // with their world.
    for (auto& c : list_) c->killed = true;
    list_.clear();
  }

  template <typename Pred>
  int KillWhere(Pred match, bool complete) {
    int n = 0;
    // Callbacks may add tweens, which are not matched, or clear the list, hence both bounds.
    // Finished entries stay in the list until the next step, so the indices hold.
    size_t count = list_.size();
    for (size_t i = 0; i < count && i < list_.size(); ++i) {
      auto c = list_[i];
      if (c->nested || c->Done() || !match(*c)) continue;
      if (complete) c->Goto(c->Full(), true);
      // After a completion this does nothing; it ends the tween when Goto returned early, for
      // instance when called from the tween's own callback.
      c->KillNow();
      ++n;
    }
    return n;
  }
  template <typename Pred>
  bool Any(Pred match) const {
    for (auto& c : list_)
      if (!c->nested && !c->Done() && match(*c)) return true;
    return false;
  }
  int Count() const {
    int n = 0;
    for (auto& c : list_)
      if (!c->nested && !c->Done()) ++n;
    return n;
  }

 private:
  TweenEngine() {
    FrameHooks::AddPoll([this] { Step(); });
  }

  void Step() {
    if (list_.empty()) return;
    double now = Time::time();
    size_t count = list_.size();  // tweens made during this step wait for the next frame
    for (size_t i = 0; i < count && i < list_.size(); ++i) {
      auto c = list_[i];
      if (c->nested || c->Done()) continue;
      if (!c->paused) {
        double d = now - c->clock;
        if (d > 0) c->Goto(c->position + d);
      }
      // Updated while paused too: a tween paused from 3.0 to 8.0 goes on where it was instead of
      // jumping 5 seconds.
      c->clock = now;
    }
    // Erased after the loop, so the indices above stay valid. Nested tweens go as well, since
    // their sequence holds and moves them.
    list_.erase(std::remove_if(list_.begin(), list_.end(), [](auto& c) { return c->nested || c->Done(); }),
                list_.end());
  }

  class WorldMark final : public Component {
   protected:
    void OnDestroy() override { TweenEngine::Get().Clear(); }
  };

  void EnsureWorld() {
    if (mark_) return;
    Clear();  // tweens left from a world that was reset
    GameObject* go = GameObject::Create("[Tweens]");
    go->hideFlags = HideFlags::HideAndDontSave;
    DontDestroyOnLoad(go);
    go->AddComponent<WorldMark>();
    mark_ = go;
  }

  std::vector<std::shared_ptr<TweenCore>> list_;
  Ref<GameObject> mark_;
};

}  // namespace detail

using detail::SequenceCore;
using detail::TweenCore;
using detail::TweenEngine;

// ------------------------------------------------------------------ Tween

bool Tween::IsActive() const { return core_ && !core_->Done(); }
bool Tween::IsPlaying() const { return IsActive() && !core_->paused; }
bool Tween::IsComplete() const { return core_ && core_->complete; }
bool Tween::IsStarted() const { return core_ && core_->started; }
bool Tween::IsNested() const { return core_ && core_->nested; }

Tween& Tween::SetEase(Ease ease) {
  if (core_) core_->ease = ease;
  return *this;
}
Tween& Tween::SetDelay(double seconds) {
  if (core_) {
    core_->delay = std::max(0.0, seconds);
    core_->TimingChanged();
  }
  return *this;
}
Tween& Tween::SetLoops(int loops, LoopType type) {
  if (core_) {
    core_->loops = loops;
    core_->loop_type = type;
    core_->TimingChanged();
  }
  return *this;
}
Tween& Tween::SetId(std::string id) {
  if (core_) core_->id = std::move(id);
  return *this;
}
// The target serves Kill and IsTweening by object, and its death ends the tween. written_life is
// left alone, so a tween given another target still stops when the object it writes to dies.
Tween& Tween::SetTarget(const Object* target) {
  if (core_) {
    core_->target_id = target ? target->InstanceId() : 0;
    core_->target_life = target ? target->life() : nullptr;
  }
  return *this;
}
Tween& Tween::OnStart(std::function<void()> fn) {
  if (core_) core_->on_start = std::move(fn);
  return *this;
}
Tween& Tween::OnUpdate(std::function<void()> fn) {
  if (core_) core_->on_update = std::move(fn);
  return *this;
}
Tween& Tween::OnComplete(std::function<void()> fn) {
  if (core_) core_->on_complete = std::move(fn);
  return *this;
}
Tween& Tween::OnKill(std::function<void()> fn) {
  if (core_) core_->on_kill = std::move(fn);
  return *this;
}

double Tween::Duration(bool include_loops) const {
  if (!core_) return 0;
  return include_loops ? core_->Full() : core_->delay + core_->Body();
}
double Tween::Elapsed() const { return core_ ? core_->position : 0; }
const std::string& Tween::Id() const {
  static const std::string empty;
  return core_ ? core_->id : empty;
}

void Tween::Pause() {
  if (core_) core_->paused = true;
}
void Tween::Play() {
  if (core_) core_->paused = false;
}
void Tween::Complete() {
  if (core_ && !core_->Done()) core_->Goto(core_->Full(), true);
}
void Tween::Kill(bool complete) {
  if (!core_ || core_->Done()) return;
  if (complete) core_->Goto(core_->Full(), true);
  core_->KillNow();
}

// ------------------------------------------------------------------ Sequence

Sequence Sequence::Create() {
  // The engine steps a new sequence without a call to Play. While empty it has zero length and
  // completes on its first step, so members have to be added before that.
  auto core = std::make_shared<SequenceCore>();
  TweenEngine::Get().Add(core);
  return Sequence(core);
}

SequenceCore* Sequence::seq() const { return static_cast<SequenceCore*>(core_.get()); }

bool Sequence::Adopt(const Tween& tween, double at) {
  if (!core_ || !tween.valid()) return false;
  TweenCore* t = tween.core_.get();
  // Refuses the sequence itself and tweens that another sequence holds or that have already run.
  // One still in its delay has not started and is accepted.
  if (t == core_.get() || t->nested || t->started || t->Done()) {
    Log::Warning("Sequence: only a new tween that has not started can join a sequence");
    return false;
  }
  t->nested = true;
  // Drops delay time already counted while the tween was top level; the sequence's clock takes
  // over.
  t->position = 0;
  seq()->AddMember(std::max(0.0, at), tween.core_);
  return true;
}

Sequence& Sequence::Append(const Tween& tween) {
  if (!core_) return *this;
  // Read before Adopt, which can lengthen the body. With A of 1 s and then B appended, B starts at
  // 1, and a Join after that starts its tween at 1 too.
  double at = seq()->Body();
  if (Adopt(tween, at)) seq()->last_start = at;
  return *this;
}
Sequence& Sequence::Join(const Tween& tween) {
  if (core_) Adopt(tween, seq()->last_start);
  return *this;
}
Sequence& Sequence::Insert(double at, const Tween& tween) {
  if (core_ && Adopt(tween, at)) seq()->last_start = std::max(0.0, at);
  return *this;
}
Sequence& Sequence::AppendInterval(double seconds) {
  if (core_) seq()->AppendInterval(seconds);
  return *this;
}
Sequence& Sequence::AppendCallback(std::function<void()> fn) {
  // Leaves last_start as it is, so a later Join still lines up with the last tween placed.
  if (core_) InsertCallback(seq()->Body(), std::move(fn));
  return *this;
}
Sequence& Sequence::InsertCallback(double at, std::function<void()> fn) {
  if (!core_) return *this;
  auto cb = std::make_shared<detail::CallbackCore>(std::move(fn));
  cb->nested = true;
  seq()->AddMember(std::max(0.0, at), cb);
  return *this;
}

// ------------------------------------------------------------------ factories

namespace {
// Ties the tween to the object it writes to, which is also its target until SetTarget changes
// that. Null means no tie: what the functions given to To and FromTo capture must outlive the
// tween, or be covered by SetTarget.
template <typename T>
Tween Register(std::shared_ptr<detail::ValueTweener<T>> core, const Object* written) {
  if (written) {
    core->written_life = written->life();
    core->target_id = written->InstanceId();
    core->target_life = written->life();
  }
  TweenEngine::Get().Add(core);
  return Tween(core);
}

Vector3 Snap(Vector3 v) { return {std::round(v.x), std::round(v.y), std::round(v.z)}; }

// A tween that writes to a missing object: it exists, and ends on its first step.
Tween Orphan() {
  auto core = std::make_shared<detail::ValueTweener<float>>(0.0f, nullptr, 0.0f, 0.0);
  TweenEngine::Get().Add(core);
  return Tween(core);
}
}  // namespace

// type_identity_t keeps the functions out of deduction: T comes from end alone, so lambdas can be
// passed.
template <TweenValue T>
Tween Tweens::To(std::type_identity_t<std::function<T()>> getter, std::type_identity_t<std::function<void(T)>> setter,
                 T end, double duration) {
  return Register(std::make_shared<detail::ValueTweener<T>>(std::move(getter), std::move(setter), end, duration),
                  nullptr);
}
template <TweenValue T>
Tween Tweens::FromTo(T from, T to, double duration, std::type_identity_t<std::function<void(T)>> on_step) {
  return Register(std::make_shared<detail::ValueTweener<T>>(from, std::move(on_step), to, duration), nullptr);
}

// The templates are defined in a .cpp, so each value type offered to callers needs its
// instantiation. A new type also needs an Interpolate specialization.
#define KT_TWEEN_VALUE(T)                                                                              \
  template Tween Tweens::To<T>(std::function<T()>, std::function<void(T)>, T, double);                \
  template Tween Tweens::FromTo<T>(T, T, double, std::function<void(T)>);
KT_TWEEN_VALUE(double)
KT_TWEEN_VALUE(float)
KT_TWEEN_VALUE(std::int32_t)
KT_TWEEN_VALUE(std::int64_t)
KT_TWEEN_VALUE(Vector2)
KT_TWEEN_VALUE(Vector3)
KT_TWEEN_VALUE(Color)
#undef KT_TWEEN_VALUE

Tween Tweens::Move(Transform* node, Vector3 to, double duration, bool snapping) {
  if (!IsAlive(node)) return Orphan();
  // The raw pointer in both lambdas is covered by the life that Register stores, which Goto checks
  // before it calls them.
  auto core = std::make_shared<detail::ValueTweener<Vector3>>([node] { return node->position(); },
                                                               [node](Vector3 v) { node->SetPosition(v); }, to, duration);
  if (snapping) core->snap = Snap;
  return Register(core, node);
}
Tween Tweens::LocalMove(Transform* node, Vector3 to, double duration, bool snapping) {
  if (!IsAlive(node)) return Orphan();
  auto core = std::make_shared<detail::ValueTweener<Vector3>>(
      [node] { return node->localPosition(); }, [node](Vector3 v) { node->SetLocalPosition(v); }, to, duration);
  if (snapping) core->snap = Snap;
  return Register(core, node);
}
Tween Tweens::Rotate(Transform* node, Vector3 to, double duration) {
  if (!IsAlive(node)) return Orphan();
  // The angles become one orientation before the tween starts, so whole turns are lost: an angle
  // and the same angle plus a full turn end alike.
  return Register(std::make_shared<detail::ValueTweener<Quaternion>>([node] { return node->rotation(); },
                                                                      [node](Quaternion q) { node->SetRotation(q); },
                                                                      Quaternion::Euler(to), duration),
                  node);
}
Tween Tweens::LocalRotate(Transform* node, Vector3 to, double duration) {
  if (!IsAlive(node)) return Orphan();
  return Register(std::make_shared<detail::ValueTweener<Quaternion>>(
                      [node] { return node->localRotation(); }, [node](Quaternion q) { node->SetLocalRotation(q); },
                      Quaternion::Euler(to), duration),
                  node);
}
Tween Tweens::Scale(Transform* node, Vector3 to, double duration) {
  if (!IsAlive(node)) return Orphan();
  return Register(std::make_shared<detail::ValueTweener<Vector3>>(
                      [node] { return node->localScale(); }, [node](Vector3 v) { node->SetLocalScale(v); }, to, duration),
                  node);
}
Tween Tweens::Fade(Graphic* graphic, float to, double duration) {
  if (!IsAlive(graphic)) return Orphan();
  // Writes the alpha alone, so colour channels changed meanwhile are kept.
  return Register(std::make_shared<detail::ValueTweener<float>>([graphic] { return graphic->color.a; },
                                                                 [graphic](float a) { graphic->color.a = a; }, to, duration),
                  graphic);
}
Tween Tweens::Fade(CanvasGroup* group, float to, double duration) {
  if (!IsAlive(group)) return Orphan();
  return Register(std::make_shared<detail::ValueTweener<float>>([group] { return group->alpha; },
                                                                 [group](float a) { group->alpha = a; }, to, duration),
                  group);
}
Tween Tweens::SizeDelta(RectTransform* rect, Vector2 to, double duration) {
  if (!IsAlive(rect)) return Orphan();
  return Register(std::make_shared<detail::ValueTweener<Vector2>>(
                      [rect] { return rect->sizeDelta; }, [rect](Vector2 v) { rect->sizeDelta = v; }, to, duration),
                  rect);
}
Tween Tweens::AnchorPos(RectTransform* rect, Vector2 to, double duration) {
  if (!IsAlive(rect)) return Orphan();
  return Register(std::make_shared<detail::ValueTweener<Vector2>>([rect] { return rect->anchoredPosition; },
                                                                   [rect](Vector2 v) { rect->anchoredPosition = v; }, to,
                                                                   duration),
                  rect);
}

// ------------------------------------------------------------------ engine-wide

int Tweens::Kill(const std::string& id, bool complete) {
  return TweenEngine::Get().KillWhere([&](const TweenCore& c) { return c.id == id; }, complete);
}
int Tweens::Kill(const Object* target, bool complete) {
  // A tween without a target has target_id 0, so null is answered here and does not match those.
  if (!target) return 0;
  auto tid = target->InstanceId();
  return TweenEngine::Get().KillWhere([tid](const TweenCore& c) { return c.target_id == tid; }, complete);
}
int Tweens::KillAll(bool complete) {
  return TweenEngine::Get().KillWhere([](const TweenCore&) { return true; }, complete);
}
bool Tweens::IsTweening(const std::string& id) {
  // A sequence is matched by its own id, not by those of its members.
  return TweenEngine::Get().Any([&](const TweenCore& c) { return c.id == id; });
}
bool Tweens::IsTweening(const Object* target) {
  if (!target) return false;
  auto tid = target->InstanceId();
  return TweenEngine::Get().Any([tid](const TweenCore& c) { return c.target_id == tid; });
}
// Paused tweens count, and a sequence counts as one.
int Tweens::ActiveCount() { return TweenEngine::Get().Count(); }

}  // namespace kt
