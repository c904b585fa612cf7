// MVCVelaScroll and MVCVelaGridScroll: a list and a grid on the list
// virtualiser (platform/listview) whose entries the game code creates, fills and
// selects by handling notifications:
//   "@createcell"     a new holder (grid: each cell of a new line)   [holder]
//   "@updateContent"  a holder bound (or rebound) to an entry       [holder, index]
//   "@select"         a holder reports selection                    [holder, index]
// Holders travel as shared objects (kt::Value::Shared), so receivers take them
// with As<MVCVelaScrollItem>() / As<MVCVelaScrollGridItem>().
//
// Reporting routes, per notification: through the notification view's
// application ("<notification>@<action>", target this view) when the view is
// alive, has an application and IsUseNotify is set; otherwise straight to
// m_Controller's "OnNotification" ("<m_Notification>@<action>", this view, the
// payload as one array); otherwise nowhere.
//
// After each frame's virtualiser update, currentIndex is the entry of the middle
// visible holder (grid: the first entry of the middle line). The UpdateCellData
// tasks belong to the view and stop with it. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "codehost/scripte_instance.h"
#include "mvc/view.h"
#include "platform/listview/list_view.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

class MVCVelaScroll;
class MVCVelaGridScroll;

namespace detail {
// The fields and the reporting both views share.
class VelaReporter {
 public:
  kt::Ref<NotificationView<>> m_NotificationView;
  kt::Ref<ScripteInstance> m_Controller;
  bool IsUseNotify = false;
  std::string m_Notification;

 protected:
  void Report(kt::Component* self, const std::string& action, const kt::ValueArray& payload);
};

// Parts of an entry registered by the game code.
class VelaParts {
 public:
  // Created on the first registration.
  std::unique_ptr<std::map<std::string, kt::Ref<kt::Object>>> m_components;

  // A key registered twice throws kt::ArgumentError.
  void AddComponent(const std::string& _key, kt::Object* _comp);
  // The part as a T; null when nothing is registered, the key is absent or the
  // part is no T (or is gone).
  template <typename T>
  T* GetComponent(const std::string& _key) const {
    if (!m_components) return nullptr;
    auto it = m_components->find(_key);
    return it == m_components->end() ? nullptr : dynamic_cast<T*>(it->second.get());
  }
};
}  // namespace detail

struct MVCVelaParams : kt::ListViewParams {
  std::int32_t currentIndex = 0;
  float gravity = 0.5f;
  float itemPivotToUse = 0.5f;
  float duration = 0.3f;
};

struct MVCVelaGridParams : kt::GridListViewParams {
  std::int32_t currentIndex = 0;
  float gravity = 0.5f;
  float itemPivotToUse = 0.5f;
  float duration = 0.3f;
};

class MVCVelaScrollItem : public kt::ItemHolder, public detail::VelaParts {
 public:
  kt::Ref<MVCVelaScroll> m_Context;
  void SetContext(MVCVelaScroll* _context);
  // Tells the list (which sends "@select") when it is alive.
  void OnSelected();
};

class MVCVelaScrollGridItem : public kt::ItemHolder, public detail::VelaParts {
 public:
  kt::Ref<MVCVelaGridScroll> m_Context;
  void SetContext(MVCVelaGridScroll* _context);
  void OnSelected();
  // The child "Views" of the cell's root; null without one.
  kt::RectTransform* views() const;
};

class MVCVelaScroll : public kt::ListView, public detail::VelaReporter {
 public:
  MVCVelaParams _Params;
  kt::ListViewParams& Params() override { return _Params; }

  // Waits until the virtualiser is initialised, then resets to dataCount entries
  // (negative: 0) and jumps to startIndex (when rescroll) placed by gravity and
  // itemPivotToUse.
  void UpdateCellData(int dataCount, int startIndex, bool rescroll = true);
  // Animated scroll over duration clamped to 0.01..9 s; onDone once at the end.
  void SmoothScrollTo(int index, std::function<void()> onDone = {});
  void SelectNextCell();
  void SelectPreviousCell();
  int GetSelectedIndex() const { return _Params.currentIndex; }
  void Reset();
  // Called by holders.
  void OnItemSelected(MVCVelaScrollItem& holder);

 protected:
  void Update() override;
  std::shared_ptr<kt::ItemHolder> CreateViewsHolder(int index) override;
  void UpdateViewsHolder(kt::ItemHolder& holder) override;

 private:
  kt::Routine UpdateCellDataTask(int dataCount, int startIndex, bool rescroll);
};

class MVCVelaGridScroll : public kt::GridListView, public detail::VelaReporter {
 public:
  MVCVelaGridParams _Params;
  kt::ListViewParams& Params() override { return _Params; }

  // Waits until initialised, resets to dataCount entries, then scrolls to entry 0.
  void UpdateCellData(int dataCount);
  void SmoothScrollTo(int index, std::function<void()> onDone = {});
  void SelectNextCell();
  void SelectPreviousCell();
  int GetSelectedIndex() const { return _Params.currentIndex; }
  void Reset();
  void OnItemSelected(MVCVelaScrollGridItem& cell);

 protected:
  void Update() override;
  std::shared_ptr<kt::ItemHolder> CreateCellViewsHolder(kt::Transform* line_root, int index) override;
  void OnLineCreated(kt::LineHolder& line) override;
  void UpdateCellViewsHolder(kt::ItemHolder& cell) override;

 private:
  kt::Routine UpdateCellDataTask(int dataCount);
};

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
