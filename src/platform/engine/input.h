// The input module: keys, mouse buttons and pointer events, fed by tests (and by
// a future renderer's window layer) and delivered to UI components.
//
// Key and button edges: a press fed between frames reads as GetKeyDown during
// the next frame, GetKey until released; a release reads as GetKeyUp during the
// frame after it. Pointer events are delivered at once, on the main thread, the
// way an event system does it: the event goes to the first object, from the
// target up through its ancestors, that has a live component handling it, and
// to every such component on that object, in component order.
//
// Pointer sequence helpers:
//   Down(target) -> IPointerDownHandler; remembers the press target
//   Up()         -> IPointerUpHandler on the press target, then, when the pointer
//                   is still over it, IPointerClickHandler
//   Click(target) = Down + Up
//   BeginDrag(target) / Drag(delta) / EndDrag(over): IBeginDragHandler, IDragHandler,
//                   then IDropHandler on `over` (up through its ancestors), then
//                   IEndDragHandler on the dragged object
#pragma once

#include <string>

#include "platform/engine/math.h"
#pragma GCC visibility push(default)

namespace kt {

class GameObject;

enum class KeyCode {
  None, Escape, Return, Space, Backspace, Tab, UpArrow, DownArrow, LeftArrow, RightArrow,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Alpha0, Alpha1, Alpha2, Alpha3, Alpha4, Alpha5, Alpha6, Alpha7, Alpha8, Alpha9,
  Mouse0, Mouse1, Mouse2
};

enum class PointerButton { Left = 0, Right = 1, Middle = 2 };

struct PointerEventData {
  Vector2 position{};
  Vector2 pressPosition{};
  Vector2 delta{};
  Vector2 scrollDelta{};
  PointerButton button = PointerButton::Left;
  int clickCount = 0;
  bool dragging = false;
  GameObject* pointerPress = nullptr;    // the object that handled the down event
  GameObject* pointerDrag = nullptr;     // the object being dragged
  GameObject* pointerEnter = nullptr;    // the object under the pointer
  GameObject* rawPointerPress = nullptr; // the object the press was aimed at
  bool used = false;
  void Use() { used = true; }
};

struct IPointerDownHandler { virtual ~IPointerDownHandler() = default; virtual void OnPointerDown(PointerEventData& e) = 0; };
struct IPointerUpHandler { virtual ~IPointerUpHandler() = default; virtual void OnPointerUp(PointerEventData& e) = 0; };
struct IPointerClickHandler { virtual ~IPointerClickHandler() = default; virtual void OnPointerClick(PointerEventData& e) = 0; };
struct IPointerEnterHandler { virtual ~IPointerEnterHandler() = default; virtual void OnPointerEnter(PointerEventData& e) = 0; };
struct IPointerExitHandler { virtual ~IPointerExitHandler() = default; virtual void OnPointerExit(PointerEventData& e) = 0; };
struct IBeginDragHandler { virtual ~IBeginDragHandler() = default; virtual void OnBeginDrag(PointerEventData& e) = 0; };
struct IDragHandler { virtual ~IDragHandler() = default; virtual void OnDrag(PointerEventData& e) = 0; };
struct IEndDragHandler { virtual ~IEndDragHandler() = default; virtual void OnEndDrag(PointerEventData& e) = 0; };
struct IDropHandler { virtual ~IDropHandler() = default; virtual void OnDrop(PointerEventData& e) = 0; };
struct IScrollHandler { virtual ~IScrollHandler() = default; virtual void OnScroll(PointerEventData& e) = 0; };

class Input {
 public:
  // Keys and buttons
  static bool GetKey(KeyCode key);
  static bool GetKeyDown(KeyCode key);
  static bool GetKeyUp(KeyCode key);
  static bool GetMouseButton(int button);
  static bool GetMouseButtonDown(int button);
  static bool GetMouseButtonUp(int button);
  static Vector2 mousePosition();
  static bool anyKey();
  // Feeding
  static void PressKey(KeyCode key);
  static void ReleaseKey(KeyCode key);
  static void SetMousePosition(Vector2 position);

  // Pointer events aimed at an object (see the file comment). Each returns the
  // object that handled the event, or null.
  static GameObject* Down(GameObject* target, PointerButton button = PointerButton::Left);
  static GameObject* Up();
  static GameObject* Click(GameObject* target, PointerButton button = PointerButton::Left);
  static GameObject* Enter(GameObject* target);
  static GameObject* Exit(GameObject* target);
  static GameObject* BeginDrag(GameObject* target, Vector2 position = {});
  static GameObject* Drag(Vector2 delta);
  static GameObject* EndDrag(GameObject* over);
  static GameObject* Scroll(GameObject* target, Vector2 delta);
  // The same aimed at a screen position: the topmost raycast-target graphic of
  // the active canvases that contains the point (see ui.h).
  static GameObject* DownAt(Vector2 screen_position, PointerButton button = PointerButton::Left);
  static GameObject* ClickAt(Vector2 screen_position, PointerButton button = PointerButton::Left);
  // Release at a position (a real pointer): the click follows only when the
  // object under the pointer still leads to the press's click handler.
  static GameObject* UpAt(Vector2 screen_position);
  static GameObject* Raycast(Vector2 screen_position);

  // The object currently being dragged, or null.
  static GameObject* Dragged();
  // The selected object (what keyboard and submit events would go to); null clears it.
  static void SetSelected(GameObject* object);
  static GameObject* Selected();
};

namespace detail {
void InputBeginFrame();
void InputReset();
}  // namespace detail

}  // namespace kt
#pragma GCC visibility pop
