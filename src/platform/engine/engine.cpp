#include "platform/engine/engine.h"

#include <algorithm>
#include <thread>

#include "platform/engine/application.h"
#include "platform/engine/world.h"

namespace kt {

void Engine::Step(double dt) { World::Get().Frame(dt); }

void Engine::StepFrames(int frames, double dt) {
  for (int i = 0; i < frames; ++i) Step(dt);
}

void Engine::StepSeconds(double seconds, double dt) {
  // The small slack absorbs rounding in the summed deltas, which could otherwise cost an extra
  // frame.
  double end = World::Get().unscaled_time + seconds - 1e-9;
  while (World::Get().unscaled_time < end) Step(dt);
}

bool Engine::StepUntil(const std::function<bool()>& done, int max_frames, double dt) {
  for (int i = 0; i < max_frames; ++i) {
    if (done()) return true;
    Step(dt);
  }
  // Catches a condition met by the last frame; with max_frames 0 it is the only check.
  return done();
}

namespace {
double g_last_step_ms = 0;
}  // namespace

double Engine::LastStepMillis() { return g_last_step_ms; }

long Engine::Run(const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto last = start;
  auto deadline = start;
  long frames = 0;
  Application::ClearQuitRequest();
  while (!Application::QuitRequested()) {
    int fps = Application::TargetFrameRate();
    if (fps <= 0) fps = 60;
    auto period = std::chrono::duration<double>(1.0 / fps);
    auto now = Clock::now();
    double dt = std::chrono::duration<double>(now - last).count();
    last = now;
    // A stalled frame (debugger, heavy load) must not flood the fixed step.
    dt = std::clamp(dt, 0.0, 1.0 / 3.0);
    Step(frames == 0 ? period.count() : dt);
    g_last_step_ms = std::chrono::duration<double, std::milli>(Clock::now() - now).count();
    ++frames;
    if (options.stop && options.stop()) break;
    if (options.max_duration.count() > 0 && Clock::now() - start >= options.max_duration) break;
    // Frames start on a steady beat (deadline after deadline, not a period
    // after whenever this one began, which drifts by the oversleep of every
    // sleep); a frame that overran starts the beat again from now instead of
    // rushing to catch up.
    deadline += std::chrono::duration_cast<Clock::duration>(period);
    const auto after = Clock::now();
    if (deadline < after) deadline = after;
    std::this_thread::sleep_until(deadline);
  }
  return frames;
}

void Engine::Reset() { World::Get().Reset(); }

bool Engine::InFrame() { return World::Get().in_frame; }

}  // namespace kt
