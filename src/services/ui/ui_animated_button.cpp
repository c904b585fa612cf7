/*
 * Turns a left press into a delayed click: OnPointerDown filters the event, Press sets the trigger
 * and schedules InvokeOnClickAction, which raises the listeners. Calling Press directly skips the
 * `interactable` check but not the active one.
 */
#include "services/ui/ui_animated_button.h"

#include "platform/engine/component_type.h"

namespace Kelto::UI {

void UIAnimatedButton::Start() { m_animator = GetComponent<kt::Animator>(); }

void UIAnimatedButton::OnPointerDown(kt::PointerEventData& e) {
  if (e.button == kt::PointerButton::Left && interactable) Press();
}

void UIAnimatedButton::Press() {
  if (!isActiveAndEnabled()) return;
  if (kt::Animator* a = m_animator.get()) a->SetTrigger("Pressed");
  Invoke("InvokeOnClickAction", 0.1, [this] { InvokeOnClickAction(); });
}

void UIAnimatedButton::InvokeOnClickAction() { m_OnClick.Raise(); }

KT_COMPONENT_FIELDS(UIAnimatedButton) {
  t.Name("UIAnimatedButton").Field("interactable", &UIAnimatedButton::interactable);
}

}  // namespace Kelto::UI
