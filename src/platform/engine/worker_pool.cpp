#include "platform/engine/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kt {

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::vector<std::thread> threads;
  pid_t owner = ::getpid();

  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;  // stopping, and all posted ones ran
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
        // See the header: tasks report their own failures.
      }
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool();  // never destroyed: workers may outlive static destructors' order
    static WorkerPool* self = p;
    std::atexit([] {
      if (::getpid() == self->impl_->owner) self->impl_->Stop();
    });
    return p;
  }();
  return *pool;
}

WorkerPool::WorkerPool() : impl_(new Impl()) {
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < n; ++i)
    impl_->threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "kt-worker");
      impl_->Loop();
    });
}

unsigned WorkerPool::Threads() const { return static_cast<unsigned>(impl_->threads.size()); }

void WorkerPool::Post(std::function<void()> task) {
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->stopping && ::getpid() == impl_->owner) {
      impl_->tasks.push_back(std::move(task));
      lock.unlock();
      impl_->cv.notify_one();
      return;
    }
  }
  try {
    task();
  } catch (...) {
  }
}

namespace {

struct ForEachState {
  const std::function<void(size_t)>* body = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;  // indices run, under mu
  std::exception_ptr error;

  void Run() {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      std::exception_ptr e;
      try {
        (*body)(i);
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard lock(mu);
      if (e && !error) error = e;
      if (++finished == count) cv.notify_all();
    }
  }
};

}  // namespace

void WorkerPool::ForEach(size_t count, const std::function<void(size_t)>& body, unsigned width) {
  if (count == 0) return;
  auto st = std::make_shared<ForEachState>();
  st->body = &body;
  st->count = count;
  const size_t helpers = std::min<size_t>(count - 1, width ? width : Threads());
  // A helper that starts after the caller took the last index finds none and
  // ends without touching `body`.
  for (size_t h = 0; h < helpers; ++h) Post([st] { st->Run(); });
  st->Run();
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->finished == st->count; });
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace kt
