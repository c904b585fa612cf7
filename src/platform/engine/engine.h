// The frame loop and its two drivers.
//
// One frame (Engine::Step) runs, in this order:
//   1. clocks advance (frame count, unscaled, scaled), key and button edges roll
//   2. frame hooks: the platform layers poll (web requests, sockets, bundles)
//   3. fixed steps: while the fixed clock is behind scaled time, one step:
//      FixedUpdate of every live component, then NextFixedStep routines
//   4. Start of components enabled since the last frame
//   5. Update of every live, started component
//   6. routines waiting for the next frame, seconds, or a step object
//   7. timed calls that are due
//   8. LateUpdate
//   9. asynchronous scene loads and unloads that were requested
//  10. UI pass: OnGUI
//  11. end-of-frame routines
//  12. destroyed objects are released
// Components created during a frame start in the next one. Whatever a
// component's moment, a frame hook, a routine, a timed call or a listener of
// the engine's scene events throws is logged as an exception where it was
// called, and the frame goes on: nothing a callback throws leaves Step.
#pragma once

#include <chrono>
#include <functional>
#pragma GCC visibility push(default)

namespace kt {

class Engine {
 public:
  // Manual driver: one frame of `dt` seconds (unscaled).
  static void Step(double dt);
  // Several frames of `dt`.
  static void StepFrames(int frames, double dt);
  // Steps of `dt` until `seconds` of unscaled time have passed.
  static void StepSeconds(double seconds, double dt = 1.0 / 60.0);
  // Steps until `done` or `max_frames`; returns whether `done` became true.
  static bool StepUntil(const std::function<bool()>& done, int max_frames, double dt = 1.0 / 60.0);

  // Real-time driver: frames at Application::TargetFrameRate() (60 when unset),
  // deltas measured on the steady clock, until Application::Quit() or `stop`
  // answers true (checked after every frame). Returns the number of frames run.
  struct RunOptions {
    std::function<bool()> stop;
    std::chrono::milliseconds max_duration{0};  // 0: no limit
  };
  static long Run(const RunOptions& options);
  // How long the last frame's Step took in Run, in milliseconds (for frame
  // time reports; the manual driver does not set it).
  static double LastStepMillis();

  // Destroys every object (with their lifecycle), stops every routine and timed
  // call, unloads the scenes and resets the clocks; registered scenes and
  // component types stay. Used between tests and by tools.
  static void Reset();

  static bool InFrame();
};

}  // namespace kt
#pragma GCC visibility pop
