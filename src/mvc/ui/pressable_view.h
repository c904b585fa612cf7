// The press, hold, release, click and hover behaviour shared by ButtonView and
// the casino button views (which are NotificationViews, not ButtonViews).
//
// For a tap the notifications come in this order: "@down", one "@hold" in each
// frame update while pressed (the first with `hold` 0), "@up" (after which
// `hold` is 0 again), "@click". "@over" and "@out" come independently. Each is
// the view's `notification` followed by the action, with the view as target and
// Payload() as data. Main thread only, driven by the engine's input module.
#pragma once

#include "mvc/base_application.h"
#include "platform/engine/input.h"
#include "platform/engine/time.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC::UI::detail {

template <typename Base>
class PressableView : public Base,
                      public kt::IPointerDownHandler,
                      public kt::IPointerUpHandler,
                      public kt::IPointerClickHandler,
                      public kt::IPointerEnterHandler,
                      public kt::IPointerExitHandler {
 public:
  bool down = false;  // pressed now
  bool over = false;  // pointer over the view now
  float hold = 0;     // seconds pressed so far (real time)

  void OnPointerDown(kt::PointerEventData&) override {
    hold = 0;
    down = true;
    Send("@down");
  }
  void OnPointerUp(kt::PointerEventData&) override {
    down = false;
    kt::Ref<kt::Component> self(this);
    Send("@up");
    if (self) hold = 0;
  }
  void OnPointerClick(kt::PointerEventData&) override { Click(); }
  void OnPointerEnter(kt::PointerEventData&) override {
    over = true;
    Send("@over");
  }
  void OnPointerExit(kt::PointerEventData&) override {
    over = false;
    Send("@out");
  }

 protected:
  void Start() override {
    hold = 0;
    down = false;
    over = false;
  }
  void Update() override {
    if (!down) return;
    kt::Ref<kt::Component> self(this);
    Send("@hold");
    if (self) hold += kt::Time::unscaledDeltaTime();
  }
  // The data array of every notification.
  virtual kt::ValueArray Payload() { return {}; }
  virtual void Click() { Send("@click"); }
  void Send(const char* action) { this->Notify(this->notification + action, Payload()); }
};

}  // namespace Frameworks::MVC::UI::detail
#pragma GCC visibility pop
