// The wheel-scroll list; see wheel_scroll.h.
#include "platform/listview/wheel_scroll.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/errors.h"
#include "platform/engine/time.h"
#include "platform/engine/transform.h"

namespace kt {

// ---------------------------------------------------------------- ScrollPositionController

void ScrollPositionController::Set(float position) {
  // Stored before the event goes out, so a listener that reads position() sees the new value.
  position_ = position;
  onPositionChanged.Raise(position_);
}

void ScrollPositionController::JumpTo(float position) {
  // The pending callback is dropped without being called, and before Set, so listeners already see
  // the animation as ended.
  animating_ = false;
  done_ = nullptr;
  Set(position);
}

void ScrollPositionController::ScrollTo(float position, float duration, std::function<void()> onDone) {
  from_ = position_;
  to_ = position;
  duration_ = std::max(0.0f, duration);
  elapsed_ = 0;
  // Replaces the callback of a move still under way, which is then never called.
  done_ = std::move(onDone);
  animating_ = true;
}

void ScrollPositionController::Update() {
  if (!animating_) return;
  elapsed_ += Time::deltaTime();
  // A zero duration counts as finished, which avoids the division and lands on the target at the
  // next Update.
  float t = duration_ > 0 ? std::min(1.0f, elapsed_ / duration_) : 1.0f;
  // Fast first, slow at the end: halfway through the time, 1 - 0.5^3 = 0.875 of the way is done.
  float eased = 1 - (1 - t) * (1 - t) * (1 - t);  // ease out
  Set(from_ + (to_ - from_) * eased);
  // animating_ is tested again because a listener called by Set may have ended the move through
  // JumpTo.
  if (t >= 1 && animating_) {
    animating_ = false;
    // Moved out and cleared before the call, so that the callback can start another ScrollTo
    // without its new callback being wiped.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done();
  }
}

void ScrollPositionController::OnBeginDrag(PointerEventData&) {
  dragging_ = true;
  animating_ = false;
  done_ = nullptr;
}

void ScrollPositionController::OnDrag(PointerEventData& e) {
  float length = 0;
  if (RectTransform* r = transform()->AsRect()) length = vertical ? r->rect().height : r->rect().width;
  if (length <= 0) return;
  // Dragging the wheel down (or right) brings the earlier entries.
  const float pixels = vertical ? e.delta.y : -e.delta.x;
  // With 3 positions per viewport, a drag of 100 pixels over a length of 400 moves 0.75 positions.
  Set(position_ + pixels / length * dragPositionsPerViewport);
}

void ScrollPositionController::OnEndDrag(PointerEventData&) {
  dragging_ = false;
  if (!snap) return;
  float target = std::round(position_);
  // Position 4.6 of 4 entries rounds to 5 and is clamped to 3, the last entry. With a count of 0
  // the target stays unclamped.
  if (total_count_ > 0) target = std::clamp(target, 0.0f, static_cast<float>(total_count_ - 1));
  ScrollTo(target, snapDuration);
}

// ---------------------------------------------------------------- WheelScrollView

void WheelScrollView::UpdateContents(std::vector<Value> items) {
  items_ = std::move(items);
  Place(current_position_, true);
}

void WheelScrollView::UpdatePosition(float position) { Place(position, false); }

void WheelScrollView::Place(float position, bool force_content) {
  current_position_ = position;
  // The lower bound keeps the divisions below finite and limits how many cells one viewport can
  // ask for.
  const float interval = std::max(cellInterval, 0.01f);
  const int n = static_cast<int>(items_.size());
  // Entries whose place p = (i - position) * interval + offset lies in 0..1.
  const int first = static_cast<int>(std::ceil(position - scrollOffset / interval));
  // At position 2 with interval 0.2 and offset 0.5, the range is ceil(-0.5) = 0 to floor(4.5) = 4,
  // so five cells are needed.
  const int last = static_cast<int>(std::floor(position + (1 - scrollOffset) / interval));
  const int needed = std::max(0, last - first + 1);

  Transform* container = cellContainer.get() ? cellContainer.get() : transform();
  while (static_cast<int>(cells_.size()) < needed && n > 0) {
    if (!cellPrefab) throw NullReferenceError("wheel scroll: no cell template");
    GameObject* copy = Instantiate(cellPrefab.get(), container);
    copy->SetActive(true);
    WheelCell* cell = copy->GetComponent<WheelCell>();
    if (!cell) throw InvalidOperationError("wheel scroll: the cell template carries no WheelCell");
    cell->SetVisible(false);
    cells_.push_back(cell);
    OnCellCreated(*cell);
  }
  const int count = static_cast<int>(cells_.size());
  if (count == 0) return;

  std::vector<bool> used(count, false);
  for (int i = first; i <= last && n > 0; ++i) {
    int entry = i;
    if (loop) {
      // The remainder of a negative number is negative in C++, hence the added n: with 5 entries,
      // i = -1 gives entry 4.
      entry = ((i % n) + n) % n;
    } else if (i < 0 || i >= n) {
      continue;
    }
    // Taken from i and not from entry, so a looping list shorter than the viewport can show one
    // entry in several cells.
    const int slot = ((i % count) + count) % count;
    WheelCell* cell = cells_[slot].get();
    if (!cell || used[slot]) continue;
    used[slot] = true;
    const float place = (static_cast<float>(i) - position) * interval + scrollOffset;
    if (!cell->IsVisible()) cell->SetVisible(true);
    // New items may put other data under an unchanged index, which is why force_content bypasses
    // the comparison.
    if (force_content || cell->Index != entry) {
      cell->Index = entry;
      cell->UpdateContent(items_[entry]);
    }
    cell->UpdatePosition(place);
  }
  // Cells left without an entry are hidden but kept, ready for a later position.
  for (int slot = 0; slot < count; ++slot)
    if (!used[slot])
      if (WheelCell* cell = cells_[slot].get(); cell && cell->IsVisible()) cell->SetVisible(false);
}

}  // namespace kt
