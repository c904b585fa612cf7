// A game module that brings a component type of its own ("Studio.Spinner"),
// for the publish checks: its scenes may use the type only with it.
#include "codehost/sdk/game_module.h"
#include "platform/engine/component_type.h"

KT_GAME_MODULE("Studio.Components", "1.0.0");

namespace Studio {

class Spinner : public kt::Component {
 public:
  float speed = 1;
};

class Entry {
 public:
  void Awake() {}
};

}  // namespace Studio

using Studio::Spinner;
KT_COMPONENT_FIELDS(Spinner) { t.Name("Studio.Spinner").Field("speed", &Spinner::speed); }

KT_CLASS(Studio::Entry, "Studio.Entry") { c.Method("Awake", &Studio::Entry::Awake); }
