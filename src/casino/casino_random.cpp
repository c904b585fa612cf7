// Random draws over a per-thread Mersenne twister.
#include "casino/casino_random.h"

#include <cstdint>
#include <random>

namespace Frameworks::Casino {
namespace {
std::mt19937& Generator() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}
}  // namespace

float RandomRange(float lo, float hi) {
  if (!(hi > lo)) return lo;
  // 24 bits over a closed interval: both ends can come up.
  constexpr std::uint32_t kSteps = (1u << 24) - 1;
  std::uint32_t u = Generator()() & kSteps;
  float t = static_cast<float>(u) / static_cast<float>(kSteps);
  float v = lo + (hi - lo) * t;
  return v > hi ? hi : v;
}

int RandomIndex(int count) {
  if (count < 1) return 0;
  return std::uniform_int_distribution<int>(0, count - 1)(Generator());
}

}  // namespace Frameworks::Casino
