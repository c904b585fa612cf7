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
#include <system_error>
#include <thread>
#include <vector>

namespace kt {

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle;  // the last running task ended
  std::deque<std::function<void()>> tasks;
  unsigned running = 0;  // tasks under way; under mu
  bool stopping = false;
  std::vector<std::thread> threads;  // the first starts the others (under mu)
  unsigned planned = 0;
  bool started = false;  // all threads started; under mu
  pid_t owner = ::getpid();

  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !tasks.empty(); });
        task = std::move(tasks.front());
        tasks.pop_front();
        ++running;
      }
      try {
        task();
      } catch (...) {
        // See the header: tasks report their own failures.
      }
      task = nullptr;  // what it holds goes before it counts as ended
      std::lock_guard lock(mu);
      if (--running == 0 && tasks.empty()) idle.notify_all();
    }
  }

  // The first thread's start: the creation of the others is its work, not
  // that of the thread that first asked for the pool (the launcher's main
  // thread, on its way to the network).
  void StartOthers() {
    for (unsigned i = 1; i < planned; ++i) {
      std::thread t;
      try {
        t = std::thread([this] {
          pthread_setname_np(pthread_self(), "kt-worker");
          Loop();
        });
      } catch (const std::system_error&) {
        break;  // the system's limit: the tasks wait for the threads there are
      }
      std::lock_guard lock(mu);
      threads.push_back(std::move(t));
    }
    std::lock_guard lock(mu);
    started = true;
    idle.notify_all();
  }

  // At exit: the tasks posted end (they may be writing files), and the idle
  // workers stay asleep until the process ends under them. Woken to end on
  // their own they would cost the exit a wake-up and teardown each, and tear
  // their thread-local state (digest contexts, rings) down while the
  // libraries' own cleanup at exit runs.
  void Stop() {
    std::unique_lock lock(mu);
    stopping = true;
    idle.wait(lock, [&] { return started && running == 0 && tasks.empty(); });
    for (auto& t : threads) t.detach();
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
  impl_->planned = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  std::lock_guard lock(impl_->mu);
  impl_->threads.emplace_back([this] {
    pthread_setname_np(pthread_self(), "kt-worker");
    impl_->StartOthers();
    impl_->Loop();
  });
}

unsigned WorkerPool::Threads() const { return impl_->planned; }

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
