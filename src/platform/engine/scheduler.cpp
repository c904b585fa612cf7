// Routine scheduling: see routine.h for the contract.
#include <algorithm>

#include "platform/engine/log.h"
#include "platform/engine/world.h"

namespace kt {

using detail::RoutineState;
using detail::WaitKind;

// Counts a routine as ended for its owner, once.
void Scheduler::Ended(RoutineState& s) {
  // StopState() can run twice for one routine, first while it executes and again once it suspends,
  // so this flag keeps the owner's count from dropping twice.
  if (s.counted_end) return;
  s.counted_end = true;
  // The life record is asked first because owner is a plain pointer, not to be followed once its
  // component is dead.
  if (s.owner_life && s.owner_life->alive && s.owner->routines_ > 0) --s.owner->routines_;
}

// The handle holds the state weakly: after Sweep() drops a finished routine, lock() gives null and
// this reads false.
bool RoutineHandle::Running() const {
  auto s = state_.lock();
  return s && !s->stopped && !s->finished;
}

// Returning true lets the routine run on without suspending. Otherwise the wait is recorded first
// and false suspends it.
bool Routine::promise_type::WaitAwaiter::await_ready() {
  auto& w = World::Get();
  if (kind == WaitKind::Step) {
    // Stepped once at the await; a finished step object does not suspend.
    if (!step()) return true;
  }
  w.scheduler.Register(*p->state, kind, seconds, std::move(step));
  return false;
}

// The awaiter gives up its child handle here, so StartChild() owns the frame from now on. A false
// result resumes the parent at once.
bool Routine::promise_type::ChildAwaiter::await_suspend(Handle) {
  return World::Get().scheduler.StartChild(*p->state, std::exchange(child, {}), child_error);
}

// An error arrives by one of two ways: child_error when the child ended inside StartChild(), or
// the parent's state when Finish() ended it later. The exchange clears the latter, so the next
// await does not rethrow it.
void Routine::promise_type::ChildAwaiter::await_resume() {
  std::exception_ptr e = child_error ? child_error : std::exchange(p->state->child_error, nullptr);
  if (e) std::rethrow_exception(e);
}

// Stores what the Run functions compare against. A wait of 0.5 s registered at time 2.0 gets
// target_time 2.5.
void Scheduler::Register(RoutineState& s, WaitKind kind, double seconds, std::function<bool()> step) {
  auto& w = World::Get();
  s.wait = kind;
  s.registered_frame = w.frame_count;
  s.registered_fixed = w.fixed_count;
  s.step = std::move(step);
  switch (kind) {
    case WaitKind::NextFrame:
      s.target_frame = w.frame_count + 1;
      break;
    case WaitKind::EndOfFrame:
      // Before the end-of-frame phase of frame 10 the target is 10; during or after that phase it
      // is 11.
      s.target_frame = (w.in_frame && w.phase < Phase::EndOfFrame) ? w.frame_count : w.frame_count + 1;
      break;
    case WaitKind::Seconds:
      s.target_time = w.time + seconds;
      break;
    case WaitKind::RealSeconds:
      s.target_time = w.unscaled_time + seconds;
      break;
    default:
      break;
  }
}

// Runs the routine up to its first wait before returning, so the handle may already report a
// finished routine.
RoutineHandle Scheduler::Start(Component* owner, Routine routine, const std::shared_ptr<RoutineState>& parent) {
  if (!routine.valid()) return {};
  auto s = std::make_shared<RoutineState>();
  s->id = next_id_++;
  s->handle = routine.Release();
  s->owner = owner;
  s->owner_life = owner->life();
  s->parent = parent;
  s->handle.promise().state = s;
  routines_.push_back(s);
  // Counted before the first resume, because a routine that never waits reaches Ended() inside it.
  ++owner->routines_;
  RoutineHandle h(s, s->id);
  Resume(s);
  return h;
}

bool Scheduler::StartChild(RoutineState& parent, Routine::Handle child, std::exception_ptr& sync_error) {
  if (!child) return false;
  // Find the shared state of the parent to link the child to it.
  std::shared_ptr<RoutineState> ps;
  // The child needs shared ownership data for its parent link, which a bare reference cannot give.
  for (auto& r : routines_)
    if (r.get() == &parent) ps = r;
  if (!ps) {
    child.destroy();
    return false;
  }
  auto s = std::make_shared<RoutineState>();
  s->id = next_id_++;
  s->handle = child;
  s->owner = parent.owner;
  s->owner_life = parent.owner_life;
  s->parent = ps;
  s->handle.promise().state = s;
  routines_.push_back(s);
  if (s->owner_life->alive) ++s->owner->routines_;
  // Linked before the child runs, so that stopping the parent from inside the child reaches both.
  ps->child = s;
  ps->wait = WaitKind::Child;
  // Run the child until its first wait; it completes synchronously when it never waits.
  s->running = true;
  // Resumed directly, not with Resume(): that would end in Finish(), which resumes the parent
  // while it is still inside its own await.
  s->handle.resume();
  s->running = false;
  if (s->handle.done()) {
    // The error lives in the coroutine frame and must be copied out before destroy().
    sync_error = s->handle.promise().error;
    ps->child.reset();
    ps->wait = WaitKind::None;
    s->finished = true;
    Ended(*s);
    s->handle.destroy();
    s->handle = {};
    sweep_needed_ = true;
    return false;  // the parent goes on at once
  }
  if (s->stopped) {
    // The child was stopped during its own run, when its frame could not be destroyed. It is
    // suspended now, so the second call can do it.
    StopState(s);
  }
  return true;
}

void Scheduler::Resume(const std::shared_ptr<RoutineState>& s) {
  if (s->stopped || s->finished || !s->handle) return;
  if (!s->owner_life->alive) {
    StopState(s);
    return;
  }
  s->wait = WaitKind::None;
  s->step = nullptr;
  s->running = true;
  s->handle.resume();
  s->running = false;
  if (s->stopped) {
    StopState(s);
    return;
  }
  if (s->handle.done()) Finish(s);
}

// Ends a routine and continues its waiting parent within the same call, so a chain of finished
// children unwinds up to its root without waiting for another frame.
void Scheduler::Finish(const std::shared_ptr<RoutineState>& s) {
  std::exception_ptr error = s->handle.promise().error;
  s->finished = true;
  Ended(*s);
  s->handle.destroy();
  s->handle = {};
  sweep_needed_ = true;
  auto parent = s->parent.lock();
  if (parent && !parent->stopped && !parent->finished) {
    parent->child.reset();
    parent->child_error = error;
    Resume(parent);
    return;
  }
  // With no live parent to receive it, the error goes to the log.
  if (error) CallLogged([&] { std::rethrow_exception(error); }, "in a routine");
}

// Stops downwards: the child's frame is destroyed before the parent's, whose locals it may still
// refer to.
void Scheduler::StopState(const std::shared_ptr<RoutineState>& s) {
  s->stopped = true;
  Ended(*s);
  if (s->child) {
    auto c = s->child;
    s->child.reset();
    StopState(c);
  }
  if (s->running) return;  // destroyed when it next suspends
  if (s->handle) {
    auto h = s->handle;
    // Cleared before destroy(), so a destructor that stops this routine again finds no handle to
    // destroy twice.
    s->handle = {};
    h.destroy();  // runs the destructors of the routine's locals
  }
  sweep_needed_ = true;
}

void Scheduler::Stop(std::uint64_t id) {
  for (size_t i = 0; i < routines_.size(); ++i) {
    // Indexing and a shared copy keep the loop valid if destructors run by StopState() start
    // routines and routines_ grows.
    auto s = routines_[i];
    if (s->id == id && !s->stopped && !s->finished) {
      // Stopping a nested routine stops the chain it belongs to.
      auto top = s;
      while (auto p = top->parent.lock()) top = p;
      StopState(top);
      return;
    }
  }
}

void Scheduler::StopAll(const Component* owner) {
  if (owner->routines_ == 0) return;
  for (size_t i = 0; i < routines_.size(); ++i) {
    auto s = routines_[i];
    if (s->owner == owner && !s->stopped && !s->finished) StopState(s);
  }
}

bool Scheduler::IsRunning(std::uint64_t id) const {
  return std::any_of(routines_.begin(), routines_.end(),
                     [id](auto& s) { return s->id == id && !s->stopped && !s->finished; });
}

template <typename Pred>
void Scheduler::RunWhere(Pred ready) {
  // Routines started during this pass wait for the next one.
  std::vector<std::shared_ptr<detail::RoutineState>> nested;
  const bool outer = !in_pass_;
  auto& snapshot = outer ? snapshot_ : nested;
  snapshot.assign(routines_.begin(), routines_.end());
  in_pass_ = true;
  struct EndPass {
    Scheduler& s;
    bool outer;
    ~EndPass() {
      if (!outer) return;
      s.in_pass_ = false;
      s.snapshot_.clear();  // keeps its capacity; the states are not held past the pass
    }
  } end_pass{*this, outer};
  for (auto& s : snapshot) {
    if (s->stopped || s->finished || !s->handle || s->running) continue;
    if (!s->owner_life->alive) {
      StopState(s);
      continue;
    }
    bool go = false;
    // A step object or predicate that throws ends its routine, not the frame.
    if (!CallLogged([&] { go = ready(*s); }, "in a routine's wait")) {
      StopState(s);
      continue;
    }
    if (go) Resume(s);
  }
  Sweep();
}

void Scheduler::RunFixed() {
  RunWhere([](RoutineState& s) {
    // A wait registered at fixed step 7 is ready from step 8.
    return s.wait == WaitKind::FixedStep && World::Get().fixed_count > s.registered_fixed;
  });
}

void Scheduler::RunFrame() {
  auto& w = World::Get();
  RunWhere([&w](RoutineState& s) {
    switch (s.wait) {
      case WaitKind::NextFrame:
        return w.frame_count >= s.target_frame;
      case WaitKind::Seconds:
        // The tolerance absorbs rounding in summed time: ten additions of 0.1 give
        // 0.9999999999999999, which must still meet a target of 1.
        return w.frame_count > s.registered_frame && w.time + 1e-9 >= s.target_time;
      case WaitKind::RealSeconds:
        return w.frame_count > s.registered_frame && w.unscaled_time + 1e-9 >= s.target_time;
      case WaitKind::Step:
        if (w.frame_count <= s.registered_frame) return false;
        // A step returning true wants to keep waiting. The frame check above avoids a second call
        // in the frame of the await.
        return !s.step();
      default:
        return false;
    }
  });
}

void Scheduler::RunEndOfFrame() {
  auto& w = World::Get();
  RunWhere([&w](RoutineState& s) { return s.wait == WaitKind::EndOfFrame && w.frame_count >= s.target_frame; });
}

void Scheduler::Sweep() {
  if (!sweep_needed_) return;
  sweep_needed_ = false;
  // Stopped entries that are still running stay listed, since their frames have yet to be
  // destroyed.
  routines_.erase(std::remove_if(routines_.begin(), routines_.end(),
                                 [](auto& s) { return (s->stopped || s->finished) && !s->handle && !s->running; }),
                  routines_.end());
}

void Scheduler::Clear() {
  auto all = routines_;
  // Roots go first, which takes each linked chain down from its deepest child. The second pass
  // finds no handle in those already stopped.
  for (auto& s : all)
    if (!s->parent.lock()) StopState(s);
  for (auto& s : all) StopState(s);
  routines_.clear();
}

}  // namespace kt
