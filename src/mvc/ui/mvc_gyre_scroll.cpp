// MVCGyreScroll and MVCGyreScrollItem; see mvc_gyre_scroll.h.
#include "mvc/ui/mvc_gyre_scroll.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mvc/base_application.h"
#include "platform/engine/component_type.h"

namespace Kelto::View {

namespace {
// 32-bit FNV-1a of an animation state name.
std::int32_t StateHash(std::string_view name) {
  // Xoring each byte before the multiplication is what makes this the 1a variant. Unsigned
  // arithmetic wraps modulo 2^32 as the hash requires, and unsigned char keeps bytes above 127
  // from being sign-extended.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return static_cast<std::int32_t>(h);
}
}  // namespace

const std::int32_t MVCGyreScrollItem::scrollTriggerHash = StateHash("scroll");

KT_COMPONENT_FIELDS(MVCGyreScrollItem) {
  t.Field("m_Context", &MVCGyreScrollItem::m_Context).Field("m_Animator", &MVCGyreScrollItem::m_Animator);
}

KT_COMPONENT_FIELDS(MVCGyreScroll) {
  t.Field("m_NotificationView", &MVCGyreScroll::m_NotificationView)
      .Field("m_ScrollSensitivity", &MVCGyreScroll::m_ScrollSensitivity)
      .Field("_scrollView", &MVCGyreScroll::_scrollView)
      .Field("scrollbar", &MVCGyreScroll::scrollbar)
      .Field("cellPrefab", &MVCGyreScroll::cellPrefab)
      .Field("cellContainer", &MVCGyreScroll::cellContainer)
      .Field("cellInterval", &MVCGyreScroll::cellInterval)
      .Field("scrollOffset", &MVCGyreScroll::scrollOffset)
      .Field("loop", &MVCGyreScroll::loop);
}

// ---------------------------------------------------------------- MVCGyreScrollItem

void MVCGyreScrollItem::UpdatePosition(float position) {
  if (kt::Animator* animator = m_Animator.get()) {
    animator->Play("scroll", -1, position);
    // With any other speed the state would run on by itself between two position updates.
    animator->speed = 0;
  }
}

void MVCGyreScrollItem::UpdateContent(const kt::Value& itemData) {
  if (MVCGyreScroll* view = m_Context.get()) view->OnUpdateContent(*this, itemData);
}

void MVCGyreScrollItem::OnSelected() {
  if (MVCGyreScroll* view = m_Context.get()) view->OnSelected(*this);
}

// ---------------------------------------------------------------- MVCGyreScroll

void MVCGyreScroll::Reset() {
  // Fills only the references that are still empty, so one set in the scene data wins over the
  // component on this node.
  if (!_scrollView) _scrollView = GetComponent<kt::ScrollPositionController>();
  if (!m_NotificationView) m_NotificationView = GetComponent<Frameworks::MVC::NotificationView<>>();
}

// Resolves the references that OnEnable and Report depend on.
void MVCGyreScroll::Awake() { Reset(); }

// Takes the action without its "@": with the notification "list", "select" goes out as
// "list@select". The application is called directly so that this view is passed along, not the
// notification view.
void MVCGyreScroll::Report(const std::string& action, const kt::ValueArray& payload) {
  auto* view = m_NotificationView.get();
  auto* app = view ? view->app() : nullptr;
  if (app) app->Notify(view->notification + "@" + action, this, payload);
}

void MVCGyreScroll::OnCellCreated(kt::WheelCell& cell) { Report("createcell", kt::ValueArray{kt::Value(&cell)}); }

void MVCGyreScroll::OnUpdateContent(MVCGyreScrollItem& item, const kt::Value&) {
  // The entry's value is not part of the payload, only the cell and its index.
  Report("updateContent", kt::ValueArray{kt::Value(&item), item.Index});
}

void MVCGyreScroll::OnSelected(MVCGyreScrollItem& item) { Report("select", kt::ValueArray{kt::Value(&item), item.Index}); }

void MVCGyreScroll::UpdateData(const kt::ValueArray& data) {
  // An empty list disables the view, but the steps below still run so that the old entries are
  // replaced.
  SetEnabled(!data.empty());
  std::vector<kt::Value> items(data.begin(), data.end());
  const int n = static_cast<int>(items.size());
  kt::ScrollPositionController* controller = _scrollView.get();
  if (controller) controller->SetTotalCount(n);
  // The new entries go in before the bar is updated, since OnPositionChanged takes its count from
  // ItemsSource.
  UpdateContents(std::move(items));
  OnPositionChanged(1);
  if (controller) controller->JumpTo(0);
}

void MVCGyreScroll::OnPositionChanged(float position) {
  kt::Scrollbar* bar = scrollbar.get();
  if (!bar) return;
  const int n = EntryCount();
  // With 5 entries, position 1 gives 1/4 and so a bar value of 0.75, and position 4 gives 0. The
  // lower bound of 1 avoids dividing by zero when there is at most one entry.
  const float value = std::abs(1 - std::clamp(position / std::max(1, n - 1), 0.0f, 1.0f));
  // Mirrors the position without raising the bar's event: raising it would move
  // the controller again and end any animation in progress.
  bar->SetValueWithoutNotify(value);
  // The handle fills the bar for an empty list and takes a tenth of it otherwise, whatever the
  // count.
  bar->size = std::min(1.0f, std::max(0.1f, n == 0 ? 1.0f : 0.0f));
}

// Inverse of the mapping in OnPositionChanged: with 5 entries a bar value of 0.75 jumps to
// position 1. An empty list yields position 0 rather than a negative one.
void MVCGyreScroll::OnScrollbarValueChanged(float value) {
  kt::ScrollPositionController* controller = _scrollView.get();
  if (!controller || controller->dragging()) return;
  controller->JumpTo(std::abs(1 - value) * std::max(0, EntryCount() - 1));
}

// Scrolling works through the bar: SetValue raises its event, and OnScrollbarValueChanged turns
// that into a jump. Without a bar the gesture therefore does nothing.
void MVCGyreScroll::OnScroll(kt::PointerEventData& eventData) {
  kt::Scrollbar* bar = scrollbar.get();
  kt::ScrollPositionController* controller = _scrollView.get();
  if (!bar || !controller || controller->dragging()) return;
  // Keeps the factor positive, so a zero or negative sensitivity cannot reverse the direction; it
  // leaves practically no movement.
  const float factor = std::max(m_ScrollSensitivity, std::numeric_limits<float>::denorm_min());
  bar->SetValue(std::clamp(bar->value() + eventData.scrollDelta.y * factor, 0.0f, 1.0f));
}

// Remembers the objects it subscribes to, because the public references can be reassigned while
// the view is enabled. Of the two position handlers, one places the cells and the other mirrors
// the position on the bar.
void MVCGyreScroll::OnEnable() {
  if (kt::ScrollPositionController* controller = _scrollView.get()) {
    subscribed_controller_ = controller;
    place_token_ = controller->onPositionChanged.Add([this](float p) { UpdatePosition(p); });
    bar_position_token_ = controller->onPositionChanged.Add([this](float p) { OnPositionChanged(p); });
  }
  if (kt::Scrollbar* bar = scrollbar.get()) {
    subscribed_bar_ = bar;
    bar_value_token_ = bar->onValueChanged.Add([this](float v) { OnScrollbarValueChanged(v); });
  }
}

// Removes the handlers from the remembered objects, as the tokens belong to those. The handlers
// hold a plain pointer to this view, so they must not outlast it.
void MVCGyreScroll::OnDisable() {
  if (kt::ScrollPositionController* controller = subscribed_controller_.get()) {
    controller->onPositionChanged.Remove(place_token_);
    controller->onPositionChanged.Remove(bar_position_token_);
  }
  if (kt::Scrollbar* bar = subscribed_bar_.get()) bar->onValueChanged.Remove(bar_value_token_);
  subscribed_controller_ = nullptr;
  subscribed_bar_ = nullptr;
}

}  // namespace Kelto::View
