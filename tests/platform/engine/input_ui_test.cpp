#include <gtest/gtest.h>

#include <functional>

#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/ui.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class InputUi : public test::EngineTest {};

// Logs each drag callback as the object's name plus a suffix. The vector belongs to the test, and
// out has no default, so it must be assigned before the first event arrives.
struct DragLog : Component, IBeginDragHandler, IDragHandler, IEndDragHandler, IDropHandler {
  std::vector<std::string>* out;
  void OnBeginDrag(PointerEventData& e) override {
    out->push_back(name() + ".begin" + (e.pointerDrag == gameObject() ? "" : "(pointerDrag not set)"));
  }
  void OnDrag(PointerEventData& e) override { out->push_back(name() + ".drag" + std::to_string(static_cast<int>(e.delta.x))); }
  void OnEndDrag(PointerEventData&) override { out->push_back(name() + ".end"); }
  void OnDrop(PointerEventData&) override { out->push_back(name() + ".drop"); }
};

TEST_F(InputUi, ClickBubblesToTheButtonAboveTheTarget) {
  auto* button_go = GameObject::CreateUI("button");
  auto* button = button_go->AddComponent<Button>();
  auto* label = GameObject::CreateUI("label", button_go->transform());
  label->AddComponent<Text>();
  int clicks = 0;
  button->onClick.Add([&] { ++clicks; });
  // The label has no click handler, so the click moves up to its parent, and Click returns the
  // object that took it.
  EXPECT_EQ(Input::Click(label), button_go);
  EXPECT_EQ(clicks, 1);
  button->interactable = false;
  Input::Click(label);
  EXPECT_EQ(clicks, 1);
  button->interactable = true;
  auto* group = button_go->AddComponent<CanvasGroup>();
  // A group that is not interactable blocks the button even though the button's own flag is true
  // again.
  group->interactable = false;
  Input::Click(button_go);
  EXPECT_EQ(clicks, 1);
}

TEST_F(InputUi, DropGoesBeforeEndDrag) {
  std::vector<std::string> out;
  auto* a = GameObject::CreateUI("a");
  a->AddComponent<DragLog>()->out = &out;
  auto* b = GameObject::CreateUI("b");
  b->AddComponent<DragLog>()->out = &out;
  Input::BeginDrag(a);
  Input::Drag({5, 0});
  EXPECT_EQ(Input::Dragged(), a);
  // The argument is the drop target, not the dragged object: b hears the drop first, then a hears
  // the end.
  Input::EndDrag(b);
  EXPECT_EQ(out, (std::vector<std::string>{"a.begin", "a.drag5", "b.drop", "a.end"}));
}

TEST_F(InputUi, KeyEdgesLastOneFrame) {
  Input::PressKey(KeyCode::Escape);
  // PressKey alone is not visible yet; the down edge appears with the next Step.
  EXPECT_FALSE(Input::GetKeyDown(KeyCode::Escape));
  Step();
  EXPECT_TRUE(Input::GetKeyDown(KeyCode::Escape));
  EXPECT_TRUE(Input::GetKey(KeyCode::Escape));
  Step();
  EXPECT_FALSE(Input::GetKeyDown(KeyCode::Escape));
  EXPECT_TRUE(Input::GetKey(KeyCode::Escape));
  Input::ReleaseKey(KeyCode::Escape);
  Step();
  EXPECT_TRUE(Input::GetKeyUp(KeyCode::Escape));
  EXPECT_FALSE(Input::GetKey(KeyCode::Escape));
}

TEST_F(InputUi, ValueControlsNotifyOnlyOnChange) {
  auto* go = GameObject::CreateUI("controls");
  auto* slider = go->AddComponent<Slider>();
  std::vector<float> values;
  slider->onValueChanged.Add([&](float v) { values.push_back(v); });
  slider->SetValue(0.5f);
  slider->SetValue(0.5f);
  slider->SetValue(7);  // clamped to the maximum
  slider->SetValueWithoutNotify(0.25f);
  // Four calls give two events: the second 0.5 changes nothing, 7 arrives as 1.0, and 0.25 is set
  // silently.
  EXPECT_EQ(values, (std::vector<float>{0.5f, 1.0f}));

  auto* group_go = GameObject::CreateUI("group");
  auto* group = group_go->AddComponent<ToggleGroup>();
  auto* t1 = GameObject::CreateUI("t1", group_go->transform())->AddComponent<Toggle>();
  auto* t2 = GameObject::CreateUI("t2", group_go->transform())->AddComponent<Toggle>();
  t1->SetGroup(group);
  t2->SetGroup(group);
  std::vector<std::string> changes;
  t1->onValueChanged.Add([&](bool on) { changes.push_back(std::string("t1:") + (on ? "on" : "off")); });
  t2->onValueChanged.Add([&](bool on) { changes.push_back(std::string("t2:") + (on ? "on" : "off")); });
  Input::Click(t1->gameObject());
  Input::Click(t2->gameObject());
  Input::Click(t2->gameObject());  // the last one on stays on without switch-off
  // Turning t2 on switches t1 off before t2 reports, and the third click adds no entry.
  EXPECT_EQ(changes, (std::vector<std::string>{"t1:on", "t1:off", "t2:on"}));
  EXPECT_TRUE(t2->isOn());
}

TEST_F(InputUi, RaycastFindsTopmostGraphicUnderThePoint) {
  auto* canvas = GameObject::CreateUI("canvas");
  canvas->AddComponent<Canvas>();
  canvas->rectTransform()->sizeDelta = {400, 300};
  auto* back = GameObject::CreateUI("back", canvas->transform());
  back->AddComponent<Image>();
  back->rectTransform()->sizeDelta = {400, 300};
  auto* front = GameObject::CreateUI("front", canvas->transform());
  front->AddComponent<Image>();
  front->rectTransform()->sizeDelta = {100, 100};  // centred: 150..250 x 100..200
  // Both images cover this point; front wins as the later sibling.
  EXPECT_EQ(Input::Raycast({200, 150}), front);
  EXPECT_EQ(Input::Raycast({10, 10}), back);
  // An image with raycastTarget off is skipped, so the same point now reaches back.
  front->GetComponent<Image>()->raycastTarget = false;
  EXPECT_EQ(Input::Raycast({200, 150}), back);
}


// A button shows hover, press and disabled on its own graphic (or its target),
// fading over colors.fadeDuration of unscaled time, and rests white otherwise.
TEST_F(InputUi, ButtonTintsItsGraphicForEachState) {
  auto* go = GameObject::CreateUI("button");
  auto* image = go->AddComponent<Image>();
  image->color = {0.2f, 0.5f, 0.9f, 1};
  auto* button = go->AddComponent<Button>();
  const ColorBlock c = button->colors;
  auto settle = [&] {
    for (int i = 0; i < 12; ++i) Step();  // 0.2 s, past the 0.1 s fade
  };
  settle();
  EXPECT_EQ(image->stateTint, c.normalColor);
  EXPECT_EQ(image->color, (Color{0.2f, 0.5f, 0.9f, 1})) << "the content's colour is never touched";

  struct Row {
    const char* what;
    std::function<void()> act;
    Color want;
  };
  const Row rows[] = {
      {"pointer over", [&] { Input::Enter(go); }, c.highlightedColor},
      {"held down over it", [&] { Input::Down(go); }, c.pressedColor},
      {"released", [&] { Input::Up(); }, c.highlightedColor},
      {"pointer gone", [&] { Input::Exit(go); }, c.normalColor},
      {"not interactable", [&] { button->interactable = false; }, c.disabledColor},
      {"interactable again", [&] { button->interactable = true; }, c.normalColor},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.act();
    settle();
    EXPECT_EQ(image->stateTint, r.want);
  }

  // Half-way through the fade the tint lies between the two states.
  Input::Enter(go);
  Step(0.05);
  EXPECT_LT(image->stateTint.r, c.normalColor.r);
  EXPECT_GT(image->stateTint.r, c.highlightedColor.r);
  settle();

  // A hidden button comes back at rest; with no transition nothing is tinted.
  go->SetActive(false);
  EXPECT_EQ(image->stateTint, Color::white());
  go->SetActive(true);
  button->transition = Selectable::Transition::None;
  Input::Enter(go);
  settle();
  EXPECT_EQ(image->stateTint, Color::white());

  // A target graphic elsewhere takes the tint instead, and the old one is reset.
  button->transition = Selectable::Transition::ColorTint;
  auto* other = GameObject::CreateUI("frame")->AddComponent<Image>();
  button->targetGraphic = other;
  Input::Down(go);
  settle();
  EXPECT_EQ(other->stateTint, c.pressedColor);
  EXPECT_EQ(image->stateTint, Color::white());
}

}  // namespace
}  // namespace kt
