// Clocks of the frame loop. Scaled time drives Update deltas, WaitSeconds, timed
// calls and fixed steps; unscaled time advances by the raw frame delta; the fixed
// clock advances by fixedDeltaTime (0.02 s) per fixed step. All are exact sums
// of the deltas the driver feeds, so the manual driver makes tests deterministic.
#pragma once

#include <cstdint>
#pragma GCC visibility push(default)

namespace kt {

class Time {
 public:
  static double time();            // scaled seconds since the engine started
  static double unscaledTime();    // unscaled seconds since the engine started
  static double realtimeSinceStartup() { return unscaledTime(); }
  static float deltaTime();        // scaled delta of this frame (fixedDeltaTime inside FixedUpdate)
  static float unscaledDeltaTime();
  static double fixedTime();       // scaled time of the last fixed step
  static float fixedDeltaTime();   // 0.02
  static void SetFixedDeltaTime(float dt);
  static float timeScale();
  static void SetTimeScale(float scale);
  static std::int64_t frameCount();
  static double timeSinceLevelLoad();  // scaled time since the last single scene load
  static bool inFixedTimeStep();
};

}  // namespace kt
#pragma GCC visibility pop
