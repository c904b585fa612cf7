// MVCVelaScroll and MVCVelaGridScroll; see mvc_vela_scroll.h.
#include "mvc/ui/mvc_vela_scroll.h"

#include <algorithm>

#include "mvc/base_application.h"
#include "platform/engine/component_type.h"
#include "platform/engine/errors.h"

namespace Frameworks::MVC {

namespace {

// Keeps a scroll time between 0.01 and 9 seconds, so that a zero or negative scene value still
// gives a positive time: 0 becomes 0.01, 0.3 stays, 12 becomes 9.
float ClampedDuration(float duration) { return std::clamp(duration, 0.01f, 9.0f); }

// (count + index) mod count, or the index itself when there are no entries.
int Wrap(int index, int count) { return count > 0 ? (count + index) % count : index; }

// Works for the list and the grid, whose parameter structs have these members in common. A name
// missing from the data leaves the member at its default; a value of the wrong type makes the JSON
// library throw.
template <typename P>
void ReadParams(P& p, const nlohmann::json& j, const kt::RefResolver& r) {
  if (!j.is_object()) throw kt::FormatError("_Params: expected an object");
  if (j.contains("itemPrefab")) kt::FieldCodec<kt::Ref<kt::GameObject>>::Read(j.at("itemPrefab"), p.itemPrefab, r);
  if (j.contains("viewport")) kt::FieldCodec<kt::Ref<kt::RectTransform>>::Read(j.at("viewport"), p.viewport, r);
  p.vertical = j.value("vertical", p.vertical);
  p.spacing = j.value("spacing", p.spacing);
  p.paddingStart = j.value("paddingStart", p.paddingStart);
  p.paddingEnd = j.value("paddingEnd", p.paddingEnd);
  p.itemSize = j.value("itemSize", p.itemSize);
  p.currentIndex = j.value("currentIndex", p.currentIndex);
  p.gravity = j.value("gravity", p.gravity);
  p.itemPivotToUse = j.value("itemPivotToUse", p.itemPivotToUse);
  p.duration = j.value("duration", p.duration);
}

template <typename T>
void ReporterFields(kt::ComponentFields<T>& t) {
  t.Field("m_NotificationView", &T::m_NotificationView)
      .Field("m_Controller", &T::m_Controller)
      .Field("IsUseNotify", &T::IsUseNotify)
      .Field("m_Notification", &T::m_Notification);
}

}  // namespace

KT_COMPONENT_FIELDS(MVCVelaScroll) {
  ReporterFields(t);
  t.Custom("_Params", [](MVCVelaScroll& s, const nlohmann::json& j, const kt::RefResolver& r) {
    ReadParams(s._Params, j, r);
  });
}

KT_COMPONENT_FIELDS(MVCVelaGridScroll) {
  ReporterFields(t);
  t.Custom("_Params", [](MVCVelaGridScroll& s, const nlohmann::json& j, const kt::RefResolver& r) {
    ReadParams(s._Params, j, r);
    // Only the grid has these two, so they are read after the common members; ReadParams has by
    // then rejected anything but an object.
    s._Params.cellsPerLine = j.value("cellsPerLine", s._Params.cellsPerLine);
    s._Params.cellSpacing = j.value("cellSpacing", s._Params.cellSpacing);
  });
}

// ---------------------------------------------------------------- shared parts

void detail::VelaReporter::Report(kt::Component* self, const std::string& action, const kt::ValueArray& payload) {
  NotificationView<>* view = m_NotificationView.get();
  BaseApplication<>* app = view ? view->app() : nullptr;
  if (app && IsUseNotify) {
    app->Notify(view->notification + "@" + action, self, payload);
  } else if (ScripteInstance* controller = m_Controller.get()) {
    // The payload stays one nested value, so the controller's method gets three arguments however
    // many values the payload holds.
    controller->CallMethod("OnNotification",
                           kt::ValueArray{kt::Value(m_Notification + "@" + action), kt::Value(self), kt::Value(payload)});
  }
}

void detail::VelaParts::AddComponent(const std::string& _key, kt::Object* _comp) {
  if (!m_components) m_components = std::make_unique<std::map<std::string, kt::Ref<kt::Object>>>();
  // emplace leaves an existing entry untouched and returns false, so a repeated key throws and the
  // first part stays registered.
  if (!m_components->emplace(_key, kt::Ref<kt::Object>(_comp)).second)
    throw kt::ArgumentError("An item with the same key has already been added. Key: " + _key);
}

void MVCVelaScrollItem::SetContext(MVCVelaScroll* _context) { m_Context = _context; }

void MVCVelaScrollItem::OnSelected() {
  if (MVCVelaScroll* list = m_Context.get()) list->OnItemSelected(*this);
}

void MVCVelaScrollGridItem::SetContext(MVCVelaGridScroll* _context) { m_Context = _context; }

void MVCVelaScrollGridItem::OnSelected() {
  if (MVCVelaGridScroll* grid = m_Context.get()) grid->OnItemSelected(*this);
}

kt::RectTransform* MVCVelaScrollGridItem::views() const {
  kt::RectTransform* r = root.get();
  kt::Transform* v = r ? r->Find("Views") : nullptr;
  return v ? v->AsRect() : nullptr;
}

// ---------------------------------------------------------------- MVCVelaScroll

std::shared_ptr<kt::ItemHolder> MVCVelaScroll::CreateViewsHolder(int index) {
  auto holder = std::make_shared<MVCVelaScrollItem>();
  holder->InitFromTemplate(_Params.itemPrefab.get(), Content(), index);
  // Set before the report, because a handler of "createcell" may already call OnSelected, which
  // does nothing without a context.
  holder->SetContext(this);
  Report(this, "createcell", kt::ValueArray{kt::Value::Shared(holder)});
  return holder;
}

void MVCVelaScroll::UpdateViewsHolder(kt::ItemHolder& holder) {
  // The payload carries the holder as a shared object, hence the shared pointer. The cast is
  // unchecked and relies on CreateViewsHolder making nothing but MVCVelaScrollItem.
  auto shared = std::static_pointer_cast<MVCVelaScrollItem>(holder.shared_from_this());
  Report(this, "updateContent", kt::ValueArray{kt::Value::Shared(shared), holder.itemIndex});
}

void MVCVelaScroll::OnItemSelected(MVCVelaScrollItem& holder) {
  auto shared = std::static_pointer_cast<MVCVelaScrollItem>(holder.shared_from_this());
  Report(this, "select", kt::ValueArray{kt::Value::Shared(shared), holder.itemIndex});
}

void MVCVelaScroll::Update() {
  kt::ListView::Update();
  // With nothing visible the last index is kept. Otherwise the holder at size / 2 counts as the
  // middle: position 2 of 5 holders, and also position 2 of 4.
  if (const auto& visible = VisibleItems(); !visible.empty())
    _Params.currentIndex = visible[visible.size() / 2]->itemIndex;
}

void MVCVelaScroll::UpdateCellData(int dataCount, int startIndex, bool rescroll) {
  // Each call starts a task of its own and does not cancel an earlier one that is still waiting.
  StartRoutine(UpdateCellDataTask(dataCount, startIndex, rescroll));
}

kt::Routine MVCVelaScroll::UpdateCellDataTask(int dataCount, int startIndex, bool rescroll) {
  while (!Initialized()) co_await kt::NextFrame{};
  // Reached only once the virtualiser is initialised: the loop above yields a frame at a time
  // until then, so an early call is delayed and not dropped.
  ResetItems(std::max(0, dataCount));
  // Comes after the reset, because startIndex counts within the new entries.
  if (rescroll) ScrollTo(startIndex, _Params.gravity, _Params.itemPivotToUse);
  co_await kt::NextFrame{};
}

void MVCVelaScroll::SmoothScrollTo(int index, std::function<void()> onDone) {
  kt::ListView::SmoothScrollTo(index, ClampedDuration(_Params.duration), _Params.gravity, _Params.itemPivotToUse, {},
                               std::move(onDone));
}

void MVCVelaScroll::SelectNextCell() {
  // Past the last entry it starts over: with 5 entries, 4 + 1 gives (5 + 5) % 5 = 0. With no
  // entries Wrap skips the remainder, which would divide by zero. The index stands until Update
  // next finds visible holders and takes the middle one.
  _Params.currentIndex = Wrap(_Params.currentIndex + 1, ItemsCount());
  SmoothScrollTo(_Params.currentIndex);
}

void MVCVelaScroll::SelectPreviousCell() {
  // Wrap adds the count first to keep the remainder from going negative: from entry 0 of 5 the
  // index is -1, and (5 - 1) % 5 = 4, the last entry.
  _Params.currentIndex = Wrap(_Params.currentIndex - 1, ItemsCount());
  SmoothScrollTo(_Params.currentIndex);
}

void MVCVelaScroll::Reset() {
  // Fills the reference only when it is empty, so a view chosen in the scene data is kept.
  if (!m_NotificationView) m_NotificationView = GetComponent<NotificationView<>>();
}

// ---------------------------------------------------------------- MVCVelaGridScroll

std::shared_ptr<kt::ItemHolder> MVCVelaGridScroll::CreateCellViewsHolder(kt::Transform* line_root, int index) {
  auto cell = std::make_shared<MVCVelaScrollGridItem>();
  // The parent is the line's root, where the list uses its content node. The context is not set
  // yet; OnLineCreated does that and reports the cell.
  cell->InitFromTemplate(_Params.itemPrefab.get(), line_root, index);
  return cell;
}

void MVCVelaGridScroll::OnLineCreated(kt::LineHolder& line) {
  for (auto& c : line.cells) {
    auto cell = std::static_pointer_cast<MVCVelaScrollGridItem>(c);
    // Cells are handled one by one, so the handler for an earlier cell runs while later cells of
    // the line still have no context.
    cell->SetContext(this);
    Report(this, "createcell", kt::ValueArray{kt::Value::Shared(cell)});
  }
}

void MVCVelaGridScroll::UpdateCellViewsHolder(kt::ItemHolder& cell) {
  auto shared = std::static_pointer_cast<MVCVelaScrollGridItem>(cell.shared_from_this());
  Report(this, "updateContent", kt::ValueArray{kt::Value::Shared(shared), cell.itemIndex});
}

void MVCVelaGridScroll::OnItemSelected(MVCVelaScrollGridItem& cell) {
  auto shared = std::static_pointer_cast<MVCVelaScrollGridItem>(cell.shared_from_this());
  Report(this, "select", kt::ValueArray{kt::Value::Shared(shared), cell.itemIndex});
}

void MVCVelaGridScroll::Update() {
  kt::GridListView::Update();
  if (const auto& visible = VisibleItems(); !visible.empty())
    _Params.currentIndex = visible[visible.size() / 2]->itemIndex * CellsPerLine();
}

void MVCVelaGridScroll::UpdateCellData(int dataCount) { StartRoutine(UpdateCellDataTask(dataCount)); }

kt::Routine MVCVelaGridScroll::UpdateCellDataTask(int dataCount) {
  while (!Initialized()) co_await kt::NextFrame{};
  ResetItems(std::max(0, dataCount));
  // Animated over the clamped duration, where the list's task jumps.
  SmoothScrollTo(0);
  co_await kt::NextFrame{};
}

void MVCVelaGridScroll::SmoothScrollTo(int index, std::function<void()> onDone) {
  kt::GridListView::SmoothScrollTo(index, ClampedDuration(_Params.duration), _Params.gravity, _Params.itemPivotToUse,
                                   {}, std::move(onDone));
}

void MVCVelaGridScroll::SelectNextCell() {
  _Params.currentIndex = Wrap(_Params.currentIndex + 1, ItemsCount());
  SmoothScrollTo(_Params.currentIndex);
}

void MVCVelaGridScroll::SelectPreviousCell() {
  _Params.currentIndex = Wrap(_Params.currentIndex - 1, ItemsCount());
  SmoothScrollTo(_Params.currentIndex);
}

void MVCVelaGridScroll::Reset() {
  if (!m_NotificationView) m_NotificationView = GetComponent<NotificationView<>>();
}

}  // namespace Frameworks::MVC
