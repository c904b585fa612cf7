// The fade between scenes: an overlay in the shared "TransitionCanvas" fades in
// to a colour, the next scene loads (replacing all open ones) at full colour,
// then the overlay fades out and is removed with everything under it. One fade
// at a time: the overlay root is a single shared slot.
#pragma once

#include <string>

#include "platform/engine/game_object.h"
#include "platform/engine/math.h"

class SceneTransition : public kt::Component {
 public:
  std::string scene = "<Insert scene name>";
  float duration = 1.0f;
  kt::Color color{0, 0, 0, 1};

  void PerformTransition();
};

class Transition : public kt::Component {
 public:
  static void LoadLevel(const std::string& level, float duration, kt::Color color);
  void StartFade(const std::string& level, float duration, kt::Color fadeColor);
  kt::Routine RunFade(std::string level, float duration, kt::Color fadeColor);

  static kt::Ref<kt::GameObject> m_canvas;
  kt::Ref<kt::GameObject> m_overlay;

 protected:
  void Awake() override;
};
