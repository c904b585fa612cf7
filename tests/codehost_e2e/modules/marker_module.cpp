// A game module that registers a component type while it is being loaded (its
// static initialisers), for the tests of what a module may register before it
// is accepted. Built twice: as it is (accepted), and with KT_TEST_BROKEN_TABLE
// (one class name registered twice, which the runtime refuses).
#include "codehost/sdk/game_module.h"
#include "platform/engine/component.h"
#include "platform/engine/component_type.h"

KT_GAME_MODULE("Marker.Tests", "1.0.0");

// The two builds share no C++ names: a refused module may stay mapped (its
// template statics are unique symbols), and the other must not bind to them.
#ifdef KT_TEST_BROKEN_TABLE
#define marker marker_refused
#endif

namespace marker {
class Marker : public kt::Component {
 public:
  int level = 0;
};
class Entry {
 public:
  void Ping() {}
};
class Other {};
}  // namespace marker

using MarkerComponent = marker::Marker;
KT_COMPONENT_FIELDS(MarkerComponent) {
  t.Name(KT_TEST_MARKER_NAME).Field("level", &marker::Marker::level);
}

KT_CLASS(marker::Entry, "Marker.Entry") { c.Method("Ping", &marker::Entry::Ping); }
#ifdef KT_TEST_BROKEN_TABLE
KT_CLASS(marker::Other, "Marker.Entry") {}
#endif
