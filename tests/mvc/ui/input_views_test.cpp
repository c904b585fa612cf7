/*
 * Drives the input views with simulated pointer, keyboard and control changes and checks the
 * notifications they send. A view adds an action such as "@click" to its base name and sends it
 * through the application on the root node, where a recorder stores it in the shared inbox. Many
 * tests set fields on an inactive node and activate it afterwards, and some need one Step() so
 * that Start has run before input arrives. Hooks on the recorder read a view's state at the moment
 * of an event, which shows the order of its updates.
 */
#include <gtest/gtest.h>

#include "mvc/mvc_test_support.h"
#include "mvc/ui/button_view.h"
#include "mvc/ui/drag_view.h"
#include "mvc/ui/drop_view.h"
#include "mvc/ui/dropdown_view.h"
#include "mvc/ui/input_field_view.h"
#include "mvc/ui/mvc_chip_button_view.h"
#include "mvc/ui/mvc_confirm_bet_button_view.h"
#include "mvc/ui/mvc_input_field_view.h"
#include "mvc/ui/mvc_seat_button_view.h"
#include "mvc/ui/slider_view.h"
#include "mvc/ui/toggle_view.h"
#include "platform/engine/scene_data.h"
#include "support/engine_fixture.h"

namespace mvc_test {
namespace {

using namespace Frameworks::MVC::UI;
using kt::GameObject;
using kt::Input;
using kt::ValueArray;

class InputViews : public kt::test::EngineTest {
 protected:
  // The recorder sits beside the application on the root, so notifications from views below arrive
  // here. The inbox is cleared because it outlives each test.
  void SetUp() override {
    EngineTest::SetUp();
    Inbox().clear();
    root = GameObject::CreateUI("root");
    root->AddComponent<TestApp>();
    recorder = root->AddComponent<Recorder>();
  }
  // A node under the application; inactive, so fields can be set before the
  // views are created (as scene data does).
  GameObject* Inactive(const std::string& name) {
    GameObject* go = GameObject::CreateUI(name, root->transform());
    go->SetActive(false);
    return go;
  }
  // Joins an event with its data, as in "chip@down [25]", and leaves the event bare when there is
  // no data.
  std::vector<std::string> EventsAndData() {
    std::vector<std::string> out;
    for (auto& r : Inbox()) out.push_back(r.event + (r.data.empty() ? "" : " " + kt::Value(r.data).ToString()));
    return out;
  }
  GameObject* root;
  Recorder* recorder;
};

TEST_F(InputViews, AChipButtonHeldForThreeFrames) {
  GameObject* go = Inactive("chip");
  auto* chip = go->AddComponent<Kelto::View::MVCChipButtonView<>>();
  chip->notification = "chip";
  chip->valueChip = 25;
  go->SetActive(true);
  Step();  // Start
  std::vector<float> holds;
  // Samples the hold time while each event is being delivered, since the value after the release
  // would only show the reset.
  recorder->also = [&](const std::string&) { holds.push_back(chip->hold); };

  Input::Down(go);
  for (int i = 0; i < 3; ++i) Step(0.25);
  Input::Up();
  EXPECT_EQ(EventsAndData(), (std::vector<std::string>{"chip@down [25]", "chip@hold [25]", "chip@hold [25]",
                                                        "chip@hold [25]", "chip@up [25]", "chip@click [25]"}));
  // Each frame sends the event first and then adds its time: the three hold events see 0, 0.25 and
  // 0.5. The up event sees the full 0.75, and the reset to 0 happens before the click event.
  EXPECT_EQ(holds, (std::vector<float>{0, 0, 0.25f, 0.5f, 0.75f, 0}));
  EXPECT_EQ(chip->hold, 0);
  EXPECT_FALSE(chip->down);
  EXPECT_EQ(chip->ValueChip(), 25);
  Step();
  EXPECT_EQ(Inbox().size(), 6u);  // no hold once released
}

TEST_F(InputViews, HoldCountsRealTimeNotScaledTime) {
  auto* button = root->AddComponent<ButtonView<>>();
  Step();
  kt::Time::SetTimeScale(0.5f);
  Input::Down(root);
  Step(0.25);
  Step(0.25);
  // Two frames of 0.25 s real time give 0.5; on the scaled clock the result would be 0.25.
  EXPECT_EQ(button->hold, 0.5f);
}

TEST_F(InputViews, AnEmptyBaseNameSendsTheBareActions) {
  GameObject* go = GameObject::CreateUI("plain", root->transform());
  auto* button = go->AddComponent<ButtonView<TestApp>>();
  Step();
  Input::Enter(go);
  EXPECT_TRUE(button->over);
  // A simulated click is a press and a release on the same object, so it yields down, up and
  // click.
  Input::Click(go);
  Input::Exit(go);
  EXPECT_EQ(EventsAndData(), (std::vector<std::string>{"@over", "@down", "@up", "@click", "@out"}));
  EXPECT_EQ(Inbox()[0].target, button);
  EXPECT_EQ(button->app(), root->GetComponent<TestApp>());
}

TEST_F(InputViews, SeatAndBetButtonsCarryTheirNumbers) {
  GameObject* seat_go = Inactive("seat");
  auto* seat = seat_go->AddComponent<Kelto::View::MVCSeatButtonView<>>();
  seat->notification = "seat";
  seat->seatId = 3;
  seat_go->SetActive(true);
  // The index counts from zero while seatId counts from one, so seat 3 has index 2. The events
  // carry the seat number.
  EXPECT_EQ(seat->Index(), 2);
  Input::Click(seat_go);

  GameObject* bet_go = Inactive("bet");
  auto* bet = bet_go->AddComponent<Kelto::View::MVCConfirmBetButtonView<>>();
  bet->notification = "bet";
  bet->amount = 10;
  auto* field = GameObject::CreateUI("amount", root->transform())->AddComponent<kt::InputField>();
  bet->textField = field;
  bet_go->SetActive(true);
  // The surrounding spaces are accepted when the text is read as a number.
  field->SetText(" 150 ");
  Input::Click(bet_go);
  EXPECT_EQ(bet->amount, 150);
  // The text is read between the up and the click event: down and up still carry the old 10, and
  // the click carries 150.
  EXPECT_EQ(EventsAndData(), (std::vector<std::string>{"seat@down [3]", "seat@up [3]", "seat@click [3]",
                                                        "bet@down [10]", "bet@up [10]", "bet@click [150]"}));
}

TEST_F(InputViews, ABetThatIsNoIntegerFailsTheClick) {
  auto* bet = root->AddComponent<Kelto::View::MVCConfirmBetButtonView<>>();
  bet->notification = "bet";
  bet->amount = 10;
  auto* field = GameObject::CreateUI("amount", root->transform())->AddComponent<kt::InputField>();
  bet->textField = field;
  // Covers letters, a fraction, a number one above the largest signed 32-bit integer (2147483647)
  // and no text at all.
  for (const char* text : {"abc", "12.5", "2147483648", ""}) {
    SCOPED_TRACE(text);
    Inbox().clear();
    field->SetText(text);
    Input::Down(root);
    // The release raises the error after the up event has gone out and before the click, so no
    // click is sent and the old amount stays.
    EXPECT_THROW(Input::Up(), kt::FormatError);
    EXPECT_EQ(bet->amount, 10);
    EXPECT_EQ(EventsAndData(), (std::vector<std::string>{"bet@down [10]", "bet@up [10]"}));
  }
}

TEST_F(InputViews, WritingTheToggleStateSendsAChangeOnlyWhenItChanges) {
  GameObject* go = GameObject::CreateUI("sound", root->transform());
  auto* toggle = go->AddComponent<kt::Toggle>();
  auto* view = go->AddComponent<ToggleView>();
  view->notification = "sound";
  // The view finds the toggle on its own node, so the toggle is added first.
  EXPECT_EQ(view->toggle.get(), toggle);
  EXPECT_FALSE(view->IsOn());
  // The toggle is already off, so this write changes nothing and sends nothing.
  view->SetIsOn(false);
  EXPECT_TRUE(Inbox().empty());
  view->SetIsOn(true);
  EXPECT_TRUE(view->IsOn());
  EXPECT_EQ(EventsAndData(), (std::vector<std::string>{"sound@change"}));

  // Without a toggle: false, and writing does nothing.
  auto* lone = GameObject::CreateUI("lone", root->transform())->AddComponent<ToggleView>();
  lone->SetIsOn(true);
  EXPECT_FALSE(lone->IsOn());
  EXPECT_EQ(Inbox().size(), 1u);
}

TEST_F(InputViews, ASliderShowsItsValueBeforeEachChange) {
  GameObject* go = Inactive("volume");
  auto* slider = go->AddComponent<kt::Slider>();
  // Sets the starting value without raising a change.
  slider->SetValueWithoutNotify(0.5f);
  auto* label = GameObject::CreateUI("label", go->transform())->AddComponent<kt::Text>();
  auto* view = go->AddComponent<SliderView>();
  view->notification = "volume";
  view->unit = "%";
  EXPECT_EQ(view->format, "0.00");
  go->SetActive(true);
  // The label is filled on activation, before any change of the slider.
  EXPECT_EQ(label->text, "0.50%");

  std::vector<std::string> shown;
  // Reads the label inside the handler, so the test fails if the view sends its event before
  // updating the text.
  recorder->also = [&](const std::string&) { shown.push_back(label->text); };
  slider->SetValue(0.125f);
  EXPECT_EQ(EventsAndData(), (std::vector<std::string>{"volume@change"}));
  // The value 0.125 is cut to two decimals with the half rounded up, giving 0.13 and then the
  // unit.
  EXPECT_EQ(shown, (std::vector<std::string>{"0.13%"}));
}

TEST_F(InputViews, ASliderWithoutALabelStillReportsChanges) {
  auto* slider = root->AddComponent<kt::Slider>();
  root->AddComponent<SliderView>()->notification = "s";
  slider->SetValue(1);
  // A missing label affects the display alone; the change event is still sent.
  EXPECT_EQ(EventsAndData(), (std::vector<std::string>{"s@change"}));
}

TEST_F(InputViews, DropDownsAndInputFieldsReportChangesAndEnds) {
  GameObject* pick = GameObject::CreateUI("pick", root->transform());
  GameObject* list = GameObject::CreateUI("list", pick->transform());
  auto* dropdown = list->AddComponent<kt::Dropdown>();  // found below the view
  dropdown->AddOptions({"a", "b"});
  pick->AddComponent<DropdownView>()->notification = "pick";

  GameObject* name = GameObject::CreateUI("name", root->transform());
  auto* name_field = name->AddComponent<kt::InputField>();
  name->AddComponent<InputFieldView>()->notification = "name";

  GameObject* chat = GameObject::CreateUI("chat", root->transform());
  auto* chat_field = chat->AddComponent<kt::InputField>();
  chat->AddComponent<MVCInputFieldView>()->notification = "chat";

  dropdown->SetValue(1);
  name_field->ActivateInputField();
  name_field->Type("ab");
  name_field->Submit();
  chat_field->ActivateInputField();
  chat_field->Type("hi");
  chat_field->Submit();
  std::vector<std::string> events = EventsAndData();
  // Compares the two counts with each other and leaves open how many changes typing two letters
  // produces.
  EXPECT_EQ(std::count(events.begin(), events.end(), "name@change"),
            std::count(events.begin(), events.end(), "chat@change"));
  EXPECT_EQ(events.front(), "pick@change");
  EXPECT_EQ(std::count(events.begin(), events.end(), "chat@end"), 1);
  // Both fields were submitted, but this view does not report the end of editing, while
  // MVCInputFieldView does.
  EXPECT_EQ(std::count(events.begin(), events.end(), "name@end"), 0);
  EXPECT_EQ(events.back(), "chat@end");
}

TEST_F(InputViews, ViewsComeFromSceneData) {
  // The type names carry no template arguments and create the untyped forms, which is why the
  // lookups below use empty brackets.
  nlohmann::json doc = R"({"objects": [{"name": "table", "rect": {}, "components": [
      {"type": "Kelto.View.MVCChipButtonView", "fields": {"notification": "chip", "valueChip": 500}},
      {"type": "Frameworks.MVC.UI.DragView", "fields": {"notification": "card", "hide": true, "alpha": 0.25}}]}]})"_json;
  auto roots = kt::SceneData::Instantiate(doc, root->transform());
  ASSERT_EQ(roots.size(), 1u);
  auto* chip = roots[0]->GetComponent<Kelto::View::MVCChipButtonView<>>();
  auto* drag = roots[0]->GetComponent<DragView<>>();
  ASSERT_TRUE(chip && drag);
  EXPECT_EQ(chip->valueChip, 500);
  EXPECT_EQ(drag->notification, "card");
  EXPECT_TRUE(drag->hide);
  EXPECT_EQ(drag->alpha, 0.25f);
}

class DragViews : public InputViews {
 protected:
  // Puts a card of 80 by 120 on a canvas, with hiding switched on and a half-transparent preview.
  // The canvas must exist above the card before Step(), because Start looks it up.
  void SetUp() override {
    InputViews::SetUp();
    canvas = GameObject::CreateUI("canvas", root->transform());
    canvas->AddComponent<kt::Canvas>();
    card = GameObject::CreateUI("card", canvas->transform());
    card->rectTransform()->sizeDelta = {80, 120};
    card->AddComponent<kt::Image>();
    view = card->AddComponent<DragView<>>();
    view->notification = "card";
    view->hide = true;
    view->alpha = 0.5f;
    Step();  // Start: finds the canvas
  }
  // Searches by name on each call, so it returns null as soon as the preview is gone.
  GameObject* Preview() { return kt::FindGameObject("drag-preview"); }
  GameObject *canvas, *card;
  DragView<>* view;
};

TEST_F(DragViews, ADragShowsAPreviewAndHidesTheTarget) {
  Input::BeginDrag(card, {10, 20});
  ASSERT_EQ(EventsAndData().size(), 1u);
  EXPECT_EQ(Inbox()[0].event, "card@drag-starts");
  auto* record = Inbox()[0].data[0].As<kt::PointerEventData>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->position, (kt::Vector2{10, 20}));
  EXPECT_TRUE(view->drag);
  // No target was set, so the view drags its own object.
  EXPECT_EQ(view->target.get(), card);

  GameObject* preview = Preview();
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(view->preview.get(), preview);
  EXPECT_EQ(preview->transform()->parent(), canvas->transform());
  // The preview takes its size from the card.
  EXPECT_EQ(preview->rectTransform()->rect().width, 80);
  EXPECT_EQ(preview->rectTransform()->rect().height, 120);
  auto* group = preview->GetComponent<kt::CanvasGroup>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->alpha, 0.5f);
  // The preview follows the pointer; if it blocked raycasts it would cover the object meant to
  // receive the drop.
  EXPECT_FALSE(group->blocksRaycasts);
  // The preview carries a drag view too, and it is disabled so that the preview does not react to
  // dragging itself.
  EXPECT_FALSE(preview->GetComponent<DragView<>>()->enabled());
  // The card had no group before; hiding added one and set its alpha to 0.
  EXPECT_EQ(card->GetComponent<kt::CanvasGroup>()->alpha, 0);

  Input::Drag({30, 0});
  EXPECT_EQ(Inbox().back().event, "card@drag");
  // Input::Drag takes a movement, not a position: (10, 20) plus (30, 0) gives (40, 20).
  EXPECT_EQ(view->position, (kt::Vector2{40, 20}));
  // The canvas is 100 x 100 around its pivot, so screen (40, 20) is world (-10, -30).
  EXPECT_EQ(preview->transform()->position(), (kt::Vector3{-10, -30, 0}));
}

TEST_F(DragViews, EscapeEndsTheDragOnce) {
  // A group with an alpha other than 1 shows that the end of the drag restores the earlier value
  // and not simply full opacity.
  card->AddComponent<kt::CanvasGroup>()->alpha = 0.8f;
  Input::BeginDrag(card, {0, 0});
  Step();
  // The reference empties itself when the preview is destroyed, which the check after Escape
  // relies on.
  kt::Ref<GameObject> preview = Preview();
  ASSERT_TRUE(preview);
  Input::PressKey(kt::KeyCode::Escape);
  Step();
  EXPECT_FALSE(preview);
  EXPECT_FALSE(view->drag);
  EXPECT_EQ(card->GetComponent<kt::CanvasGroup>()->alpha, 0.8f);
  EXPECT_EQ(Inbox().back().event, "card@drag-end");
  // An end caused by the key has no pointer event to pass on, so the data is empty.
  EXPECT_TRUE(Inbox().back().data.empty());

  size_t sent = Inbox().size();
  // The pointer is still down after Escape. The rest of the gesture must send nothing, or
  // controllers would hear a second end.
  Input::Drag({5, 5});
  Input::EndDrag(nullptr);
  Step();
  EXPECT_EQ(Inbox().size(), sent);
}

TEST_F(DragViews, AHideGroupAddedForTheDragStaysAtFullOpacity) {
  Input::BeginDrag(card, {0, 0});
  // The group added for hiding stays on the target, and is restored to full opacity.
  Input::EndDrag(nullptr);
  ASSERT_NE(card->GetComponent<kt::CanvasGroup>(), nullptr);
  EXPECT_EQ(card->GetComponent<kt::CanvasGroup>()->alpha, 1);
  EXPECT_EQ(Inbox().back().event, "card@drag-end");
}

TEST_F(DragViews, DroppingOnADropViewReportsTheDraggedObject) {
  GameObject* slot = GameObject::CreateUI("slot", canvas->transform());
  slot->AddComponent<DropView<>>()->notification = "slot";
  Input::BeginDrag(card, {0, 0});
  Input::EndDrag(slot);
  std::vector<std::string> events;
  for (auto& r : Inbox()) events.push_back(r.event);
  // The drop is reported before the end of the drag, so the slot's handler runs while the drag is
  // still open.
  EXPECT_EQ(events, (std::vector<std::string>{"card@drag-starts", "slot@drop", "card@drag-end"}));
  auto* record = Inbox()[1].data[0].As<kt::PointerEventData>();
  ASSERT_NE(record, nullptr);
  // The record names the dragged card, which is how a controller learns what was dropped on the
  // slot.
  EXPECT_EQ(record->pointerDrag, card);
  EXPECT_EQ(Preview(), nullptr);
}

TEST_F(InputViews, ADragWithoutACanvasPutsThePreviewAtTheRoot) {
  GameObject* loose = GameObject::CreateUI("loose");  // outside the application too: it still drags
  auto* view = loose->AddComponent<DragView<TestApp>>();
  Step();
  Input::BeginDrag(loose, {0, 0});
  Input::Drag({7, 9});
  GameObject* preview = kt::FindGameObject("drag-preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->transform()->parent(), nullptr);
  // With no canvas to convert through, the screen position is used directly as the world position:
  // (0, 0) plus (7, 9).
  EXPECT_EQ(preview->transform()->position(), (kt::Vector3{7, 9, 0}));
  // No application is above this node, so the view falls back to the one on the root.
  EXPECT_EQ(view->app(), root->GetComponent<TestApp>());
  EXPECT_TRUE(view->drag);
}

}  // namespace
}  // namespace mvc_test
