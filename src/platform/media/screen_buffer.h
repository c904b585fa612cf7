// Moved to platform/render/screen_buffer.h in 1.1.0; this path forwards there
// through 1.x, so modules written against 1.0.0 build unchanged.
#pragma once

#include "platform/render/screen_buffer.h"
#pragma GCC visibility push(default)
#pragma GCC visibility pop
