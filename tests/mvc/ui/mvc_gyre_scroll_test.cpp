// MVCGyreScroll: its notifications, the scroll bar in both directions, data
// updates and the cells' frozen "scroll" animation.
#include "mvc/ui/mvc_gyre_scroll.h"

#include <gtest/gtest.h>

#include "mvc/mvc_test_support.h"
#include "platform/engine/resources.h"
#include "support/engine_fixture.h"

namespace mvc_test {
namespace {

using Kelto::View::MVCGyreScroll;
using Kelto::View::MVCGyreScrollItem;
using kt::GameObject;

// Builds one wheel view under a root that carries an application and a recorder, then drives it
// with data updates, controller jumps, bar values and pointer events. What the wheel reports lands
// in the shared Inbox(), which is emptied before each test. SetUp wires the wheel while its object
// is inactive and activates it last, so the bar, interval and cell prefab are in place before a
// test sends data.
class GyreScrollTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Inbox().clear();
    root = GameObject::CreateUI("root");
    root->AddComponent<TestApp>();
    root->AddComponent<Recorder>();

    GameObject* go = GameObject::CreateUI("Wheel", root->transform());
    go->SetActive(false);
    // The prefix of the expected event names, as in "tables@createcell", comes from this string.
    go->AddComponent<NotificationView<>>()->notification = "tables";
    controller = go->AddComponent<kt::ScrollPositionController>();
    bar = GameObject::CreateUI("Bar", root->transform())->AddComponent<kt::Scrollbar>();
    wheel = go->AddComponent<MVCGyreScroll>();
    wheel->scrollbar = bar;
    wheel->cellInterval = 0.25f;

    GameObject* cell = kt::Resources::CreateTemplate("Cell", true);
    auto* item = cell->AddComponent<MVCGyreScrollItem>();
    item->m_Animator = cell->AddComponent<kt::Animator>();
    item->m_Context = wheel;
    wheel->cellPrefab = cell;
    go->SetActive(true);
  }

  GameObject* root = nullptr;
  kt::ScrollPositionController* controller = nullptr;
  kt::Scrollbar* bar = nullptr;
  MVCGyreScroll* wheel = nullptr;
};

TEST_F(GyreScrollTest, ReportsCellsThroughTheApplication) {
  wheel->UpdateData(kt::ValueArray{"a", "b", "c", "d", "e"});
  std::vector<std::string> events;
  for (const auto& r : Inbox()) events.push_back(r.event);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "tables@createcell");
  EXPECT_EQ(Inbox()[0].target, wheel);
  auto* cell = Inbox()[0].data[0].As<MVCGyreScrollItem>();
  ASSERT_NE(cell, nullptr);
  // Entry 0 first at the wheel's centre, then its neighbours.
  const auto updates = std::count(events.begin(), events.end(), "tables@updateContent");
  // At position 0 the entries 0, 1 and 2 sit at 0.5, 0.75 and 1.0 along the wheel, one
  // cellInterval apart, which gives three bindings for five entries.
  EXPECT_EQ(updates, 3);
  Inbox().clear();
  auto* first = wheel->Cells()[0].get();
  static_cast<MVCGyreScrollItem*>(first)->OnSelected();
  ASSERT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(Inbox()[0].event, "tables@select");
  EXPECT_EQ(Inbox()[0].data, (kt::ValueArray{first, first->Index}));
}

TEST_F(GyreScrollTest, UpdateDataEnablesOnlyForEntriesAndSizesTheBar) {
  wheel->UpdateData(kt::ValueArray{});
  EXPECT_FALSE(wheel->enabled());
  EXPECT_FLOAT_EQ(bar->size, 1);
  wheel->UpdateData(kt::ValueArray{1, 2, 3, 4, 5});
  EXPECT_TRUE(wheel->enabled());
  EXPECT_FLOAT_EQ(bar->size, 0.1f);
  // The bar runs against the position: value = 1 - position / (count - 1).
  EXPECT_FLOAT_EQ(bar->value(), 1);  // position 0: the first entry
  EXPECT_EQ(controller->totalCount(), 5);
  EXPECT_EQ(controller->position(), 0);
}

TEST_F(GyreScrollTest, ScrollBarAndPositionFollowEachOther) {
  wheel->UpdateData(kt::ValueArray{1, 2, 3, 4, 5});
  controller->JumpTo(1);
  // Five entries span positions 0 to 4, so position 1 gives 1 - 1/4 = 0.75.
  EXPECT_FLOAT_EQ(bar->value(), 0.75f);
  controller->JumpTo(9);
  // Position 9 lies past the last entry, and the bar stops at its lower end.
  EXPECT_FLOAT_EQ(bar->value(), 0);
  bar->SetValue(0.5f);
  // The way back: (1 - 0.5) * 4 = 2.
  EXPECT_FLOAT_EQ(controller->position(), 2);

  kt::PointerEventData scroll;
  // The delta is added to the bar's value, 0.5 + 0.25 = 0.75, and the position follows from 2 to
  // 1.
  scroll.scrollDelta = {0, 0.25f};
  wheel->OnScroll(scroll);
  EXPECT_FLOAT_EQ(bar->value(), 0.75f);
  EXPECT_FLOAT_EQ(controller->position(), 1);

  kt::PointerEventData drag;
  controller->OnBeginDrag(drag);
  bar->SetValue(0);
  EXPECT_FLOAT_EQ(controller->position(), 1);  // not while dragged
  controller->OnEndDrag(drag);

  // Disabled, the view follows neither.
  wheel->SetEnabled(false);
  // The bar moves from 0 to 1, which would take an enabled wheel to position 0.
  bar->SetValue(1);
  EXPECT_FLOAT_EQ(controller->position(), 1);
}

TEST_F(GyreScrollTest, CellsPlayTheScrollStateFrozenAtTheirPlace) {
  wheel->UpdateData(kt::ValueArray{1, 2, 3, 4, 5});
  controller->JumpTo(1);
  for (auto& c : wheel->Cells()) {
    // A cell that is not visible may hold an old state, so it is left out.
    if (!c->IsVisible()) continue;
    auto* animator = c->GetComponent<kt::Animator>();
    EXPECT_EQ(animator->currentState(), "scroll");
    EXPECT_EQ(animator->speed, 0);
    // With entry 1 at the centre, entry 0 stands at 0.25, entry 1 at 0.5 and entry 2 at 0.75.
    // Speed 0 keeps the animator at that point.
    EXPECT_FLOAT_EQ(animator->currentNormalizedTime(), (c->Index - 1) * 0.25f + 0.5f);
  }
}

}  // namespace
}  // namespace mvc_test
