// What a frame cost the calling thread, apart from other processes taking its
// core on a busy machine: the player's frame-time records and the benches read
// the same two clocks.
#pragma once

#include <sys/resource.h>
#include <time.h>

namespace kt::tools {

// CPU time of the calling thread, in milliseconds.
inline double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Times the system took the CPU from the calling thread.
inline long Preempted() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

}  // namespace kt::tools
