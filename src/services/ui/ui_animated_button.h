// UIAnimatedButton: a button that plays its press animation before it reports
// the click. A left-button press while `interactable` sets the animator trigger
// "Pressed" (when there is an animator) and raises onClick 0.1 s later on the
// scaled clock (the timed call "InvokeOnClickAction"), whether or not the
// pointer is released on the button. Other buttons, and presses while the
// button is not interactable or not active and enabled, do nothing.
#pragma once

#include "platform/engine/event.h"
#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class UIAnimatedButton : public kt::Component, public kt::IPointerDownHandler {
 public:
  // A listener event without arguments.
  using ButtonClickedEvent = kt::Event<void()>;

  bool interactable = true;

  ButtonClickedEvent& onClick() { return m_OnClick; }
  void OnPointerDown(kt::PointerEventData& e) override;
  void Press();

 protected:
  void Start() override;

 private:
  void InvokeOnClickAction();

  ButtonClickedEvent m_OnClick;
  kt::Ref<kt::Animator> m_animator;
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
