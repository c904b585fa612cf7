#include "platform/engine/ui/input_field.h"

#include <cctype>

#include "platform/engine/ui/families.h"

namespace kt {

// InputField

std::string InputField::Filter(const std::string& t) const {
  std::string out;
  for (char ch : t) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (contentType) {
      case ContentType::IntegerNumber:
        if (!(std::isdigit(c) || (ch == '-' && out.empty()))) continue;
        break;
      case ContentType::DecimalNumber:
        if (!(std::isdigit(c) || ch == '.' || (ch == '-' && out.empty()))) continue;
        break;
      case ContentType::Pin:
        if (!std::isdigit(c)) continue;
        break;
      case ContentType::Alphanumeric:
        if (!std::isalnum(c)) continue;
        break;
      default:
        break;
    }
    out.push_back(ch);
  }
  if (characterLimit > 0 && static_cast<int>(out.size()) > characterLimit) out.resize(characterLimit);
  return out;
}

void InputField::SetText(const std::string& t) {
  std::string v = Filter(t);
  if (v == text_) return;
  text_ = v;
  if (textComponent) textComponent->text = text_;
  onValueChanged.Raise(text_);
}

void InputField::SetTextWithoutNotify(const std::string& t) {
  text_ = Filter(t);
  if (textComponent) textComponent->text = text_;
}

void InputField::ActivateInputField() {
  if (!IsInteractable() || readOnly) return;
  focused_ = true;
}

void InputField::DeactivateInputField() {
  if (!focused_) return;
  focused_ = false;
  onEndEdit.Raise(text_);
}

void InputField::Type(const std::string& typed) {
  if (!focused_) ActivateInputField();
  if (!focused_) return;
  SetText(text_ + typed);
}

void InputField::Submit() {
  onSubmit.Raise(text_);
  DeactivateInputField();
}

void InputField::OnPointerClick(PointerEventData& e) {
  if (e.button == PointerButton::Left) ActivateInputField();
}

// ---------------------------------------------------------------- scene data

void ui_families::LinkInputField() {}


KT_COMPONENT_FIELDS(InputField) {
  t.Name("InputField")
      .Field("interactable", &InputField::interactable)
      .Field("characterLimit", &InputField::characterLimit)
      .Field("contentType", &InputField::contentType)
      .Field("readOnly", &InputField::readOnly)
      .Field("textComponent", &InputField::textComponent)
      .Field("placeholder", &InputField::placeholder)
      .Custom("text", [](InputField& f, const nlohmann::json& j, const RefResolver&) { f.SetTextWithoutNotify(j.get<std::string>()); });
}

}  // namespace kt
