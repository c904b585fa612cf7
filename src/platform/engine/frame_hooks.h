// Per-frame polling for the platform layers (web requests, sockets, bundle loads).
//
// Guarantees: hooks run on the main thread at the start of every frame, before
// any component updates, in the order they were added. A hook may add or remove
// hooks (its own included); changes take effect from the next run. What a hook
// throws is logged as an exception and the remaining hooks still run. Layers that
// are used without the frame loop (tools, platform tests) call RunPolls()
// themselves.
#pragma once

#include <cstdint>
#include <functional>

namespace kt {

class FrameHooks {
 public:
  using Id = std::uint64_t;
  static Id AddPoll(std::function<void()> hook);
  static void Remove(Id id);
  static void RunPolls();
};

// Owns one poll hook for its lifetime.
class ScopedPollHook {
 public:
  ScopedPollHook() = default;
  explicit ScopedPollHook(std::function<void()> hook) : id_(FrameHooks::AddPoll(std::move(hook))) {}
  ~ScopedPollHook() { Reset(); }
  ScopedPollHook(ScopedPollHook&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  ScopedPollHook& operator=(ScopedPollHook&& o) noexcept {
    if (this != &o) { Reset(); id_ = o.id_; o.id_ = 0; }
    return *this;
  }
  void Reset() {
    if (id_) FrameHooks::Remove(id_);
    id_ = 0;
  }

 private:
  FrameHooks::Id id_ = 0;
};

}  // namespace kt
