// UILocalize: binds a localisation key to the localisation component
// (kt::TextLocalizer) of its scene object, attaching one when it is missing.
// When none can be attached (the object has no text label), it logs the error
// "UILocalize: failed to create no TextLocalizer added!" and only keeps the key.
#pragma once

#include <string>

#include "platform/engine/game_object.h"
#include "platform/localization/localization.h"
#pragma GCC visibility push(default)

namespace Kelto::UI {

class UILocalize : public kt::Component {
 public:
  kt::Ref<kt::TextLocalizer> m_Localize;
  std::string key;  // scene data

  const std::string& Term() const { return key; }
  // Stores the key and, when it is not empty, gives it to the localizer.
  void SetTerm(const std::string& value);

 protected:
  void Awake() override;
  void OnEnable() override;
};

}  // namespace Kelto::UI
#pragma GCC visibility pop
