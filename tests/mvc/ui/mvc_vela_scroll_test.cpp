// MVCVelaScroll and MVCVelaGridScroll reporting through an application, their
// selection steps, data updates and scroll timing, and the holders' parts.
// The direct route to a script instance needs a loaded module: see
// tests/codehost_e2e/list_views_e2e_test.cpp.
#include "mvc/ui/mvc_vela_scroll.h"

#include <gtest/gtest.h>

#include "mvc/mvc_test_support.h"
#include "platform/engine/resources.h"
#include "support/engine_fixture.h"

namespace mvc_test {
namespace {

using Frameworks::MVC::MVCVelaGridScroll;
using Frameworks::MVC::MVCVelaScroll;
using Frameworks::MVC::MVCVelaScrollGridItem;
using Frameworks::MVC::MVCVelaScrollItem;
using kt::GameObject;

// Creates list and grid views of a known size under a recording application and checks what they
// report, where they scroll and how long that takes. Make() sets up a view while its object is
// inactive, then activates it. UpdateCellData() only takes effect in a later frame, so tests call
// Step() before they read counts, positions or messages. The expected numbers follow from entries
// 20 high in a viewport 100 high, which shows five at a time.
class VelaScrollTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Inbox().clear();
    root = GameObject::CreateUI("root");
    root->AddComponent<TestApp>();
    root->AddComponent<Recorder>();
    tmpl = kt::Resources::CreateTemplate("Entry", true);
    tmpl->rectTransform()->sizeDelta = {50, 20};
    kt::GameObject::CreateUI("Views", tmpl->transform());
  }
  // A 200 x 100 list under the application, with a notification view "games".
  template <typename V>
  V* Make(bool use_notify = true) {
    GameObject* go = GameObject::CreateUI("List", root->transform());
    go->rectTransform()->sizeDelta = {200, 100};
    go->SetActive(false);
    go->AddComponent<NotificationView<>>()->notification = "games";
    V* view = go->AddComponent<V>();
    view->_Params.itemPrefab = tmpl;
    // With false the view keeps its data and layout but sends no messages, although the
    // application and the notification view are both present.
    view->IsUseNotify = use_notify;
    view->Reset();
    go->SetActive(true);
    return view;
  }

  GameObject* root = nullptr;
  GameObject* tmpl = nullptr;
};

TEST_F(VelaScrollTest, ReportsCreationBindingAndSelectionThroughTheApplication) {
  auto* list = Make<MVCVelaScroll>();
  list->UpdateCellData(10, 0, false);
  Step();
  // Five holders fill the viewport (100 / 20), and each one sends a creation and a binding
  // message.
  ASSERT_EQ(Inbox().size(), 10u);
  for (int i = 0; i < 5; ++i) {
    // The messages come in pairs, so holder i has its creation at 2 * i and its binding right
    // after it.
    const Received& created = Inbox()[2 * i];
    const Received& bound = Inbox()[2 * i + 1];
    EXPECT_EQ(created.event, "games@createcell");
    EXPECT_EQ(created.target, list);
    ASSERT_EQ(created.data.size(), 1u);
    auto* holder = created.data[0].As<MVCVelaScrollItem>();
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->m_Context, list);
    EXPECT_EQ(bound.event, "games@updateContent");
    EXPECT_EQ(bound.data, (kt::ValueArray{created.data[0], i}));
  }
  // Message 4 is the creation of the third holder, which is bound to index 2. The value is copied
  // out because the inbox is cleared next.
  auto holder = Inbox()[4].data[0];
  Inbox().clear();
  holder.As<MVCVelaScrollItem>()->OnSelected();
  ASSERT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(Inbox()[0].event, "games@select");
  EXPECT_EQ(Inbox()[0].data, (kt::ValueArray{holder, 2}));

  // Scrolling rebinds a recycled holder; nothing new is created.
  Inbox().clear();
  // 100 is one full viewport, so entries 0 to 4 scroll out and their holders are free for later
  // entries.
  list->SetScrollPosition(100);
  // This loop also passes on an empty inbox; the check after it makes sure that something was
  // rebound.
  for (const auto& r : Inbox()) EXPECT_EQ(r.event, "games@updateContent");
  EXPECT_FALSE(Inbox().empty());
}

TEST_F(VelaScrollTest, WithoutApplicationRouteOrControllerNothingIsReported) {
  auto* list = Make<MVCVelaScroll>(false);
  list->UpdateCellData(10, 0);
  Step();
  EXPECT_TRUE(Inbox().empty());
  // The five entries are laid out all the same; only the reporting is off.
  EXPECT_EQ(list->VisibleItemsCount(), 5);
}

TEST_F(VelaScrollTest, UpdateCellDataWaitsForTheListAndClampsTheCount) {
  auto* list = Make<MVCVelaScroll>();
  list->UpdateCellData(50, 20);
  // No frame has run yet, so the new count is still pending.
  EXPECT_EQ(list->ItemsCount(), 0);
  Step();
  EXPECT_EQ(list->ItemsCount(), 50);
  // Entry 20 starts at 20 * 20 = 400 and has its middle at 410. Half the viewport, 50, is taken
  // off to centre it, which gives 360.
  EXPECT_EQ(list->ScrollPosition(), 20 * 20 + 10 - 50);  // placed by gravity and pivot 0.5
  // A negative count is treated as an empty list.
  list->UpdateCellData(-5, 0);
  Step();
  EXPECT_EQ(list->ItemsCount(), 0);
}

TEST_F(VelaScrollTest, SelectionStepsWrapAndTrackTheCentre) {
  auto* list = Make<MVCVelaScroll>();
  list->UpdateCellData(10, 0, false);
  Step();  // the data arrives after this frame's update
  Step();
  EXPECT_EQ(list->GetSelectedIndex(), 2);  // middle of the five visible entries
  // Sets the last entry as current by hand, so that the next step has to wrap from 9 to 0 and the
  // one after it from 0 back to 9.
  list->_Params.currentIndex = 9;
  list->SelectNextCell();
  EXPECT_EQ(list->GetSelectedIndex(), 0);
  list->SelectPreviousCell();
  EXPECT_EQ(list->GetSelectedIndex(), 9);
  // No frame has run since the steps, so the scroll they started is still under way.
  EXPECT_TRUE(list->IsAnimating());
}

TEST_F(VelaScrollTest, AnimatedScrollDurationIsClamped) {
  auto* list = Make<MVCVelaScroll>();
  list->UpdateCellData(100, 0, false);
  Step();
  struct Case {
    float duration;
    float used;
  };
  // The used duration is held between 0.01 and 9: 20 becomes 9, 0 becomes 0.01, and 0.3 passes
  // unchanged.
  for (const Case c : {Case{20, 9}, Case{0, 0.01f}, Case{0.3f, 0.3f}}) {
    list->_Params.duration = c.duration;
    list->SmoothScrollTo(40);
    EXPECT_FLOAT_EQ(list->SmoothScrollDuration(), c.used);
  }
  int done = 0;
  list->_Params.duration = 20;
  list->SmoothScrollTo(40, [&] { ++done; });
  // 17 frames of 0.5 make 8.5, just short of the clamped 9. The 18th frame reaches 9 and ends the
  // scroll, which an unclamped 20 would not do.
  for (int i = 0; i < 17; ++i) Step(0.5);
  EXPECT_TRUE(list->IsAnimating());
  Step(0.5);
  EXPECT_FALSE(list->IsAnimating());
  EXPECT_EQ(done, 1);
}

TEST_F(VelaScrollTest, GridLineReportsEachCellInOrder) {
  auto* grid = Make<MVCVelaGridScroll>();
  grid->_Params.cellsPerLine = 4;
  grid->_Params.itemSize = 60;  // two lines fit
  grid->UpdateCellData(6);
  Step();
  std::vector<std::string> events;
  std::vector<MVCVelaScrollGridItem*> created;
  for (const auto& r : Inbox()) {
    events.push_back(r.event);
    if (r.event == "games@createcell") created.push_back(r.data[0].As<MVCVelaScrollGridItem>());
  }
  // Each line creates its four cells before it binds any of them. Six entries fill the first line
  // and half of the second, so the second line creates four cells but binds two.
  EXPECT_EQ(events, (std::vector<std::string>{"games@createcell", "games@createcell", "games@createcell",
                                              "games@createcell", "games@updateContent", "games@updateContent",
                                              "games@updateContent", "games@updateContent", "games@createcell",
                                              "games@createcell", "games@createcell", "games@createcell",
                                              "games@updateContent", "games@updateContent"}));
  ASSERT_EQ(created.size(), 8u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(created[i]->itemIndex, i);
  EXPECT_EQ(created[0]->m_Context, grid);
  EXPECT_NE(created[0]->views(), nullptr);
  Inbox().clear();
  // Cell 5 is the second cell of the second line: 1 * 4 + 1 = 5, the index the select message must
  // carry.
  created[5]->OnSelected();
  ASSERT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(Inbox()[0].event, "games@select");
  EXPECT_EQ(Inbox()[0].data[1], kt::Value(5));
}

TEST_F(VelaScrollTest, HolderPartsAreKeyedAndTyped) {
  MVCVelaScrollItem holder;
  EXPECT_EQ(holder.GetComponent<kt::GameObject>("icon"), nullptr);
  // A lookup on a holder without parts returns null and does not create the table as a side
  // effect.
  EXPECT_EQ(holder.m_components, nullptr);
  auto* icon = GameObject::CreateUI("icon");
  holder.AddComponent("icon", icon);
  holder.AddComponent("node", icon->transform());
  EXPECT_EQ(holder.GetComponent<kt::GameObject>("icon"), icon);
  EXPECT_EQ(holder.GetComponent<kt::Transform>("node"), icon->transform());
  EXPECT_EQ(holder.GetComponent<kt::Transform>("icon"), nullptr);  // a scene object is no node
  EXPECT_EQ(holder.GetComponent<kt::GameObject>("missing"), nullptr);
  // A key can be added once; a second add throws instead of replacing the part.
  EXPECT_THROW(holder.AddComponent("icon", icon), kt::ArgumentError);
}

}  // namespace
}  // namespace mvc_test
