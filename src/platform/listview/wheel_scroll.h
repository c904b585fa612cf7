// The position-driven wheel-scroll list: a fixed set of cells placed by one
// continuous scroll position (entry 0 at position 0, entry 1 at 1 ...), each
// told its place 0..1 along the wheel so that it can animate by it.
//
// ScrollPositionController holds the position and the entry count, animates
// moves (eased, scaled clock), follows drags on its node (a viewport length
// of drag is `dragPositionsPerViewport` positions) and, when `snap` is set,
// settles on the nearest entry after a drag. onPositionChanged is raised on
// every change.
//
// WheelScrollView places its cells: the cell of entry i shows at place
// (i - position) * cellInterval + scrollOffset and is visible while that place
// lies in 0..1 (and i is an entry; with `loop` the entries repeat). Cells are
// copied from `cellPrefab` (which must carry a WheelCell) as needed, then reused:
// entry i is always shown by cell i mod cellCount, so a cell keeps its entry
// while the wheel turns and gets new content only when its entry changes.
// OnCellCreated reports each new cell.
//
// Main thread only.
#pragma once

#include <functional>
#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/event.h"
#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

namespace kt {

class ScrollPositionController : public Component, public IBeginDragHandler, public IDragHandler, public IEndDragHandler {
 public:
  Event<void(float)> onPositionChanged;
  bool vertical = true;
  bool snap = true;
  float snapDuration = 0.3f;
  float dragPositionsPerViewport = 3;

  float position() const { return position_; }
  int totalCount() const { return total_count_; }
  void SetTotalCount(int count) { total_count_ = count < 0 ? 0 : count; }
  bool dragging() const { return dragging_; }
  bool animating() const { return animating_; }

  // Moves at once (raising onPositionChanged), ending any animation.
  void JumpTo(float position);
  // Moves over `duration` seconds; `onDone` when it arrives.
  void ScrollTo(float position, float duration, std::function<void()> onDone = {});

  void OnBeginDrag(PointerEventData& e) override;
  void OnDrag(PointerEventData& e) override;
  void OnEndDrag(PointerEventData& e) override;

 protected:
  void Update() override;

 private:
  void Set(float position);
  float position_ = 0;
  int total_count_ = 0;
  bool dragging_ = false;
  bool animating_ = false;
  float from_ = 0, to_ = 0, duration_ = 0, elapsed_ = 0;
  std::function<void()> done_;
};

class WheelCell : public Component {
 public:
  // The entry shown, -1 before the first.
  int Index = -1;
  virtual void SetVisible(bool visible) { gameObject()->SetActive(visible); }
  bool IsVisible() const { return gameObject()->activeSelf(); }
  virtual void UpdateContent(const Value& itemData) { (void)itemData; }
  virtual void UpdatePosition(float position) { (void)position; }
};

class WheelScrollView : public Component {
 public:
  Ref<GameObject> cellPrefab;   // a template carrying a WheelCell
  Ref<Transform> cellContainer; // this node when empty
  float cellInterval = 0.2f;    // places between neighbouring entries
  float scrollOffset = 0.5f;    // place of the entry at the current position
  bool loop = false;

  const std::vector<Value>& ItemsSource() const { return items_; }
  const std::vector<Ref<WheelCell>>& Cells() const { return cells_; }
  float currentPosition() const { return current_position_; }

 protected:
  // Keeps the entries and gives every visible cell its content again.
  void UpdateContents(std::vector<Value> items);
  // Places the cells for a scroll position.
  void UpdatePosition(float position);
  // A new cell, copied from the template; called before it gets content.
  virtual void OnCellCreated(WheelCell& cell) { (void)cell; }

 private:
  void Place(float position, bool force_content);
  std::vector<Value> items_;
  std::vector<Ref<WheelCell>> cells_;
  float current_position_ = 0;
};

}  // namespace kt
#pragma GCC visibility pop
