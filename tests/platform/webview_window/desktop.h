// One X server for the whole test binary: GTK stays connected to the first
// display it opened, so every suite here shares it.
#pragma once

#include "support/xvfb.h"

namespace kt::test {

inline constexpr int kDesktopWidth = 800, kDesktopHeight = 600;

inline Xvfb& Desktop() {
  static Xvfb x(kDesktopWidth, kDesktopHeight);
  return x;
}

}  // namespace kt::test
