// Easing curves of the tweening engine: maps the linear progress of an animation
// (0..1) to the progress it shows. Pure functions, safe anywhere.
#pragma once
#pragma GCC visibility push(default)

namespace kt {

enum class Ease {
  Linear,
  InSine, OutSine, InOutSine,
  InQuad, OutQuad, InOutQuad,
  InCubic, OutCubic, InOutCubic,
  InQuart, OutQuart, InOutQuart,
  InExpo, OutExpo, InOutExpo,
  InBack, OutBack, InOutBack,
};

// The ease of every animation that does not name one: a gentle deceleration that
// never overshoots, so a chip or a card ends exactly where it is sent without a
// bounce, and rotations (which cannot overshoot a slerp) stay faithful to it.
inline constexpr Ease kDefaultEase = Ease::OutQuad;

// Eased progress for `t` in [0, 1]; EaseValue(e, 0) == 0 and EaseValue(e, 1) == 1
// for every curve. The Back curves leave [0, 1] in between.
float EaseValue(Ease ease, float t);

}  // namespace kt
#pragma GCC visibility pop
