// The platform's one pool of worker threads, for the work it does between
// frames: web body files (hashed and written as they arrive), file hashing
// (the up-to-date check, the publisher), chunking for delta transfers. The
// renderer's band threads belong here too and move onto it with the
// renderer's next change; nothing else should start threads of its own for
// CPU work.
//
// Contracts:
//  - Shell code never runs on a worker: the pool serves platform code only,
//    and results reach the shell on the main thread as before.
//  - Tasks run in the order they were posted, each on one worker, as many at
//    once as there are workers (the machine's cores, at least 2, at most 16).
//    The first worker starts the others, so that the first use costs its
//    caller one thread's start.
//  - A task must not wait for another posted task: all workers may be busy
//    with tasks that wait, and then none is left to run it. ForEach is the way
//    to wait for work of one's own: its caller takes the indices no worker has
//    started, so it never waits on a busy pool.
//  - A task that throws is caught and dropped on the worker; tasks report
//    their failures themselves.
//  - At exit the tasks already posted run to their end, and the workers are
//    left idle for the process's end to take (their thread-local state is
//    never torn down); a task posted after that (or in a forked child, which
//    has no workers) runs on the posting thread.
#pragma once

#include <cstddef>
#include <functional>

namespace kt {

class WorkerPool {
 public:
  // Created at first use and kept for the life of the process.
  static WorkerPool& Shared();

  unsigned Threads() const;
  void Post(std::function<void()> task);

  // Runs body(i) for every i in [0, count) on up to `width` workers and the
  // calling thread (0: all workers), and returns once all have run. Each index
  // runs once; an index that throws ends nothing else, and the first
  // exception is rethrown here once all are done.
  void ForEach(size_t count, const std::function<void(size_t)>& body, unsigned width = 0);

  struct Impl;

 private:
  WorkerPool();
  Impl* impl_;
};

}  // namespace kt
