// The list virtualiser; see list_view.h.
#include "platform/listview/list_view.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/errors.h"
#include "platform/engine/time.h"

namespace kt {

// The root and index are set before CollectViews, so an override can use both. Activating the copy
// lets the template itself stay inactive.
void ItemHolder::InitFromTemplate(const GameObject* prefab, Transform* parent, int index) {
  if (!prefab) throw NullReferenceError("list view: no item template");
  GameObject* copy = Instantiate(prefab, parent);
  copy->SetActive(true);
  root = copy->rectTransform();
  if (!root) throw InvalidOperationError("list view: the item template has no UI rect node");
  itemIndex = index;
  CollectViews();
}

// ---------------------------------------------------------------- ListView

RectTransform* ListView::ViewportRect() {
  if (RectTransform* v = Params().viewport.get()) return v;
  return transform()->AsRect();
}

// Reuses a child named "Content" if it is a UI rect, else creates one. The result is cached in
// `content_`, and the lookup runs again once that reference is empty.
RectTransform* ListView::Content() {
  if (RectTransform* c = content_.get()) return c;
  RectTransform* viewport = ViewportRect();
  if (!viewport) throw InvalidOperationError("list view: the viewport is not a UI rect node");
  Transform* found = viewport->Find("Content");
  if (found && found->AsRect()) {
    content_ = found->AsRect();
  } else {
    GameObject* go = GameObject::CreateUI("Content", viewport);
    content_ = go->rectTransform();
  }
  // Top-left corner of the viewport, so that holders are placed from there.
  content_->anchorMin = {0, 1};
  // With both anchors on one point, the anchored position is a plain offset from the viewport's
  // top-left corner.
  content_->anchorMax = {0, 1};
  content_->pivot = {0, 1};
  content_->anchoredPosition = {};
  return content_.get();
}

// A size taken from the template is at least 1, and so is the fallback: Refresh divides by the
// stride, which is built on this value.
float ListView::SlotSize() {
  const auto& p = Params();
  if (p.itemSize > 0) return p.itemSize;
  if (const GameObject* prefab = p.itemPrefab.get())
    if (const RectTransform* r = prefab->rectTransform()) return std::max(1.0f, p.vertical ? r->rect().height : r->rect().width);
  return 1;
}

float ListView::ViewportSize() {
  RectTransform* v = ViewportRect();
  if (!v) return 0;
  return Params().vertical ? v->rect().height : v->rect().width;
}

// Spacing lies between slots, not after the last. Ten slots of 50 with spacing 5 and paddings of
// 10 give 20 + 500 + 45 = 565; a viewport of 200 then allows scrolling up to 365.
float ListView::ContentSize() {
  const auto& p = Params();
  int slots = SlotCount();
  if (slots <= 0) return p.paddingStart + p.paddingEnd;
  return p.paddingStart + p.paddingEnd + slots * SlotSize() + (slots - 1) * p.spacing;
}

float ListView::MaxScroll() { return std::max(0.0f, ContentSize() - ViewportSize()); }

void ListView::SetScrollPosition(float pixels) {
  scroll_ = std::clamp(pixels, 0.0f, MaxScroll());
  if (initialized_) Refresh();
}

void ListView::Start() {
  // Set first, because Refresh returns at once while it is false.
  initialized_ = true;
  Refresh();
}

// A negative count is taken as zero. A running animation goes on, with Update clamping it to the
// new content.
void ListView::ResetItems(int count) {
  count_ = std::max(0, count);
  velocity_ = 0;
  scroll_ = std::clamp(scroll_, 0.0f, MaxScroll());
  if (initialized_) Refresh(true);
}

// With padding 10, slots of 50 and spacing 5, entry 4 starts at 230; centring it (both fractions
// 0.5) in a viewport of 200 gives 230 + 25 - 100 = 155. The inner max keeps the clamp's bounds in
// order for an empty list.
float ListView::TargetFor(int index, float gravity, float itemPivot) {
  int slot = SlotOf(std::clamp(index, 0, std::max(0, count_ - 1)));
  float start = Params().paddingStart + slot * Stride();
  return std::clamp(start + itemPivot * SlotSize() - gravity * ViewportSize(), 0.0f, MaxScroll());
}

void ListView::ScrollTo(int index, float gravity, float itemPivot) {
  animating_ = false;
  anim_progress_ = nullptr;
  anim_done_ = nullptr;
  velocity_ = 0;
  SetScrollPosition(TargetFor(index, gravity, itemPivot));
}

// Nothing moves until the next Update. The target is fixed now, so later changes of size or
// spacing do not shift it. A duration of zero or less reaches the end in that Update.
void ListView::SmoothScrollTo(int index, float duration, float gravity, float itemPivot, ProgressCallback onProgress,
                              std::function<void()> onDone) {
  velocity_ = 0;
  animating_ = true;
  anim_from_ = scroll_;
  anim_to_ = TargetFor(index, gravity, itemPivot);
  anim_duration_ = std::max(duration, 0.0f);
  anim_elapsed_ = 0;
  anim_progress_ = std::move(onProgress);
  anim_done_ = std::move(onDone);
}

void ListView::Update() {
  const float dt = static_cast<float>(Time::deltaTime());
  if (animating_) {
    anim_elapsed_ += dt;
    float t = anim_duration_ > 0 ? std::min(1.0f, anim_elapsed_ / anim_duration_) : 1.0f;
    // Smoothstep: slow at both ends, so t = 0.25 gives 0.15625 and t = 0.5 gives 0.5.
    float eased = t * t * (3 - 2 * t);
    scroll_ = std::clamp(anim_from_ + (anim_to_ - anim_from_) * eased, 0.0f, MaxScroll());
    // Keep the callbacks: a callback may start the next animation.
    auto progress = anim_progress_;
    // The callback gets the linear t, not the eased value, and sees the new scroll position before
    // the holders have been refreshed. It may itself call ScrollTo, which is why `animating_` is
    // tested again below.
    bool go_on = !progress || progress(t);
    if (!go_on && animating_) {
      animating_ = false;
      anim_done_ = nullptr;
    } else if (t >= 1 && animating_ && anim_elapsed_ >= anim_duration_) {
      animating_ = false;
      // Moved out and cleared before the call, so that an animation started inside `done` keeps
      // its own callbacks.
      auto done = std::move(anim_done_);
      anim_done_ = nullptr;
      anim_progress_ = nullptr;
      if (done) done();
    }
  } else if (!dragging_ && velocity_ != 0) {
    scroll_ = std::clamp(scroll_ + velocity_ * dt, 0.0f, MaxScroll());
    // Raising to the power dt makes the decay independent of the frame rate: at 0.135, a speed of
    // 1000 falls to 135 after one second, in however many frames.
    velocity_ *= std::pow(Params().inertiaDeceleration, dt);
    if (std::abs(velocity_) < 1 || scroll_ <= 0 || scroll_ >= MaxScroll()) velocity_ = 0;
  }
  // Runs every frame, even at rest, so a changed viewport size or parameter takes effect without a
  // call.
  Refresh();
}

void ListView::Place(ItemHolder& holder, int slot) {
  RectTransform* r = holder.root.get();
  if (!r) return;
  r->anchorMin = {0, 1};
  r->anchorMax = {0, 1};
  r->pivot = {0, 1};
  // The content node stays put and the holders move: the scroll position is subtracted here. Slot
  // 4 starting at 230 with scroll 155 lands at 75, written as -75 when vertical because y points
  // up.
  float offset = Params().paddingStart + slot * Stride() - scroll_;
  r->anchoredPosition = Params().vertical ? Vector2{0, -offset} : Vector2{offset, 0};
}

void ListView::Refresh(bool rebind_all) {
  if (!initialized_) return;
  RectTransform* content = Content();
  const int slots = SlotCount();
  // An empty range, kept when there are no slots: every visible holder is then recycled and the
  // loop below does not run.
  int first = 0;
  int last = -1;
  if (slots > 0) {
    const float stride = Stride();
    const float from = scroll_ - Params().paddingStart;
    // With scroll 155, padding 10, stride 55 and viewport 200, `from` is 145: floor(2.64) gives
    // first = 2, and ceil(6.27) - 1 gives last = 6.
    first = std::clamp(static_cast<int>(std::floor(from / stride)), 0, slots - 1);
    // The slot starting at the viewport's end is not visible.
    last = std::clamp(static_cast<int>(std::ceil((from + ViewportSize()) / stride)) - 1, 0, slots - 1);
    if (first * stride + SlotSize() <= from && first < last) ++first;  // only spacing of `first` is showing
  }

  // Recycle holders whose slot left the visible range.
  std::vector<std::shared_ptr<ItemHolder>> keep;
  for (auto& h : visible_) {
    if (h->itemIndex >= first && h->itemIndex <= last) {
      keep.push_back(h);
    } else {
      // Hidden rather than destroyed; the holder waits in `recycled_` until a slot needs it.
      if (RectTransform* r = h->root.get()) r->gameObject()->SetActive(false);
      recycled_.push_back(h);
    }
  }
  visible_.clear();
  // Going up by slot keeps `visible_` ordered. A holder still in range stays with its slot and is
  // rebound only on request.
  for (int slot = first; slot <= last; ++slot) {
    auto it = std::find_if(keep.begin(), keep.end(), [&](auto& h) { return h->itemIndex == slot; });
    std::shared_ptr<ItemHolder> holder;
    bool bind = rebind_all;
    if (it != keep.end()) {
      holder = *it;
    } else if (!recycled_.empty()) {
      holder = recycled_.back();
      recycled_.pop_back();
      if (RectTransform* r = holder->root.get()) r->gameObject()->SetActive(true);
      // A recycled holder still shows its former entry, so it has to be bound again.
      bind = true;
    } else {
      holder = CreateViewsHolder(slot);
      if (!holder) continue;
      if (RectTransform* r = holder->root.get())
        if (r->parent() != content) r->SetParent(content, false);
      bind = true;
    }
    holder->itemIndex = slot;
    Place(*holder, slot);
    // Added before binding, so UpdateViewsHolder already finds the holder in VisibleItems, indexed
    // and placed.
    visible_.push_back(holder);
    if (bind) UpdateViewsHolder(*holder);
  }
}

// Touching the list ends an animation without calling its `onDone`, and stops any glide.
void ListView::OnBeginDrag(PointerEventData&) {
  dragging_ = true;
  animating_ = false;
  anim_done_ = nullptr;
  velocity_ = 0;
}

void ListView::OnDrag(PointerEventData& e) {
  // Content follows the finger: dragging up (positive y) scrolls a vertical list forward.
  const float delta = Params().vertical ? e.delta.y : -e.delta.x;
  SetScrollPosition(scroll_ + delta);
  const float dt = static_cast<float>(Time::unscaledDeltaTime());
  // The latest drag event sets the speed that Update carries on with after release; a frame of
  // zero length keeps the previous one.
  if (dt > 0) velocity_ = delta / dt;
}

void ListView::OnEndDrag(PointerEventData&) { dragging_ = false; }

void ListView::OnScroll(PointerEventData& e) {
  const float delta = Params().vertical ? -e.scrollDelta.y : e.scrollDelta.x;
  // One wheel unit moves half a slot: with slots of 50, a y delta of -1 scrolls a vertical list
  // forward by 25.
  SetScrollPosition(scroll_ + delta * SlotSize() * 0.5f);
}

// ---------------------------------------------------------------- GridListView

int GridListView::CellsPerLine() { return std::max(1, GridParams().cellsPerLine); }

// Rounds up, so a partly filled line counts: 10 entries at 3 per line give 12 / 3 = 4 lines.
int GridListView::SlotCount() {
  const int per = CellsPerLine();
  return (ItemsCount() + per - 1) / per;
}

int GridListView::SlotOf(int index) { return index / CellsPerLine(); }

std::shared_ptr<ItemHolder> GridListView::CreateCellViewsHolder(Transform* line_root, int index) {
  auto cell = std::make_shared<ItemHolder>();
  cell->InitFromTemplate(Params().itemPrefab.get(), line_root, index);
  return cell;
}

// Creates all cells even for a short last line, because the holder may be recycled for a full one.
std::shared_ptr<ItemHolder> GridListView::CreateViewsHolder(int line) {
  const int per = CellsPerLine();
  auto holder = std::make_shared<LineHolder>();
  GameObject* go = GameObject::CreateUI("Line", Content());
  holder->root = go->rectTransform();
  holder->itemIndex = line;
  float cell_size = 0;
  for (int column = 0; column < per; ++column) {
    auto cell = CreateCellViewsHolder(go->transform(), line * per + column);
    if (RectTransform* r = cell->root.get()) {
      // Cells side by side across the scroll axis.
      if (cell_size == 0) cell_size = GridParams().vertical ? r->rect().width : r->rect().height;
      r->anchorMin = {0, 1};
      r->anchorMax = {0, 1};
      r->pivot = {0, 1};
      // Third column, cells of 100, spacing 8: 2 * 108 = 216.
      float across = column * (cell_size + GridParams().cellSpacing);
      r->anchoredPosition = GridParams().vertical ? Vector2{across, 0} : Vector2{0, -across};
    }
    holder->cells.push_back(std::move(cell));
  }
  // Called once per created line, with all cells in place but before the first binding; a recycled
  // line does not pass here again.
  OnLineCreated(*holder);
  return holder;
}

void GridListView::UpdateViewsHolder(ItemHolder& line) {
  // Valid because CreateViewsHolder makes every line a LineHolder; an override has to do the same.
  auto& l = static_cast<LineHolder&>(line);
  const int per = static_cast<int>(l.cells.size());
  for (int column = 0; column < per; ++column) {
    auto& cell = *l.cells[column];
    cell.itemIndex = l.itemIndex * per + column;
    const bool shown = cell.itemIndex < ItemsCount();
    if (RectTransform* r = cell.root.get()) r->gameObject()->SetActive(shown);
    if (shown) UpdateCellViewsHolder(cell);
  }
}

}  // namespace kt
