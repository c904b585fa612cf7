// Idle frames allocate nothing: with routines waiting (seconds, a step object,
// the next fixed step) and components updating, a run of frames makes no heap
// allocation. Its own binary, because it replaces the global operator new to
// count (malloc stays underneath, so the sanitizers still see every block).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/engine/game_object.h"
#include "platform/engine/routine.h"
#include "support/engine_fixture.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kt {
namespace {

struct Idle : Component {
  int updates = 0;
  void Update() override { ++updates; }
};

// A step object that never finishes: what a download operation is while it waits.
struct Pending {
  bool MoveNext() { return true; }
};

class IdleFrames : public test::EngineTest {};

TEST_F(IdleFrames, AllocateNothingWithRoutinesWaiting) {
  auto* host = GameObject::Create("host")->AddComponent<Idle>();
  Pending pending;
  host->StartRoutine([]() -> Routine { co_await WaitSeconds{3600}; }());
  host->StartRoutine([&pending]() -> Routine { co_await pending; }());
  host->StartRoutine([]() -> Routine {
    for (;;) co_await NextFixedStep{};
  }());
  for (int i = 0; i < 10; ++i) Step();  // first frames may grow what is kept
  const long before = g_allocations.load();
  for (int i = 0; i < 120; ++i) Step();
  EXPECT_EQ(g_allocations.load() - before, 0) << "heap allocations over 120 idle frames";
  EXPECT_EQ(host->updates, 130);
}

}  // namespace
}  // namespace kt
