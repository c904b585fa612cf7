/*
 * Drives the UI widgets through a simulated engine: a test builds objects, feeds in pointer input,
 * advances time with Step and reads back positions, colours, triggers or log lines. Start runs
 * during a Step, so widgets that pick up state there need one before they get input. Objects whose
 * components must be wired before they wake are built inactive and switched on afterwards. The
 * toggle tests read their notifications from a shared inbox, which the fixture empties before each
 * test.
 */
#include <gtest/gtest.h>

#include "mvc/mvc_test_support.h"
#include "platform/engine/log.h"
#include "platform/engine/ui.h"
#include "platform/localization/localization.h"
#include "services/ui/drag_handeler.h"
#include "services/ui/tournament.h"
#include "services/ui/ui_animated_button.h"
#include "services/ui/ui_draggable.h"
#include "services/ui/ui_enum_toggle_group.h"
#include "services/ui/ui_localize.h"
#include "services/ui/ui_progress_bar_colors.h"
#include "support/engine_fixture.h"

namespace Kelto::UI {
namespace {

using kt::GameObject;
using kt::Input;

class Widgets : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mvc_test::Inbox().clear();
    // The language table is global, so it is reset before and after each test to keep one test's
    // terms out of the next.
    kt::Localization::Reset();
  }
  void TearDown() override {
    kt::Localization::Reset();
    EngineTest::TearDown();
  }
};

TEST_F(Widgets, AnAnimatedButtonClicksATenthOfASecondAfterALeftPress) {
  struct Case {
    const char* what;
    bool interactable;
    kt::PointerButton button;
    int clicks;
  };
  const Case cases[] = {
      {"left", true, kt::PointerButton::Left, 1},
      {"right", true, kt::PointerButton::Right, 0},
      {"not interactable", false, kt::PointerButton::Left, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts afresh, so objects and pending clicks of the row before cannot affect it.
    ResetAll();
    GameObject* go = GameObject::CreateUI("deal");
    auto* animator = go->AddComponent<kt::Animator>();
    auto* button = go->AddComponent<UIAnimatedButton>();
    button->interactable = c.interactable;
    int clicks = 0;
    button->onClick().Add([&] { ++clicks; });
    Step();  // Start: takes the animator
    Input::Down(go, c.button);
    // The trigger fires at the press itself, while the click comes later; a rejected press gives
    // neither.
    EXPECT_EQ(animator->triggerHistory().size(), static_cast<size_t>(c.clicks));
    Input::Up();  // the release does not matter
    // Two steps of 0.0625 s straddle the delay of a tenth of a second: 0.0625 is too early, 0.125
    // is past it.
    Step(0.0625);
    EXPECT_EQ(clicks, 0);
    Step(0.0625);
    EXPECT_EQ(clicks, c.clicks);
    // front() needs a non-empty history, and rejected presses leave it empty.
    if (c.clicks) {
      EXPECT_EQ(animator->triggerHistory().front(), "Pressed");
    }
  }
}

TEST_F(Widgets, ADraggableMovesItsTargetWithThePointer) {
  GameObject* handle = GameObject::CreateUI("handle");
  auto* draggable = handle->AddComponent<UIDraggable>();
  GameObject* panel = GameObject::CreateUI("panel");
  auto* control = panel->AddComponent<kt::Button>();
  panel->rectTransform()->anchoredPosition = {5, 5};
  draggable->target = panel->rectTransform();
  Input::BeginDrag(handle, {100, 100});
  // Starting the drag on the handle selects the control on the target panel, not one on the
  // handle.
  EXPECT_EQ(kt::Selectable::CurrentSelected(), control);
  Input::Drag({10, -4});
  Input::Drag({1, 1});
  Input::EndDrag(nullptr);
  // The target moves by the drag deltas, wherever the press was: x is 5 + 10 + 1 = 16 and y is 5 -
  // 4 + 1 = 2.
  EXPECT_EQ(panel->rectTransform()->localPosition(), (kt::Vector3{16, 2, 0}));
}

class ToggleGroups : public Widgets {
 protected:
  // Builds a group of three toggles with A on, then lets the view start. The inbox holds the
  // view's first pair on return, so a test that looks at later switches has to clear it.
  void Build(bool allow_switch_off) {
    GameObject* root = GameObject::CreateUI("root");
    root->AddComponent<mvc_test::TestApp>();
    root->AddComponent<mvc_test::Recorder>();
    GameObject* go = GameObject::CreateUI("tabs", root->transform());
    // Kept inactive while it is wired, so the view does not wake before its notification name and
    // toggles are set.
    go->SetActive(false);
    group = go->AddComponent<kt::ToggleGroup>();
    group->allowSwitchOff = allow_switch_off;
    view = go->AddComponent<UIEnumToggleGroup>();
    view->notification = "tabs";
    for (const char* name : {"A", "B", "C"}) {
      auto* t = GameObject::CreateUI(name, go->transform())->AddComponent<kt::Toggle>();
      t->SetGroup(group);
      view->toggles.emplace_back(t);
      toggles.push_back(t);
    }
    toggles[0]->SetIsOn(true);
    go->SetActive(true);
    Step();  // Start sends the first pair
  }
  // Flattens each notification to its event name and data as text, so a whole sequence can be
  // compared at once.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto& r : mvc_test::Inbox()) out.push_back(r.event + " " + kt::Value(r.data).ToString());
    return out;
  }
  // These pointers have no value until Build has run, so a test must call it first.
  kt::ToggleGroup* group;
  UIEnumToggleGroup* view;
  std::vector<kt::Toggle*> toggles;
};

TEST_F(ToggleGroups, ASwitchSendsOnePair) {
  Build(false);
  // Build does not assign this field; the view finds the group by itself.
  EXPECT_EQ(view->toogleGroup.get(), group);  // taken from its own object
  EXPECT_EQ(Sent(), (std::vector<std::string>{"tabs@change [A (kt.Toggle)]", "tabs@changes [A (kt.Toggle)]"}));
  mvc_test::Inbox().clear();
  toggles[1]->SetIsOn(true);
  // A goes off and B goes on, yet one pair is sent. "@change" carries the single active toggle and
  // "@changes" the list of active ones.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"tabs@change [B (kt.Toggle)]", "tabs@changes [B (kt.Toggle)]"}));
  // Compares the object itself, since the text above would match any toggle named B.
  EXPECT_EQ(mvc_test::Inbox()[0].data[0].As<kt::Toggle>(), toggles[1]);
}

TEST_F(ToggleGroups, WithSwitchOffAllowedTheOffHalfSendsAPairToo) {
  Build(true);
  EXPECT_TRUE(view->AllowSwitchOff());
  mvc_test::Inbox().clear();
  toggles[1]->SetIsOn(true);
  // Turning B on also turns A off, and each half sends a pair. Both pairs name B because it is
  // already the active one when they are built, so listeners must expect the same state twice.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"tabs@change [B (kt.Toggle)]", "tabs@changes [B (kt.Toggle)]",
                                              "tabs@change [B (kt.Toggle)]", "tabs@changes [B (kt.Toggle)]"}));
  mvc_test::Inbox().clear();
  toggles[1]->SetIsOn(false);
  // With nothing on, "@change" still carries one element, a null, while "@changes" carries an
  // empty list.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"tabs@change [null]", "tabs@changes []"}));

  // A disabled group no longer listens.
  mvc_test::Inbox().clear();
  view->SetEnabled(false);
  toggles[2]->SetIsOn(true);
  EXPECT_TRUE(mvc_test::Inbox().empty());
}

TEST_F(Widgets, ALocalizeBindsItsKeyToTheLocalizer) {
  kt::Localization::SetLanguage("en", {{"Lobby/Play", "Play"}});
  GameObject* title = GameObject::CreateUI("title");
  // Inactive until the key is set, so the text is already looked up when the object wakes.
  title->SetActive(false);
  auto* label = title->AddComponent<kt::Text>();
  auto* localize = title->AddComponent<UILocalize>();
  localize->key = "Lobby/Play";
  title->SetActive(true);
  ASSERT_TRUE(localize->m_Localize);
  EXPECT_EQ(label->text, "Play");
  localize->SetTerm("");
  EXPECT_EQ(localize->Term(), "");
  EXPECT_EQ(label->text, "Play");  // an empty key leaves the localizer alone

  // The capture must exist before the next line, because adding the component to an active object
  // without a text logs the error at once.
  kt::LogCapture log;
  auto* bare = GameObject::CreateUI("bare")->AddComponent<UILocalize>();
  EXPECT_EQ(log.Lines(kt::LogLevel::Error), (std::vector<std::string>{"UILocalize: failed to create no TextLocalizer added!"}));
  bare->SetTerm("Lobby/Play");
  // The term is stored even though there is no localizer to pass it to.
  EXPECT_EQ(bare->Term(), "Lobby/Play");
}

TEST_F(Widgets, AProgressBarBlendsAlongItsColourScale) {
  const std::vector<kt::Color> scale{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  struct Case {
    float fill;
    kt::Color expected;
  };
  // Three colours form two segments, so the fill is multiplied by 2: 0.75 gives 1.5, halfway from
  // yellow to green, and 0.25 gives 0.5, halfway from red to yellow. Fills outside 0 to 1 take the
  // nearest end colour.
  const Case cases[] = {
      {0.75f, {0.5f, 1, 0}}, {1.0f, {0, 1, 0}}, {0.0f, {1, 0, 0}}, {0.25f, {1, 0.5f, 0}}, {1.5f, {0, 1, 0}}, {-0.5f, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill);
    kt::Color got = UIProgressBarColors::ColorAt(scale, c.fill);
    EXPECT_EQ(got, c.expected);
  }
  // A single colour leaves no segment to blend along and is returned as it is.
  EXPECT_EQ(UIProgressBarColors::ColorAt({{0, 0, 1}}, 0.5f), (kt::Color{0, 0, 1}));

  GameObject* go = GameObject::CreateUI("bar");
  auto* image = go->AddComponent<kt::Image>();
  image->color = {1, 1, 1, 0.5f};
  auto* bar = go->AddComponent<UIProgressBarColors>();
  bar->colors = scale;
  kt::LogCapture log;
  Step();
  EXPECT_EQ(log.Lines(kt::LogLevel::Warning), (std::vector<std::string>{"Image must be Filled type."}));
  // The image is still not of the Filled type; the warning does not keep the colour from being
  // applied.
  bar->SetProgress(0.75f);
  Step();
  EXPECT_EQ(image->color, (kt::Color{0.5f, 1, 0, 0.5f}));  // its own alpha kept
  bar->SetProgress(3);
  // 3 is limited to the top of the range, 1.
  EXPECT_EQ(bar->Progress(), 1);
  // A later frame has run since the first warning without adding another.
  EXPECT_EQ(log.Lines(kt::LogLevel::Warning).size(), 1u);
}

TEST_F(Widgets, ACardSnapsOntoAPlaceholderCloserThan400Units) {
  struct Case {
    float drop_distance;
    bool snaps;
  };
  // The two rows sit on either side of the limit: 399 snaps, and exactly 400 does not.
  for (const Case c : {Case{399, true}, Case{400, false}}) {
    SCOPED_TRACE(c.drop_distance);
    ResetAll();
    GameObject* holder = GameObject::Create("holder");
    holder->transform()->SetPosition({1000, 100, 0});
    // The placeholder starts hidden and the other object shown; beginning a drag must swap the
    // two.
    holder->SetActive(false);
    GameObject* hidden = GameObject::Create("hidden");
    auto* flip = GameObject::CreateUI("flip")->AddComponent<kt::Button>();
    GameObject* card = GameObject::Create("card");
    card->transform()->SetPosition({100, 100, 0});
    auto* animator = card->AddComponent<kt::Animator>();
    auto* handle = card->AddComponent<DragHandeler>();
    handle->placeHolder = holder->transform();
    handle->hideObject = hidden;
    handle->btnFlipCard = flip;
    handle->anim = animator;
    Step();  // Start records the start

    Input::BeginDrag(card, {110, 100});  // pressed 10 units right of the card's position
    EXPECT_EQ(DragHandeler::itemBeingDragged.get(), card);
    EXPECT_FALSE(hidden->activeSelf());
    EXPECT_TRUE(holder->activeSelf());
    EXPECT_FALSE(flip->interactable);
    float x = 1000 - c.drop_distance;
    // The card moves by the delta, so it keeps its 10-unit offset from the pointer. For 399, x is
    // 601 and the delta 501 takes the card from 100 to 601.
    Input::Drag({x - 100, 0});
    EXPECT_EQ(card->transform()->position(), (kt::Vector3{x, 100, 0}));
    EXPECT_FALSE(animator->enabled());
    Input::EndDrag(nullptr);
    EXPECT_EQ(DragHandeler::itemBeingDragged.get(), nullptr);
    if (c.snaps) {
      EXPECT_EQ(card->transform()->position(), (kt::Vector3{1000, 100, 0}));
      EXPECT_FALSE(handle->canDrag);
      EXPECT_FALSE(flip->interactable);
      // A placed card ignores a further drag until the component is disabled and enabled again,
      // which also makes the flip button usable.
      Input::BeginDrag(card, {1000, 100});
      Input::Drag({-500, 0});
      Input::EndDrag(nullptr);
      EXPECT_EQ(card->transform()->position(), (kt::Vector3{1000, 100, 0}));  // stays placed
      handle->SetEnabled(false);
      handle->SetEnabled(true);
      EXPECT_TRUE(handle->canDrag);
      EXPECT_TRUE(flip->interactable);
    } else {
      // A failed drop returns the card to the position recorded at Start and undoes what the
      // beginning of the drag switched.
      EXPECT_EQ(card->transform()->position(), (kt::Vector3{100, 100, 0}));
      EXPECT_TRUE(hidden->activeSelf());
      EXPECT_TRUE(animator->enabled());
      EXPECT_TRUE(flip->interactable);
    }
  }
}

TEST_F(Widgets, ACardDisabledBeforeItStartedStaysWhereItIs) {
  GameObject* card = GameObject::Create("card");
  card->transform()->SetPosition({50, 60, 0});
  card->AddComponent<DragHandeler>();
  // There is no Step before this on purpose: Start has not recorded a position, so disabling must
  // not move the card to one. A Step added above would change what is tested.
  card->SetActive(false);
  EXPECT_EQ(card->transform()->position(), (kt::Vector3{50, 60, 0}));
}

TEST_F(Widgets, TheTournamentLabelExpandsAndCollapses) {
  GameObject* widget = GameObject::CreateUI("tournament");
  widget->rectTransform()->sizeDelta = {300, 240};
  auto* button = GameObject::CreateUI("info", widget->transform())->AddComponent<kt::Button>();
  auto* label = GameObject::CreateUI("label", widget->transform())->rectTransform();
  label->sizeDelta = {280, 40};
  auto* t = widget->AddComponent<tournament>();
  t->ShowInfo = button;
  t->Label = label;
  Step();  // Start
  EXPECT_EQ(t->timeAction, 0.35f);
  // Start remembers the label's own height, which is where collapsing returns to.
  EXPECT_EQ(t->heightRevert, 40);

  kt::LogCapture log;
  Input::Click(button->gameObject());
  EXPECT_TRUE(t->isShow);
  // 0.125 s is part of the 0.35 s animation, so the height lies strictly between 40 and the
  // widget's 240.
  Step(0.125);
  EXPECT_GT(label->sizeDelta.y, 40);
  EXPECT_LT(label->sizeDelta.y, 240);
  for (int i = 0; i < 3; ++i) Step(0.125);
  // After 0.5 s the label has the widget's height but keeps its own width of 280, not 300.
  EXPECT_EQ(label->sizeDelta, (kt::Vector2{280, 240}));

  Input::Click(button->gameObject());
  EXPECT_FALSE(t->isShow);
  // Three steps make 0.375 s, just past the 0.35 s of the animation.
  for (int i = 0; i < 3; ++i) Step(0.125);
  EXPECT_EQ(label->sizeDelta, (kt::Vector2{280, 40}));
  // The same line is logged on both clicks, also on the one that collapses.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"::::show", "::::show"}));
}

}  // namespace
}  // namespace Kelto::UI
