/*
 * Holds keyboard, mouse and pointer state in one shared State and turns calls such as Down, Drag
 * or UpAt into handler calls on scene components. Key changes are queued until InputBeginFrame
 * runs, while pointer handlers run inside the call itself. A single PointerEventData is carried
 * from press through drag to release, so Down or BeginDrag has to come before Up, Drag and
 * EndDrag. Calls that take a screen point use Raycast to find the object under it, then follow the
 * same path as calls that name the object.
 */
#include "platform/engine/input.h"

#include <algorithm>
#include <set>

#include "platform/engine/game_object.h"
#include "platform/engine/scene.h"
#include "platform/engine/ui.h"

namespace kt {

namespace {

struct State {
  std::set<KeyCode> held, down, up;
  // Fed keys wait here until InputBeginFrame, so the answers of GetKeyDown and GetKeyUp do not
  // change in the middle of a frame.
  std::set<KeyCode> queued_down, queued_up;
  Vector2 mouse{};
  // The object that took the press, which may be an ancestor of the object aimed at. For a label
  // inside a button, press_target is the label and press is the button.
  Ref<GameObject> press;
  Ref<GameObject> press_target;
  Ref<GameObject> drag;
  Ref<GameObject> hover;
  // Handlers get this object by reference, so what one handler writes is seen by the next, and a
  // handler that calls Down replaces it for the rest of the sequence.
  PointerEventData data;
};

State& state() {
  static State s;
  return s;
}

// Numbers other than 0 and 1 map to Mouse2. PointerButton has the values 0, 1 and 2, so Down and
// Up can cast it straight to this argument.
KeyCode MouseKey(int button) {
  switch (button) {
    case 0: return KeyCode::Mouse0;
    case 1: return KeyCode::Mouse1;
    default: return KeyCode::Mouse2;
  }
}

// The first object from `target` up whose live components handle H; calls them all.
template <typename H, typename F>
GameObject* ExecuteHierarchy(GameObject* target, F&& call) {
  for (Transform* t = target ? target->transform() : nullptr; t; t = t->parent()) {
    GameObject* go = t->gameObject();
    // Handlers are gathered before any is called, so a handler that adds or removes components
    // does not disturb the loop over components().
    std::vector<H*> handlers;
    for (Component* c : go->components()) {
      if (!c->isActiveAndEnabled()) continue;
      if (auto* h = dynamic_cast<H*>(c)) handlers.push_back(h);
    }
    if (handlers.empty()) continue;
    // The handle is tested again before each call, which ends the loop once a handler has
    // destroyed the object.
    Ref<GameObject> keep(go);
    for (H* h : handlers) {
      if (!keep) break;
      // A handler may destroy the others.
      if (auto* c = dynamic_cast<Component*>(h); c && c->isActiveAndEnabled()) call(*h);
    }
    // Climbing ends at the first object that had a handler, even if that handler did nothing with
    // the event.
    return go;
  }
  return nullptr;
}

// Unlike ExecuteHierarchy this does not climb: it serves one object and returns null when that
// object is null, not alive or has no active handler.
template <typename H, typename F>
GameObject* Execute(GameObject* target, F&& call) {
  if (!target || !target->Alive()) return nullptr;
  std::vector<H*> handlers;
  for (Component* c : target->components())
    if (c->isActiveAndEnabled())
      if (auto* h = dynamic_cast<H*>(c)) handlers.push_back(h);
  for (H* h : handlers)
    if (auto* c = dynamic_cast<Component*>(h); c && c->isActiveAndEnabled()) call(*h);
  return handlers.empty() ? nullptr : target;
}

}  // namespace

namespace detail {
void InputBeginFrame() {
  auto& s = state();
  // The previous edges are overwritten here, so a key reads as down or up for one frame. A
  // moved-from set has unspecified content, hence the clear() calls below.
  s.down = std::move(s.queued_down);
  s.up = std::move(s.queued_up);
  s.queued_down.clear();
  s.queued_up.clear();
  // Presses are applied before releases. A key pressed and then released between two frames reads
  // true from GetKeyDown and GetKeyUp in the next one, and false from GetKey.
  for (KeyCode k : s.down) s.held.insert(k);
  for (KeyCode k : s.up) s.held.erase(k);
}
void InputReset() { state() = State{}; }
}  // namespace detail

bool Input::GetKey(KeyCode key) { return state().held.count(key) > 0; }
bool Input::GetKeyDown(KeyCode key) { return state().down.count(key) > 0; }
bool Input::GetKeyUp(KeyCode key) { return state().up.count(key) > 0; }
bool Input::GetMouseButton(int b) { return GetKey(MouseKey(b)); }
bool Input::GetMouseButtonDown(int b) { return GetKeyDown(MouseKey(b)); }
bool Input::GetMouseButtonUp(int b) { return GetKeyUp(MouseKey(b)); }
Vector2 Input::mousePosition() { return state().mouse; }
// Mouse buttons live in the same set as keys, so a held button counts too.
bool Input::anyKey() { return !state().held.empty(); }
// The queue is a set, so feeding the same key twice before a frame gives one edge.
void Input::PressKey(KeyCode key) { state().queued_down.insert(key); }
void Input::ReleaseKey(KeyCode key) { state().queued_up.insert(key); }
void Input::SetMousePosition(Vector2 p) { state().mouse = p; }

GameObject* Input::Down(GameObject* target, PointerButton button) {
  auto& s = state();
  // A new press starts from clean event data, which drops the click count, drag flag and scroll
  // left by the previous sequence.
  s.data = PointerEventData{};
  s.data.button = button;
  s.data.position = s.data.pressPosition = s.mouse;
  s.data.rawPointerPress = target;
  s.data.pointerEnter = target;
  s.press_target = target;
  // The button edge shows up in GetMouseButtonDown at the next frame, while OnPointerDown runs
  // right now.
  PressKey(MouseKey(static_cast<int>(button)));
  GameObject* handled = ExecuteHierarchy<IPointerDownHandler>(target, [&](IPointerDownHandler& h) { h.OnPointerDown(s.data); });
  // Like an event system: an object that only handles clicks still becomes the press.
  if (!handled) {
    for (Transform* t = target ? target->transform() : nullptr; t && !handled; t = t->parent())
      for (Component* c : t->gameObject()->components())
        if (c->isActiveAndEnabled() && dynamic_cast<IPointerClickHandler*>(c)) {
          handled = t->gameObject();
          break;
        }
  }
  s.press = handled;
  // Set after the handlers have run, so OnPointerDown still sees a null pointerPress.
  s.data.pointerPress = handled;
  return handled;
}

GameObject* Input::Up() {
  auto& s = state();
  GameObject* press = s.press.get();
  // The release is queued even when nothing took the press, otherwise the button would stay held.
  ReleaseKey(MouseKey(static_cast<int>(s.data.button)));
  if (!press) {
    s.press_target = nullptr;
    return nullptr;
  }
  // Only the object that took the press hears the release, wherever the pointer is by now.
  Execute<IPointerUpHandler>(press, [&](IPointerUpHandler& h) { h.OnPointerUp(s.data); });
  GameObject* clicked = nullptr;
  GameObject* target = s.press_target.get();
  // The press is read again because an up handler may have destroyed it. The dragging flag is set
  // from BeginDrag to EndDrag, so a release in between gives no click.
  if (s.press && target && !s.data.dragging) {
    // The click goes to the handler of the object still under the pointer, if it is the press.
    GameObject* click_handler = nullptr;
    for (Transform* t = target->transform(); t && !click_handler; t = t->parent())
      for (Component* c : t->gameObject()->components())
        if (c->isActiveAndEnabled() && dynamic_cast<IPointerClickHandler*>(c)) {
          click_handler = t->gameObject();
          break;
        }
    // If a parent took the down event but the nearest click handler sits on the grandparent, the
    // two differ and no click is sent.
    if (click_handler == s.press.get()) {
      s.data.clickCount = 1;
      clicked = Execute<IPointerClickHandler>(click_handler, [&](IPointerClickHandler& h) { h.OnPointerClick(s.data); });
    }
  }
  s.press = nullptr;
  s.press_target = nullptr;
  // Without a click the result is still the pressed object, so a non-null return does not prove
  // that a click happened.
  return clicked ? clicked : press;
}

GameObject* Input::Click(GameObject* target, PointerButton button) {
  Down(target, button);
  return Up();
}

GameObject* Input::Enter(GameObject* target) {
  auto& s = state();
  s.hover = target;
  s.data.pointerEnter = target;
  // Every object from the target up receives enter, as the pointer is over all of them.
  GameObject* first = nullptr;
  for (Transform* t = target ? target->transform() : nullptr; t; t = t->parent()) {
    GameObject* h = Execute<IPointerEnterHandler>(t->gameObject(), [&](IPointerEnterHandler& x) { x.OnPointerEnter(s.data); });
    if (h && !first) first = h;
  }
  return first;
}

GameObject* Input::Exit(GameObject* target) {
  auto& s = state();
  // Leaving an object other than the hovered one keeps the hover, so Enter on a new object may
  // come before Exit on the old one.
  if (s.hover.get() == target) s.hover = nullptr;
  GameObject* first = nullptr;
  for (Transform* t = target ? target->transform() : nullptr; t; t = t->parent()) {
    GameObject* h = Execute<IPointerExitHandler>(t->gameObject(), [&](IPointerExitHandler& x) { x.OnPointerExit(s.data); });
    if (h && !first) first = h;
  }
  return first;
}

GameObject* Input::BeginDrag(GameObject* target, Vector2 position) {
  auto& s = state();
  // With a live press the data from Down is kept, so button and pressPosition still describe where
  // the press began.
  if (!s.press) {
    s.data = PointerEventData{};
    s.data.pressPosition = position;
  }
  s.data.position = position;
  s.data.dragging = true;
  // The dragged object is the first one up the hierarchy that handles drags; it is
  // named in the event before its begin-drag handlers run.
  GameObject* handler = nullptr;
  for (Transform* t = target ? target->transform() : nullptr; t && !handler; t = t->parent())
    for (Component* c : t->gameObject()->components())
      if (c->isActiveAndEnabled() && (dynamic_cast<IBeginDragHandler*>(c) || dynamic_cast<IDragHandler*>(c))) {
        handler = t->gameObject();
        break;
      }
  s.drag = handler;
  s.data.pointerDrag = handler;
  if (handler) Execute<IBeginDragHandler>(handler, [&](IBeginDragHandler& h) { h.OnBeginDrag(s.data); });
  return handler;
}

GameObject* Input::Drag(Vector2 delta) {
  auto& s = state();
  GameObject* d = s.drag.get();
  if (!d) return nullptr;
  s.data.delta = delta;
  // Movement adds up: BeginDrag at (10, 10) followed by Drag with (5, 0) puts both the event and
  // the mouse at (15, 10).
  s.data.position += delta;
  s.mouse = s.data.position;
  return Execute<IDragHandler>(d, [&](IDragHandler& h) { h.OnDrag(s.data); });
}

GameObject* Input::EndDrag(GameObject* over) {
  auto& s = state();
  GameObject* d = s.drag.get();
  s.data.pointerEnter = over;
  GameObject* dropped = nullptr;
  if (d) dropped = ExecuteHierarchy<IDropHandler>(over, [&](IDropHandler& h) { h.OnDrop(s.data); });
  // The dragged object is fetched again because a drop handler may have destroyed it. The drag
  // fields are cleared only afterwards, so drop and end handlers can still read pointerDrag.
  if (GameObject* dd = s.drag.get()) Execute<IEndDragHandler>(dd, [&](IEndDragHandler& h) { h.OnEndDrag(s.data); });
  s.drag = nullptr;
  s.data.dragging = false;
  s.data.pointerDrag = nullptr;
  return dropped;
}

GameObject* Input::Scroll(GameObject* target, Vector2 delta) {
  auto& s = state();
  s.data.scrollDelta = delta;
  return ExecuteHierarchy<IScrollHandler>(target, [&](IScrollHandler& h) { h.OnScroll(s.data); });
}

GameObject* Input::Dragged() { return state().drag.get(); }

namespace {
Ref<GameObject>& selected() {
  static Ref<GameObject> s;
  return s;
}
}  // namespace

void Input::SetSelected(GameObject* object) { selected() = object; }
GameObject* Input::Selected() { return selected().get(); }

namespace {
// Screen-space bounds of a rect node under a screen-overlay canvas: the root
// canvas spans the screen with its bottom-left corner at the origin.
bool ScreenContains(RectTransform* r, Vector2 offset, Vector2 p) {
  // Taking the minimum and maximum of all four corners handles mirrored rects; a rotated one is
  // tested by its bounding box.
  Vector3 corners[4];
  r->GetWorldCorners(corners);
  float minx = std::min({corners[0].x, corners[1].x, corners[2].x, corners[3].x}) + offset.x;
  float maxx = std::max({corners[0].x, corners[1].x, corners[2].x, corners[3].x}) + offset.x;
  float miny = std::min({corners[0].y, corners[1].y, corners[2].y, corners[3].y}) + offset.y;
  float maxy = std::max({corners[0].y, corners[1].y, corners[2].y, corners[3].y}) + offset.y;
  // The upper edges are excluded, so of two rects meeting at x = 100 only the right one contains a
  // point there, and a rect of zero width contains none.
  return p.x >= minx && p.x < maxx && p.y >= miny && p.y < maxy;
}

// Graphics in drawing order; children of a mask that does not contain the point
// are left out, as they are clipped there.
void Collect(Transform* t, Vector2 offset, Vector2 p, std::vector<Graphic*>& out) {
  GameObject* go = t->gameObject();
  // An inactive object hides its whole subtree, so the recursion stops here.
  if (!go->activeInHierarchy()) return;
  // Parents go in before their children and therefore lie beneath them. A mask's own graphics are
  // added before the mask test, which cuts off only its children.
  for (Graphic* g : go->GetComponents<Graphic>())
    if (g->isActiveAndEnabled()) out.push_back(g);
  if (RectTransform* r = t->AsRect()) {
    auto* mask = go->GetComponent<Mask>();
    auto* rect_mask = go->GetComponent<RectMask2D>();
    if (((mask && mask->enabled()) || (rect_mask && rect_mask->enabled())) && !ScreenContains(r, offset, p)) return;
  }
  for (Transform* c : t->children()) Collect(c, offset, p, out);
}
}  // namespace

GameObject* Input::Raycast(Vector2 p) {
  // Canvases in sorting order, then drawing order: the last drawn wins.
  std::vector<Canvas*> roots;
  for (Canvas* c : FindObjectsOfType<Canvas>())
    if (c->rootCanvas() == c) roots.push_back(c);
  // A stable sort keeps canvases with equal sortingOrder in the order they were found, so ties do
  // not flip between calls.
  std::stable_sort(roots.begin(), roots.end(), [](Canvas* a, Canvas* b) { return a->sortingOrder < b->sortingOrder; });
  GameObject* hit = nullptr;
  for (Canvas* c : roots) {
    ApplyCanvasScale(c->transform());
    const Vector2 offset = RootScreenOffset(c->transform());
    std::vector<Graphic*> graphics;
    Collect(c->transform(), offset, p, graphics);
    for (Graphic* g : graphics) {
      RectTransform* r = g->transform()->AsRect();
      // A graphic skipped here does not stop the search, so the point falls through to whatever is
      // drawn beneath it.
      if (!g->raycastTarget || !r || !GroupBlocksRaycasts(g->gameObject())) continue;
      if (ScreenContains(r, offset, p)) hit = g->gameObject();
    }
  }
  return hit;
}

GameObject* Input::DownAt(Vector2 p, PointerButton button) {
  // The mouse moves first because Down copies it into position and pressPosition.
  SetMousePosition(p);
  return Down(Raycast(p), button);
}

GameObject* Input::UpAt(Vector2 p) {
  SetMousePosition(p);
  auto& s = state();
  // The click goes to the press only when the pointer is still over it.
  if (s.press) s.press_target = Raycast(p);
  return Up();
}

GameObject* Input::ClickAt(Vector2 p, PointerButton button) {
  DownAt(p, button);
  // Up is called rather than UpAt, so the object found for the press is reused without a second
  // raycast.
  return Up();
}

}  // namespace kt
