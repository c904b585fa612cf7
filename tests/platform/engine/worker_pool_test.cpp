#include "platform/engine/worker_pool.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(WorkerPool, ForEachRunsEveryIndexOnceAndRethrowsTheFirstFailure) {
  auto& pool = WorkerPool::Shared();
  EXPECT_GE(pool.Threads(), 2u);
  std::vector<std::atomic<int>> runs(1000);
  pool.ForEach(runs.size(), [&](size_t i) { runs[i].fetch_add(1); });
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);

  std::atomic<int> ran{0};
  EXPECT_THROW(pool.ForEach(50, [&](size_t i) {
    ran.fetch_add(1);
    if (i == 7) throw std::runtime_error("seven");
  }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);  // one failure ends nothing else
}

// Every worker busy in a ForEach of its own: each caller takes the indices no
// worker is free to start, so none waits for the pool.
TEST(WorkerPool, ForEachInsideTasksThatFillThePoolFinishes) {
  auto& pool = WorkerPool::Shared();
  const unsigned n = pool.Threads() * 2;
  std::atomic<unsigned> total{0};
  pool.ForEach(n, [&](size_t) { pool.ForEach(64, [&](size_t) { total.fetch_add(1); }); });
  EXPECT_EQ(total.load(), n * 64);
}

}  // namespace
}  // namespace kt
