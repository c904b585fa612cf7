// The list virtualiser over a real scene: holders from a template, only the
// visible entries alive, recycling while scrolling, jumps and animated scrolls,
// drags, and grid lines.
#include "platform/listview/list_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/resources.h"
#include "support/engine_fixture.h"

namespace {

using kt::GameObject;

// Counts what the adapter is asked to do.
class CountingList : public kt::ListView {
 public:
  // Held by value and handed to the base by reference through Params(), so a test can change a
  // setting through list->params and the list reads that same object.
  kt::ListViewParams params;
  // Goes up only when a new holder is made, so a count that stays put while other entries come
  // into view proves recycling.
  int created = 0;
  std::vector<int> bound;
  kt::ListViewParams& Params() override { return params; }

 protected:
  // The index only says which entry asked first; the holder may later serve other entries, so
  // nothing tied to this index may be kept here.
  std::shared_ptr<kt::ItemHolder> CreateViewsHolder(int index) override {
    ++created;
    auto h = std::make_shared<kt::ItemHolder>();
    h->InitFromTemplate(params.itemPrefab.get(), Content(), index);
    return h;
  }
  // Writes down the entry index instead of filling widgets. The order of the calls is kept, so
  // tests can compare the whole sequence.
  void UpdateViewsHolder(kt::ItemHolder& holder) override { bound.push_back(holder.itemIndex); }
};

class CountingGrid : public kt::GridListView {
 public:
  kt::GridListViewParams params;
  std::vector<int> lines;
  std::vector<int> cells_bound;
  kt::ListViewParams& Params() override { return params; }

 protected:
  // Notes how many cells the line was built with, not how many are in use: ten entries at four per
  // line give 4, 4, 4.
  void OnLineCreated(kt::LineHolder& line) override { lines.push_back(static_cast<int>(line.cells.size())); }
  void UpdateCellViewsHolder(kt::ItemHolder& cell) override { cells_bound.push_back(cell.itemIndex); }
};

class ListViewTest : public kt::test::EngineTest {
 protected:
  // A 200 x 100 viewport and a 200 x 20 entry template.
  template <typename L>
  L* Make() {
    GameObject* tmpl = kt::Resources::CreateTemplate("Entry", true);
    // The height of 20 puts exactly five entries in the 100 high viewport. The width of 50 is what
    // places the second cell of a grid line at x = 50.
    tmpl->rectTransform()->sizeDelta = {50, 20};
    GameObject* viewport = GameObject::CreateUI("List");
    viewport->rectTransform()->sizeDelta = {200, 100};
    // The object is inactive while the component is added, so the template is already in params
    // when the list first becomes active.
    viewport->SetActive(false);
    L* list = viewport->AddComponent<L>();
    list->params.itemPrefab = tmpl;
    viewport->SetActive(true);
    return list;
  }
  static std::vector<int> Visible(const kt::ListView& list) {
    std::vector<int> out;
    for (auto& h : list.VisibleItems()) out.push_back(h->itemIndex);
    return out;
  }
};

TEST_F(ListViewTest, KeepsOnlyVisibleEntriesAndRecyclesHolders) {
  auto* list = Make<CountingList>();
  list->ResetItems(100);
  // Resetting before the first frame only records the count; the list is initialised during the
  // next step.
  EXPECT_FALSE(list->Initialized());
  Step();
  ASSERT_TRUE(list->Initialized());
  // Entry 5 would start at 100, exactly on the bottom edge, and does not count as visible.
  EXPECT_EQ(Visible(*list), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list->created, 5);
  EXPECT_EQ(list->ContentSize(), 2000);

  // The window now covers 30 to 130. Entry 1 (20 to 40) and entry 6 (120 to 140) are both cut by
  // an edge, so six holders are needed, one more than before.
  list->SetScrollPosition(30);
  EXPECT_EQ(Visible(*list), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(list->created, 6);
  // Only five entries fit at 1000, yet HoldersCount() stays at six: the spare holder is kept for
  // later use.
  list->SetScrollPosition(1000);
  EXPECT_EQ(Visible(*list), (std::vector<int>{50, 51, 52, 53, 54}));
  EXPECT_EQ(list->created, 6);  // recycled, not created
  EXPECT_EQ(list->HoldersCount(), 6);
  // A holder sits where its entry is, measured from the viewport's top.
  EXPECT_EQ(list->VisibleItems()[1]->root->anchoredPosition.y, -20);
  EXPECT_TRUE(list->VisibleItems()[1]->root->gameObject()->activeSelf());

  // The furthest position is content minus viewport, 2000 - 100 = 1900.
  list->SetScrollPosition(5000);
  EXPECT_EQ(list->ScrollPosition(), 1900);
  // Three entries are 60 high, less than the viewport, so the only position left is 0.
  list->ResetItems(3);
  EXPECT_EQ(list->ScrollPosition(), 0);
  EXPECT_EQ(Visible(*list), (std::vector<int>{0, 1, 2}));
  // A negative count is taken as zero and leaves no visible holders.
  list->ResetItems(-5);
  EXPECT_EQ(list->ItemsCount(), 0);
  EXPECT_TRUE(list->VisibleItems().empty());
}

TEST_F(ListViewTest, ResetRebindsEveryVisibleHolder) {
  auto* list = Make<CountingList>();
  list->ResetItems(10);
  Step();
  // Dropping the first binds shows that a reset to the same count still binds all five again, as
  // the data behind the entries may have changed.
  list->bound.clear();
  list->ResetItems(10);
  EXPECT_EQ(list->bound, (std::vector<int>{0, 1, 2, 3, 4}));
  list->bound.clear();
  Step();
  EXPECT_TRUE(list->bound.empty());  // a plain frame binds nothing new
}

TEST_F(ListViewTest, JumpsPlaceTheEntryByGravityAndPivot) {
  auto* list = Make<CountingList>();
  list->ResetItems(100);
  Step();
  // Entry 50 starts at 1000 and its middle is 10 further on. That middle goes to the viewport's
  // middle, 50 below its top, which gives 960.
  list->ScrollTo(50, 0.5f, 0.5f);
  EXPECT_EQ(list->ScrollPosition(), 1000 + 10 - 50);
  // Unclamped this would be 0 + 10 - 50 = -40.
  list->ScrollTo(0, 0.5f, 0.5f);
  EXPECT_EQ(list->ScrollPosition(), 0);  // clamped at the start
  // Entry 99 starts at 1980, past the last position of 1900.
  list->ScrollTo(99, 0, 0);
  EXPECT_EQ(list->ScrollPosition(), 1900);  // and at the end
}

TEST_F(ListViewTest, AnimatedScrollReachesItsTargetAndReportsOnce) {
  auto* list = Make<CountingList>();
  list->ResetItems(100);
  Step();
  int replaced_done = 0;
  int done = 0;
  std::vector<float> progress;
  // This scroll is replaced halfway by the next one, and its completion callback must then not
  // run.
  list->SmoothScrollTo(10, 1.0f, 0, 0, {}, [&] { ++replaced_done; });
  Step(0.25);
  list->SmoothScrollTo(20, 0.5f, 0, 0, [&](float p) { progress.push_back(p); return true; }, [&] { ++done; });
  // Half of the 0.5 second scroll has passed. Only the bounds 0 and 20 * 20 = 400 are checked, so
  // the test does not depend on the easing curve.
  Step(0.25);
  EXPECT_TRUE(list->IsAnimating());
  EXPECT_GT(list->ScrollPosition(), 0);
  EXPECT_LT(list->ScrollPosition(), 400);
  Step(0.25);
  // One step beyond the duration, to show that completion is not reported a second time.
  Step(0.25);
  EXPECT_FALSE(list->IsAnimating());
  EXPECT_EQ(list->ScrollPosition(), 400);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(replaced_done, 0);
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_EQ(Visible(*list).front(), 20);
}

TEST_F(ListViewTest, DragMovesTheListAndKeepsItInBounds) {
  auto* list = Make<CountingList>();
  list->ResetItems(100);
  Step();
  kt::PointerEventData e;
  list->OnBeginDrag(e);
  // An upward drag of 45 moves the position by the same 45. The following -100 would lead to -55
  // and stops at 0.
  e.delta = {0, 45};
  list->OnDrag(e);
  EXPECT_EQ(list->ScrollPosition(), 45);
  e.delta = {0, -100};
  list->OnDrag(e);
  EXPECT_EQ(list->ScrollPosition(), 0);
  list->OnEndDrag(e);
}

TEST_F(ListViewTest, GridBuildsLinesOfCellsAndHidesCellsPastTheEnd) {
  auto* grid = Make<CountingGrid>();
  grid->params.cellsPerLine = 4;
  grid->ResetItems(10);
  Step();
  EXPECT_EQ(grid->lines, (std::vector<int>{4, 4, 4}));
  // Cells 10 and 11 of the last line exist but are never bound, since no entry stands behind them.
  EXPECT_EQ(grid->cells_bound, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // In a grid the visible items are lines, which makes this cast valid. The last line holds
  // entries 8 and 9 in cells 0 and 1; cells 2 and 3 are hidden.
  auto& last = static_cast<kt::LineHolder&>(*grid->VisibleItems().back());
  EXPECT_TRUE(last.cells[1]->root->gameObject()->activeSelf());
  EXPECT_FALSE(last.cells[2]->root->gameObject()->activeSelf());
  EXPECT_EQ(last.cells[1]->root->anchoredPosition.x, 50);
  grid->ScrollTo(9, 0, 0);
  EXPECT_EQ(grid->ScrollPosition(), 0);  // three lines fit the viewport
}

}  // namespace
