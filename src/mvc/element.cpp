/*
 * Binds elements to their application and routes their notifications and log lines through it. The
 * binding is found on first use by searching the active applications, then kept in m_app, so
 * Notify and Log normally cost no search. The rest walks the scene tree, resolves dotted child
 * paths and keeps the keyed store that the header's lookup templates share.
 */
#include "mvc/element.h"

#include <algorithm>

#include "mvc/base_application.h"
#include "platform/engine/component_type.h"
#include "platform/engine/log.h"

namespace Frameworks::MVC {

namespace detail {
// Dereferencing inside typeid yields the object's dynamic type, so a subclass is reported under
// its own name.
std::string TypeText(const kt::Object* object) { return object ? kt::DisplayTypeName(typeid(*object)) : std::string(); }
}  // namespace detail

namespace {
// The active applications, in the engine's object order, that `accept` takes.
template <typename F>
kt::Component* FirstHolding(const Element<>* element, F&& accept) {
  for (BaseApplication<>* a : kt::FindObjectsOfType<BaseApplication<>>()) {
    // The cheap test comes first, which spares rejected applications the subtree search. When
    // nested applications both hold the element, the engine's object order decides, not the nearer
    // one.
    if (!accept(a)) continue;
    auto held = a->gameObject()->GetComponentsInChildren<Element<>>();
    if (std::find(held.begin(), held.end(), element) != held.end()) return a;
  }
  return nullptr;
}
}  // namespace

BaseApplication<>* Element<>::app() {
  if (BaseApplication<>* a = m_app.get()) return a;
  // The downcast holds because FirstHolding returns only BaseApplication<> objects or null.
  BaseApplication<>* found =
      static_cast<BaseApplication<>*>(FirstHolding(this, [](kt::Component*) { return true; }));
  if (!found) found = kt::FindObjectOfType<BaseApplication<>>();
  // Moving the element under another application does not change a live binding. A null result is
  // no binding, so the next call searches again.
  m_app = found;
  return found;
}

kt::Component* Element<>::AppComponent() { return app(); }

kt::Component* Element<>::FindApplicationHolding(const std::function<bool(kt::Component*)>& accept) {
  return FirstHolding(this, accept);
}

void Element<>::Notify(const std::string& p_event, kt::ValueArray p_data) {
  if (BaseApplication<>* a = app()) a->Notify(p_event, this, std::move(p_data));
}

void Element<>::Notify(float p_delay, const std::string& p_event, kt::ValueArray p_data) {
  if (BaseApplication<>* a = app()) a->Notify(p_delay, p_event, this, std::move(p_data));
}

namespace {
void Walk(kt::Transform* node, const std::function<bool(kt::Transform*)>& callback) {
  if (!callback(node)) return;
  for (int i = 0; i < node->childCount(); ++i) Walk(node->GetChild(i), callback);
}
}  // namespace

void Element<>::Traverse(const std::function<bool(kt::Transform*)>& p_callback) { Walk(transform(), p_callback); }

void Element<>::Log(const std::string& p_msg, int p_verbose) {
  BaseApplication<>* a = app();
  // With verbose at 0, a message of the default level 0 is written and one of level 6 is not; a
  // verbose of -1 silences both.
  if (!a || a->verbose < p_verbose) return;
  kt::Log::Info(kt::DisplayTypeName(typeid(*this), false) + "> " + p_msg);
}

kt::Value Element<>::AssertCache(const std::string& p_store, kt::Value p_value) {
  auto it = _store.find(p_store);
  // Presence of the key decides, not its content: the first value stored wins, even a null one,
  // and p_value is then ignored.
  if (it != _store.end()) return it->second;
  _store[p_store] = p_value;
  return p_value;
}

// Consumes one name per pass. For "Panel.Title" the dot is at 5, so the first pass looks for
// "Panel" and sets pos to 6, and the second takes "Title" up to the end. Among children of the
// same name the first wins, and a name that itself contains a dot cannot be reached. An empty path
// or a trailing dot looks for a child with an empty name.
kt::Transform* Element<>::FindPath(const std::string& path) const {
  kt::Transform* node = transform();
  size_t pos = 0;
  while (node) {
    size_t dot = path.find('.', pos);
    std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    kt::Transform* next = nullptr;
    for (kt::Transform* child : node->children())
      if (child->gameObject()->name() == part) {
        next = child;
        break;
      }
    node = next;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return node;
}

// Scene-data names of the plain classes, so that content can place them (a plain
// Element as an application's model or view, a NotificationView as the name
// source of a list view).
namespace {
using PlainElement = Element<>;
using PlainController = Controller<>;
using PlainModel = Model<>;
using PlainView = View<>;
using PlainNotificationView = NotificationView<>;
}  // namespace

KT_COMPONENT_FIELDS(PlainElement) { t.Name("Frameworks.MVC.Element"); }
KT_COMPONENT_FIELDS(PlainController) { t.Name("Frameworks.MVC.Controller"); }
KT_COMPONENT_FIELDS(PlainModel) { t.Name("Frameworks.MVC.Model"); }
KT_COMPONENT_FIELDS(PlainView) { t.Name("Frameworks.MVC.View"); }
KT_COMPONENT_FIELDS(PlainNotificationView) {
  t.Name("Frameworks.MVC.NotificationView").Field("notification", &PlainNotificationView::notification);
}

}  // namespace Frameworks::MVC
