// The list virtualiser: a scrolling list (or grid) over a viewport that keeps
// only the entries that are visible alive, as holders made from a template,
// and recycles the holders of entries that scroll out for those that scroll in.
//
// Layout: entries of one fixed size along the scroll axis (the template's size
// unless `itemSize` is set), `spacing` between them, `paddingStart` before the
// first and `paddingEnd` after the last. The scroll position is the distance in
// pixels from the content's start to the viewport's start, kept within
// 0..max(0, content - viewport). Holders sit under a "Content" node of the
// viewport, placed from its top (vertical) or left (horizontal) edge.
//
// A grid (GridListView) lays out lines of `cellsPerLine` cells: the holders are
// lines, each made of cell holders; cells past the last entry are hidden.
//
// Contract for subclasses (the adapters):
//  - CreateViewsHolder(index) makes a holder for a slot: usually a subclass of
//    ItemHolder initialised with InitFromTemplate (copied, active, views
//    collected). It is called only when no recycled holder is free.
//  - UpdateViewsHolder(holder) is called each time a holder is bound (or rebound)
//    to a slot; holder.itemIndex is set first.
// Frame order: Start initialises (Initialized() turns true) and fills the
// viewport; every Update advances a running animated scroll or the inertia of a
// drag, then refreshes the visible holders. Input: drag and scroll-wheel events
// delivered to the viewport node move the list.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/object.h"
#include "platform/engine/transform.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

namespace kt {

// One visible entry (or grid line) and the scene objects that show it. Held in
// payloads as a shared object, so it derives from SharedObject.
class ItemHolder : public SharedObject, public std::enable_shared_from_this<ItemHolder> {
 public:
  Ref<RectTransform> root;
  int itemIndex = -1;

  // Copies `prefab` under `parent`, activates the copy and collects its views.
  void InitFromTemplate(const GameObject* prefab, Transform* parent, int index);
  // Finds the parts of the copied template; the base finds nothing.
  virtual void CollectViews() {}
};

struct ListViewParams {
  Ref<GameObject> itemPrefab;      // the entry's template (for a grid: one cell)
  Ref<RectTransform> viewport;     // this node when empty
  bool vertical = true;
  float spacing = 0;
  float paddingStart = 0;
  float paddingEnd = 0;
  float itemSize = 0;              // 0: the template's size along the axis
  float inertiaDeceleration = 0.135f;  // share of the fling speed left after one second
  virtual ~ListViewParams() = default;
};

class ListView : public Component, public IBeginDragHandler, public IDragHandler, public IEndDragHandler,
                 public IScrollHandler {
 public:
  using ProgressCallback = std::function<bool(float progress)>;  // false cancels

  virtual ListViewParams& Params() = 0;

  bool Initialized() const { return initialized_; }
  // Number of entries.
  int ItemsCount() const { return count_; }
  // Visible holders ordered by slot (entry or grid line).
  const std::vector<std::shared_ptr<ItemHolder>>& VisibleItems() const { return visible_; }
  int VisibleItemsCount() const { return static_cast<int>(visible_.size()); }
  // Every holder ever created and still owned (visible or recycled).
  int HoldersCount() const { return static_cast<int>(visible_.size() + recycled_.size()); }

  // A new entry count: every visible holder is rebound, the scroll position
  // kept within the new content (the start edge stays), and any drag speed dropped.
  void ResetItems(int count);
  // Jumps so that the point `itemPivot` (0 start .. 1 end) of the slot of entry
  // `index` sits at `gravity` (0 start .. 1 end) of the viewport.
  void ScrollTo(int index, float gravity = 0, float itemPivot = 0);
  // The same as an animation of `duration` seconds (scaled clock, eased in and
  // out). It replaces one in progress, whose `onDone` is then never called.
  // `onProgress` gets 0..1 each frame; answering false stops the animation.
  // `onDone` is called once when the animation reaches its end.
  void SmoothScrollTo(int index, float duration, float gravity = 0, float itemPivot = 0,
                      ProgressCallback onProgress = {}, std::function<void()> onDone = {});
  bool IsAnimating() const { return animating_; }
  float SmoothScrollDuration() const { return anim_duration_; }

  float ScrollPosition() const { return scroll_; }
  void SetScrollPosition(float pixels);
  float ContentSize();
  float ViewportSize();
  // The content node holding the holders.
  RectTransform* Content();

  void OnBeginDrag(PointerEventData& e) override;
  void OnDrag(PointerEventData& e) override;
  void OnEndDrag(PointerEventData& e) override;
  void OnScroll(PointerEventData& e) override;

 protected:
  virtual std::shared_ptr<ItemHolder> CreateViewsHolder(int index) = 0;
  virtual void UpdateViewsHolder(ItemHolder& holder) = 0;
  // Number of layout slots (grid: lines) and the slot of an entry.
  virtual int SlotCount() { return count_; }
  virtual int SlotOf(int index) { return index; }

  void Start() override;
  void Update() override;

  // Places and binds the holders of the visible slots.
  void Refresh(bool rebind_all = false);

 private:
  float SlotSize();
  float Stride() { return SlotSize() + Params().spacing; }
  float MaxScroll();
  float TargetFor(int index, float gravity, float itemPivot);
  void Place(ItemHolder& holder, int slot);
  RectTransform* ViewportRect();

  bool initialized_ = false;
  int count_ = 0;
  float scroll_ = 0;
  std::vector<std::shared_ptr<ItemHolder>> visible_;
  std::vector<std::shared_ptr<ItemHolder>> recycled_;
  Ref<RectTransform> content_;

  bool animating_ = false;
  float anim_from_ = 0;
  float anim_to_ = 0;
  float anim_duration_ = 0;
  float anim_elapsed_ = 0;
  ProgressCallback anim_progress_;
  std::function<void()> anim_done_;

  bool dragging_ = false;
  float velocity_ = 0;  // pixels per second after a drag
};

// A grid line: its cells, in order.
class LineHolder : public ItemHolder {
 public:
  std::vector<std::shared_ptr<ItemHolder>> cells;
};

struct GridListViewParams : ListViewParams {
  int cellsPerLine = 1;
  float cellSpacing = 0;  // between the cells of a line
};

class GridListView : public ListView {
 public:
  GridListViewParams& GridParams() { return static_cast<GridListViewParams&>(Params()); }
  int CellsPerLine();

 protected:
  // Makes a line: a "Line" node with one cell per column made by
  // CreateCellViewsHolder; lines report through OnLineCreated.
  std::shared_ptr<ItemHolder> CreateViewsHolder(int line) override;
  // Binds each cell of the line (cell.itemIndex = line * cellsPerLine + column),
  // hiding cells past the last entry.
  void UpdateViewsHolder(ItemHolder& line) override;
  int SlotCount() override;
  int SlotOf(int index) override;

  // A cell holder initialised from the cell template under `line_root`.
  virtual std::shared_ptr<ItemHolder> CreateCellViewsHolder(Transform* line_root, int index);
  virtual void OnLineCreated(LineHolder& line) { (void)line; }
  virtual void UpdateCellViewsHolder(ItemHolder& cell) { (void)cell; }
};

}  // namespace kt
#pragma GCC visibility pop
