// A one-line text entry with content filters.
#pragma once

#include <string>

#include "platform/engine/event.h"
#include "platform/engine/ui/graphic.h"
#include "platform/engine/ui/selectable.h"
#pragma GCC visibility push(default)

namespace kt {

class InputField : public Selectable, public IPointerClickHandler {
 public:
  enum class ContentType { Standard, Autocorrected, IntegerNumber, DecimalNumber, Alphanumeric, Name, EmailAddress, Password, Pin };
  Event<void(const std::string&)> onValueChanged;
  Event<void(const std::string&)> onEndEdit;
  Event<void(const std::string&)> onSubmit;
  ContentType contentType = ContentType::Standard;
  int characterLimit = 0;  // 0: none
  bool readOnly = false;
  Ref<Text> textComponent;
  Ref<Graphic> placeholder;
  const std::string& text() const { return text_; }
  void SetText(const std::string& t);
  void SetTextWithoutNotify(const std::string& t);
  bool isFocused() const { return focused_; }
  void ActivateInputField();
  void DeactivateInputField();
  // What a keyboard does: append typed text to the focused field, and end the edit
  // (Return submits, then ends).
  void Type(const std::string& typed);
  void Submit();
  void OnPointerClick(PointerEventData& e) override;

 private:
  std::string Filter(const std::string& t) const;
  std::string text_;
  bool focused_ = false;
};

}  // namespace kt
#pragma GCC visibility pop
