// Stepwise routines: C++20 coroutines driven by the frame loop.
//
// A routine is started on a component (Component::StartRoutine) and runs at once
// up to its first co_await. It may await:
//   NextFrame{}        resumes in the routine phase of the next frame (after Update)
//   EndOfFrame{}       resumes at the end of the current frame (the next one when
//                      awaited during an end-of-frame phase or outside any frame)
//   WaitSeconds{s}     scaled clock: resumes in the routine phase of the first later
//                      frame whose Time::time() has reached start + s
//   WaitRealSeconds{s} the same on the unscaled clock
//   NextFixedStep{}    resumes right after the next fixed step
//   WaitUntil{pred}    tested in every routine phase, from the next frame on (await a
//                      named WaitUntil, not a temporary: see await_transform)
//   any object with `bool MoveNext()` (true = not finished): stepped once at the
//                      await and then once per routine phase until it answers false;
//                      the routine resumes in the same phase
//   another Routine    runs nested at once, on the same owner; the outer routine
//                      resumes when it ends, in the same phase, and receives any
//                      exception it ended with
// A routine stops when it returns, when its owner is destroyed or its scene object
// deactivated, or when stopped through its handle. Stopping destroys its frame
// (locals are released); a routine never resumes after its owner is gone. An
// exception escaping a top-level routine is logged and ends that routine only.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#pragma GCC visibility push(default)

namespace kt {

class Component;

struct NextFrame {};
struct EndOfFrame {};
struct NextFixedStep {};
struct WaitSeconds {
  double seconds;
};
struct WaitRealSeconds {
  double seconds;
};
struct WaitUntil {
  std::function<bool()> done;
};

namespace detail {
struct RoutineState;
enum class WaitKind { None, NextFrame, EndOfFrame, FixedStep, Seconds, RealSeconds, Step, Child };
}  // namespace detail

template <typename T>
concept Steppable = requires(T& t) {
  { t.MoveNext() } -> std::convertible_to<bool>;
};

class Routine {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    std::shared_ptr<detail::RoutineState> state;  // set when started
    std::exception_ptr error;

    Routine get_return_object() { return Routine(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }

    // Awaitables
    struct WaitAwaiter {
      promise_type* p;
      detail::WaitKind kind;
      double seconds;
      std::function<bool()> step;
      bool await_ready();
      void await_suspend(Handle) {}
      void await_resume() {}
    };
    WaitAwaiter await_transform(NextFrame) { return {this, detail::WaitKind::NextFrame, 0, {}}; }
    WaitAwaiter await_transform(EndOfFrame) { return {this, detail::WaitKind::EndOfFrame, 0, {}}; }
    WaitAwaiter await_transform(NextFixedStep) { return {this, detail::WaitKind::FixedStep, 0, {}}; }
    WaitAwaiter await_transform(WaitSeconds w) { return {this, detail::WaitKind::Seconds, w.seconds, {}}; }
    WaitAwaiter await_transform(WaitRealSeconds w) { return {this, detail::WaitKind::RealSeconds, w.seconds, {}}; }
    // g++ 12 mishandles co_await temporaries that own heap state (the closure is
    // freed while the wait still runs), so a WaitUntil must be a named local:
    //   WaitUntil ready{[&] { return done; }};
    //   co_await ready;
    WaitAwaiter await_transform(WaitUntil&& w) = delete;
    WaitAwaiter await_transform(WaitUntil& w) {
      return {this, detail::WaitKind::Step, 0, [&f = w.done] { return !f(); }};
    }
    template <Steppable T>
    WaitAwaiter await_transform(T& op) {
      return {this, detail::WaitKind::Step, 0, [&op] { return static_cast<bool>(op.MoveNext()); }};
    }
    template <Steppable T>
      requires(!std::is_lvalue_reference_v<T>)
    WaitAwaiter await_transform(T&& op) {
      // The temporary lives until the end of the full co_await expression.
      return {this, detail::WaitKind::Step, 0, [&op] { return static_cast<bool>(op.MoveNext()); }};
    }
    template <Steppable T>
    WaitAwaiter await_transform(const std::shared_ptr<T>& op) {
      return {this, detail::WaitKind::Step, 0, [op] { return static_cast<bool>(op->MoveNext()); }};
    }

    struct ChildAwaiter {
      promise_type* p;
      Handle child;  // owned; handed to the scheduler in await_suspend
      std::exception_ptr child_error;
      bool await_ready() { return !child; }
      bool await_suspend(Handle);
      void await_resume();
    };
    ChildAwaiter await_transform(Routine&& child);
    ChildAwaiter await_transform(Routine& child);
  };

  Routine() = default;
  Routine(Routine&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
  Routine& operator=(Routine&& o) noexcept {
    if (this != &o) {
      Destroy();
      handle_ = std::exchange(o.handle_, {});
    }
    return *this;
  }
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;
  ~Routine() { Destroy(); }

  bool valid() const { return static_cast<bool>(handle_); }

 private:
  friend class Scheduler;
  explicit Routine(Handle h) : handle_(h) {}
  Handle Release() { return std::exchange(handle_, {}); }
  void Destroy() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

inline Routine::promise_type::ChildAwaiter Routine::promise_type::await_transform(Routine&& child) {
  return {this, child.Release(), {}};
}
inline Routine::promise_type::ChildAwaiter Routine::promise_type::await_transform(Routine& child) {
  return {this, child.Release(), {}};
}

// Identifies a started routine; empty when the start failed. Safe to keep after
// the routine ended.
class RoutineHandle {
 public:
  RoutineHandle() = default;
  bool Running() const;
  explicit operator bool() const { return Running(); }
  std::uint64_t id() const { return id_; }

 private:
  friend class Scheduler;
  explicit RoutineHandle(std::weak_ptr<detail::RoutineState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::RoutineState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace kt
#pragma GCC visibility pop
