// Random draws of the table components: spreads of chip start and end points
// (both ends included) and picks of a chip picture. One generator per thread,
// seeded from the device. Safe on any thread.
#pragma once
#pragma GCC visibility push(default)

namespace Frameworks::Casino {

// Uniform in [lo, hi], both ends included; lo when hi < lo.
float RandomRange(float lo, float hi);
// Uniform in [0, count); 0 when count < 1.
int RandomIndex(int count);

}  // namespace Frameworks::Casino
#pragma GCC visibility pop
