/*
 * Hands the stored key to the localizer at Awake and again on each enable.
 */
#include "services/ui/ui_localize.h"

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"

namespace Kelto::UI {

void UILocalize::Awake() {
  if (!m_Localize) m_Localize = kt::TextLocalizer::AttachTo(gameObject());
  if (!m_Localize) kt::Log::Error("UILocalize: failed to create no TextLocalizer added!");
  SetTerm(key);
}

void UILocalize::OnEnable() { SetTerm(key); }

void UILocalize::SetTerm(const std::string& value) {
  key = value;
  // An empty value still replaces `key`, but the localizer is not called and keeps the term it was
  // given before.
  if (kt::TextLocalizer* l = m_Localize.get(); l && !value.empty()) l->SetTerm(value);
}

KT_COMPONENT_FIELDS(UILocalize) {
  t.Name("UILocalize").Field("m_Localize", &UILocalize::m_Localize).Field("key", &UILocalize::key);
}

}  // namespace Kelto::UI
