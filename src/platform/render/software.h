// The software renderer: fills a draw list into 32-bit pixels on the CPU. It
// draws headless runs, --screenshot and the screenshot task, a window without a
// GPU, and is the reference the GPU renderer is held to.
//
// Each quad is filled span by span, sampling its source at pixel centres: the
// nearest texel, or the four nearest blended (bilinear) for smooth pictures
// drawn at another size or turned; square to the screen, bilinear spans take
// their taps from tables per column and per row and run four pixels a step. Quads turned on the screen get their outline
// edges anti-aliased by coverage (a pixel's distance to the edge). Blending is
// source over destination, four pixels a step through compiler vectors (SSE2
// on x86-64, NEON on ARM, plain code elsewhere). A layer is drawn in place
// over a saved copy of what lay under it, which closing it mixes back in. The
// screen is filled in bands
// of rows shared over the caller's thread and up to three of the platform's
// workers (engine/worker_pool.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/render/draw_list.h"

#pragma GCC visibility push(default)

namespace kt::render {

struct Surface;

class SoftwareRenderer {
 public:
  SoftwareRenderer();
  ~SoftwareRenderer();
  // Draws `list` into `target`, resized to the list's size. Returns the pixels
  // written.
  long long Draw(const DrawList& list, Surface& target);

};

}  // namespace kt::render

#pragma GCC visibility pop
