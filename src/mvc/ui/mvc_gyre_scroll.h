// MVCGyreScroll: a wheel-like list on the position-scroll component
// (platform/listview/wheel_scroll.h) whose entries are plain values. Its cells
// (MVCGyreScrollItem) follow their place on the wheel through the animation
// state "scroll" and report to the view, which notifies its application:
//   "@createcell"     the wheel creates a cell          [cell]
//   "@updateContent"  a cell is given its entry          [cell, index]
//   "@select"         a cell reports selection           [cell, index]
// It reports only when its notification view and application exist.
//
// An optional scroll bar mirrors the position, running opposite to it (value 1
// is the first entry); moving the bar, or scrolling the wheel or two fingers
// over the view, moves the position while it is not being dragged. The view
// follows the position controller's and the bar's events only while enabled.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "mvc/view.h"
#include "platform/engine/input.h"
#include "platform/engine/ui.h"
#include "platform/listview/wheel_scroll.h"
#pragma GCC visibility push(default)

namespace Kelto::View {

class MVCGyreScroll;

class MVCGyreScrollItem : public kt::WheelCell {
 public:
  // The hash of the animation state name "scroll".
  static const std::int32_t scrollTriggerHash;
  kt::Ref<MVCGyreScroll> m_Context;  // scene data of the cell template
  kt::Ref<kt::Animator> m_Animator;  // scene data

  // Plays "scroll" frozen at normalised time `position`.
  void UpdatePosition(float position) override;
  void UpdateContent(const kt::Value& itemData) override;
  void OnSelected();
};

class MVCGyreScroll : public kt::WheelScrollView, public kt::IScrollHandler {
 public:
  // Scene data.
  kt::Ref<Frameworks::MVC::NotificationView<>> m_NotificationView;
  float m_ScrollSensitivity = 1;
  kt::Ref<kt::ScrollPositionController> _scrollView;  // the one on this node when not set
  kt::Ref<kt::Scrollbar> scrollbar;                   // optional

  // Shows a new list: the view is enabled only when it is not empty.
  void UpdateData(const kt::ValueArray& data);
  void OnSelected(MVCGyreScrollItem& item);
  void OnUpdateContent(MVCGyreScrollItem& item, const kt::Value& itemData);
  void Reset();
  void OnScroll(kt::PointerEventData& eventData) override;

 protected:
  void Awake() override;
  void OnEnable() override;
  void OnDisable() override;
  void OnCellCreated(kt::WheelCell& cell) override;

 private:
  void Report(const std::string& action, const kt::ValueArray& payload);
  void OnPositionChanged(float position);
  void OnScrollbarValueChanged(float value);
  int EntryCount() const { return static_cast<int>(ItemsSource().size()); }

  std::uint64_t place_token_ = 0;
  std::uint64_t bar_position_token_ = 0;
  std::uint64_t bar_value_token_ = 0;
  kt::Ref<kt::ScrollPositionController> subscribed_controller_;
  kt::Ref<kt::Scrollbar> subscribed_bar_;
};

}  // namespace Kelto::View
#pragma GCC visibility pop
