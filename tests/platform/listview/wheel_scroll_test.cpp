// The wheel-scroll list: cells placed by position, reused as the wheel turns,
// and the position controller's moves, drags and snapping.
#include "platform/listview/wheel_scroll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/resources.h"
#include "support/engine_fixture.h"

namespace {

class RecordingCell : public kt::WheelCell {
 public:
  std::vector<std::string> contents;
  // Starts outside the 0 to 1 range used for placement, so a cell that was never placed cannot
  // pass for one at 0.
  float place = -1;
  void UpdateContent(const kt::Value& data) override { contents.push_back(data.ToString()); }
  void UpdatePosition(float p) override { place = p; }
};

class Wheel : public kt::WheelScrollView {
 public:
  int created = 0;
  using WheelScrollView::UpdateContents;
  using WheelScrollView::UpdatePosition;

 protected:
  void OnCellCreated(kt::WheelCell&) override { ++created; }
};

class WheelScrollTest : public kt::test::EngineTest {
 protected:
  Wheel* Make() {
    kt::GameObject* tmpl = kt::Resources::CreateTemplate("Cell", true);
    tmpl->AddComponent<RecordingCell>();
    auto* wheel = kt::GameObject::CreateUI("Wheel")->AddComponent<Wheel>();
    wheel->cellPrefab = tmpl;
    // With these two values entry i sits at 0.5 + (i - position) * 0.25, so the current entry is
    // in the middle and up to two on either side fit between 0 and 1.
    wheel->cellInterval = 0.25f;
    wheel->scrollOffset = 0.5f;
    return wheel;
  }
  // Sorted, because the order of the cells need not follow the order of the entries. Duplicates
  // stay, which the loop test needs.
  static std::vector<int> Shown(const Wheel& w) {
    std::vector<int> out;
    for (auto& c : w.Cells())
      if (c->IsVisible()) out.push_back(c->Index);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the first visible cell with this index, or null. The cast holds because the template
  // carries a RecordingCell.
  static RecordingCell* CellOf(const Wheel& w, int index) {
    for (auto& c : w.Cells())
      if (c->IsVisible() && c->Index == index) return static_cast<RecordingCell*>(c.get());
    return nullptr;
  }
};

TEST_F(WheelScrollTest, PlacesEntriesAroundThePositionAndReusesCells) {
  auto* wheel = Make();
  // At position 0 the entries 0, 1 and 2 sit at 0.5, 0.75 and 1. Five cells are still created; the
  // two places before the first entry have nothing to show and stay hidden.
  wheel->UpdateContents({"a", "b", "c", "d", "e", "f", "g", "h"});
  EXPECT_EQ(Shown(*wheel), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(CellOf(*wheel, 0)->place, 0.5f);
  EXPECT_EQ(CellOf(*wheel, 2)->place, 1.0f);
  const int created = wheel->created;
  EXPECT_EQ(created, 5);

  // Entry 1 now sits at 0.5 - 2 * 0.25 = 0 and entry 5 at 1, both ends included, so all five cells
  // are in use.
  wheel->UpdatePosition(3);
  EXPECT_EQ(Shown(*wheel), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(CellOf(*wheel, 1)->place, 0.0f);
  EXPECT_EQ(CellOf(*wheel, 3)->place, 0.5f);
  // Remembered to compare identity after a half step: a cell that was bound again would hold "c"
  // twice.
  RecordingCell* c2 = CellOf(*wheel, 2);
  wheel->UpdatePosition(3.5f);
  EXPECT_EQ(CellOf(*wheel, 2), c2);                     // kept its entry
  EXPECT_EQ(c2->contents, std::vector<std::string>{"c"});  // and got no new content
  EXPECT_EQ(wheel->created, created);
  // The last entry is in the middle, so the two places after it are hidden.
  wheel->UpdatePosition(7);
  EXPECT_EQ(Shown(*wheel), (std::vector<int>{5, 6, 7}));
}

TEST_F(WheelScrollTest, LoopRepeatsTheEntries) {
  auto* wheel = Make();
  wheel->loop = true;
  // Entry -2 wraps to 1 and -1 wraps to 2 among three entries, so both are shown twice.
  wheel->UpdateContents({"a", "b", "c"});
  EXPECT_EQ(Shown(*wheel), (std::vector<int>{0, 1, 1, 2, 2}));  // entries -2..2 wrapped
}

TEST_F(WheelScrollTest, ControllerMovesDragsAndSnaps) {
  auto* go = kt::GameObject::CreateUI("Wheel");
  // The height of 300 is the viewport length against which the drag below is measured.
  go->rectTransform()->sizeDelta = {100, 300};
  auto* ctl = go->AddComponent<kt::ScrollPositionController>();
  ctl->SetTotalCount(5);
  std::vector<float> seen;
  ctl->onPositionChanged.Add([&](float p) { seen.push_back(p); });
  // A jump reports its new position at once, without a frame in between.
  ctl->JumpTo(2);
  EXPECT_EQ(seen, std::vector<float>{2});

  bool arrived = false;
  ctl->ScrollTo(4, 0.5f, [&] { arrived = true; });
  Step(0.25);
  EXPECT_GT(ctl->position(), 2);
  EXPECT_LT(ctl->position(), 4);
  Step(0.25);
  EXPECT_EQ(ctl->position(), 4);
  EXPECT_TRUE(arrived);

  kt::PointerEventData e;
  ctl->OnBeginDrag(e);
  EXPECT_TRUE(ctl->dragging());
  e.delta = {0, -130};  // 130 of 300 px at 3 positions per viewport
  ctl->OnDrag(e);
  // 130 / 300 * 3 = 1.3 positions, taken from 4.
  EXPECT_FLOAT_EQ(ctl->position(), 2.7f);
  ctl->OnEndDrag(e);
  EXPECT_FALSE(ctl->dragging());
  // Let go at 2.7, the controller settles on the nearest whole entry, 3, within this step.
  Step(0.5);
  EXPECT_EQ(ctl->position(), 3);
}

}  // namespace
