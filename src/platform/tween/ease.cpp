// The easing curves (the standard polynomial, sine, exponential and back forms).
#include "platform/tween/ease.h"

#include <cmath>

namespace kt {
namespace {
constexpr float kPi = 3.14159265358979f;
// Sets how far the Back curves swing past their ends: InBack at 0.5 gives 2.70158 * 0.125 -
// 1.70158 * 0.25, about -0.088.
constexpr float kBack = 1.70158f;
}  // namespace

// The early returns make both ends exact, which the exponential forms alone are not: InExpo at 0
// would give 2^-10, about 0.001.
float EaseValue(Ease ease, float t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  switch (ease) {
    case Ease::Linear:
      return t;
    case Ease::InSine:
      return 1 - std::cos(t * kPi / 2);
    case Ease::OutSine:
      return std::sin(t * kPi / 2);
    case Ease::InOutSine:
      return -(std::cos(kPi * t) - 1) / 2;
    case Ease::InQuad:
      return t * t;
    case Ease::OutQuad:
      return t * (2 - t);
    // Two mirrored halves that meet at 0.5: 0.25 gives 0.125 and 0.75 gives 1 - 0.25 / 2 = 0.875.
    case Ease::InOutQuad:
      return t < 0.5f ? 2 * t * t : 1 - (-2 * t + 2) * (-2 * t + 2) / 2;
    case Ease::InCubic:
      return t * t * t;
    case Ease::OutCubic: {
      float u = 1 - t;
      return 1 - u * u * u;
    }
    case Ease::InOutCubic: {
      float u = -2 * t + 2;
      return t < 0.5f ? 4 * t * t * t : 1 - u * u * u / 2;
    }
    case Ease::InQuart:
      return t * t * t * t;
    case Ease::OutQuart: {
      float u = 1 - t;
      return 1 - u * u * u * u;
    }
    case Ease::InOutQuart: {
      float u = -2 * t + 2;
      return t < 0.5f ? 8 * t * t * t * t : 1 - u * u * u * u / 2;
    }
    case Ease::InExpo:
      return std::pow(2.0f, 10 * t - 10);
    case Ease::OutExpo:
      return 1 - std::pow(2.0f, -10 * t);
    case Ease::InOutExpo:
      return t < 0.5f ? std::pow(2.0f, 20 * t - 10) / 2 : (2 - std::pow(2.0f, -20 * t + 10)) / 2;
    case Ease::InBack:
      return (kBack + 1) * t * t * t - kBack * t * t;
    case Ease::OutBack: {
      float u = t - 1;
      return 1 + (kBack + 1) * u * u * u + kBack * u * u;
    }
    case Ease::InOutBack: {
      // The larger factor makes up for each half being drawn at half height; at 0.25 the result is
      // about -0.1.
      constexpr float c = kBack * 1.525f;
      return t < 0.5f ? (2 * t) * (2 * t) * ((c + 1) * 2 * t - c) / 2
                      : ((2 * t - 2) * (2 * t - 2) * ((c + 1) * (t * 2 - 2) + c) + 2) / 2;
    }
  }
  // Reached only by a value outside the enumerators, which is treated as linear.
  return t;
}

}  // namespace kt
