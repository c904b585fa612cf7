// Scene-node cloning and layouts on real scene trees, with their log lines.
#include <gtest/gtest.h>

#include "platform/engine/log.h"
#include "platform/engine/scene_data.h"
#include "services/clone_transform_manager.h"
#include "services/transform_layout.h"
#include "support/engine_fixture.h"

namespace Kelto::Common {
namespace {

using kt::GameObject;
using kt::Transform;
using kt::Vector2;

// Builds small scene trees and checks what KTCloneTransformManager copies between them and how
// KTTransformLayout places and hides items. Clone tests start from Block, which gives source and
// target the same shape, then change one side, run CloneTransform and compare target nodes and
// captured log lines. Layout tests pair references with items by index, call ApplyLayout with an
// id and look at placement and active state.
class CloneTest : public kt::test::EngineTest {
 protected:
  // root / {icon (Image), label (Text), box / {inner (Image, inactive), plain node}}
  static GameObject* Block(const std::string& name, bool with_inner = true) {
    // Yields five rect nodes (root, icon, label, box, inner), or four without inner, which gives a
    // target whose count differs. The label's text is the block's name, so a copied text shows
    // where it came from.
    GameObject* root = GameObject::CreateUI(name);
    root->rectTransform()->sizeDelta = {300, 100};
    GameObject* icon = GameObject::CreateUI("icon", root->transform());
    icon->AddComponent<kt::Image>();
    GameObject* label = GameObject::CreateUI("label", root->transform());
    label->AddComponent<kt::Text>()->text = name;
    GameObject* box = GameObject::CreateUI("box", root->transform());
    if (with_inner) {
      GameObject* inner = GameObject::CreateUI("inner", box->transform());
      inner->AddComponent<kt::Image>();
      inner->SetActive(false);
    }
    GameObject::Create("plain", box->transform());  // not a rect node: not listed
    return root;
  }
  static GameObject* Child(GameObject* root, const std::string& path) {
    return root->transform()->Find(path)->gameObject();
  }
};

TEST_F(CloneTest, CopiesOntoMatchingTargetsAndLogsEach) {
  GameObject* src = Block("source");
  GameObject* t1 = Block("first");
  GameObject* t2 = Block("second", false);  // one rect node fewer
  auto sprite = kt::Sprite::Named("coin");
  Child(src, "icon")->GetComponent<kt::Image>()->sprite = sprite;
  Child(src, "icon")->GetComponent<kt::Image>()->color = kt::Color::red();
  Child(src, "icon")->rectTransform()->sizeDelta = {10, 10};
  Child(src, "label")->GetComponent<kt::Text>()->fontSize = 30;
  Child(src, "box/inner")->GetComponent<kt::Image>()->fillAmount = 0.25f;

  auto* m = GameObject::Create("manager")->AddComponent<KTCloneTransformManager>();
  m->source = src->transform();
  // The null sits between two real targets to show that it neither stops the run nor logs a line,
  // yet still uses up a number: second is reported as item 3.
  m->targets = {t1->transform(), nullptr, t2->transform()};
  kt::LogCapture log;
  m->CloneTransform();
  // Second has four rect nodes against the source's five, so it gets the count line and then its
  // own failure line.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Clone item 1 [first] success", "Different children count",
                                                   "Clone item 3 [second] failed"}));

  auto* icon = Child(t1, "icon")->GetComponent<kt::Image>();
  EXPECT_EQ(icon->sprite, sprite);
  EXPECT_EQ(icon->color, kt::Color::red());
  EXPECT_EQ(Child(t1, "icon")->rectTransform()->sizeDelta, (Vector2{100, 100}));  // placement not asked for
  EXPECT_EQ(Child(t1, "label")->GetComponent<kt::Text>()->text, "source");
  EXPECT_EQ(Child(t1, "label")->GetComponent<kt::Text>()->fontSize, 30);
  EXPECT_EQ(Child(t1, "box/inner")->GetComponent<kt::Image>()->fillAmount, 0.25f);  // inactive nodes too
  // Label has a counterpart in the source, so its old text shows that the mismatch is found before
  // copying reaches it.
  EXPECT_EQ(Child(t2, "label")->GetComponent<kt::Text>()->text, "second");          // failed target untouched
}

TEST_F(CloneTest, RootsTakeTheSourceRootWhenParentsAreNotIgnored) {
  GameObject* src = Block("source");
  GameObject* dst = Block("target");
  auto* sr = src->rectTransform();
  sr->anchorMin = {0, 0};
  sr->anchorMax = {1, 0.5f};
  sr->pivot = {0, 1};
  sr->anchoredPosition = {5, -7};
  sr->sizeDelta = {-20, 40};
  sr->SetLocalScale({2, 2, 1});
  Child(src, "icon")->rectTransform()->anchoredPosition = {11, 12};

  auto* m = GameObject::Create("manager")->AddComponent<KTCloneTransformManager>();
  m->source = src->transform();
  m->targets = {dst->transform()};
  m->includeRectTransform = true;
  m->CloneTransform();
  EXPECT_EQ(Child(dst, "icon")->rectTransform()->anchoredPosition, (Vector2{11, 12}));
  // ignoreParent is still at its default here. The source root is -20 by 40, so 300 by 100 is what
  // Block gave the target.
  EXPECT_EQ(dst->rectTransform()->sizeDelta, (Vector2{300, 100}));  // root skipped

  m->ignoreParent = false;
  m->CloneTransform();
  auto* dr = dst->rectTransform();
  EXPECT_EQ(dr->anchorMin, sr->anchorMin);
  EXPECT_EQ(dr->anchorMax, sr->anchorMax);
  EXPECT_EQ(dr->pivot, sr->pivot);
  EXPECT_EQ(dr->anchoredPosition, sr->anchoredPosition);
  EXPECT_EQ(dr->sizeDelta, sr->sizeDelta);
  EXPECT_EQ(dr->localScale(), sr->localScale());
}

TEST_F(CloneTest, PerfectCloneNeedsEqualNamesAndAbsentPartsAreLogged) {
  // Names are compared at every position, the roots included.
  GameObject* src = Block("block");
  GameObject* dst = Block("block");
  // Both roots are called block, so label against caption is the only difference. The log names
  // the node by its source name.
  Child(dst, "label")->SetName("caption");
  auto* m = GameObject::Create("manager")->AddComponent<KTCloneTransformManager>();
  m->source = src->transform();
  m->targets = {dst->transform()};
  m->checkPerfectClone = true;
  kt::LogCapture log;
  m->CloneTransform();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Clone children label failed", "Clone item 1 [block] failed"}));
  Child(dst, "caption")->SetName("label");
  // A new text on the source proves that this run copies; until now both labels read block.
  Child(src, "label")->GetComponent<kt::Text>()->text = "copied";
  m->CloneTransform();
  EXPECT_EQ(Child(dst, "label")->GetComponent<kt::Text>()->text, "copied");

  log.Clear();
  m->targets.clear();
  m->CloneTransform();
  // Targets are filled again so that the missing source alone is at fault. Empty targets and a
  // null source give the same message, hence two.
  m->source = nullptr;
  m->targets = {dst->transform()};
  m->CloneTransform();
  EXPECT_EQ(log.Count("Clone transform failed, source or target is null"), 2);
}

TEST_F(CloneTest, CopyComponentTakesEveryListedField) {
  GameObject* a = GameObject::CreateUI("a");
  GameObject* b = GameObject::CreateUI("b");
  auto* ga = a->AddComponent<kt::CanvasGroup>();
  auto* gb = b->AddComponent<kt::CanvasGroup>();
  ga->alpha = 0.3f;
  ga->interactable = false;
  auto* m = a->AddComponent<KTCloneTransformManager>();
  // Called directly with two game objects, without source or targets; b already has a CanvasGroup
  // to receive the values.
  m->CopyComponent<kt::CanvasGroup>(a, b);
  EXPECT_EQ(gb->alpha, 0.3f);
  EXPECT_FALSE(gb->interactable);
  m->CopyComponent<kt::Image>(a, b);  // neither has one: nothing happens
}

class LayoutTest : public kt::test::EngineTest {};

TEST_F(LayoutTest, AppliesPlacementsAndHidesItemsWithoutReference) {
  auto* layout = GameObject::Create("layout")->AddComponent<KTTransformLayout>();
  KTTransformLayout::Layout three{"three", {}};
  // Reference i sits at (10 * i, 5) with size 50 by 20 + i, so the last is at (20, 5) and 50 by
  // 22. An item paired with the wrong reference is noticed.
  for (int i = 0; i < 3; ++i) {
    GameObject* ref = GameObject::CreateUI("ref" + std::to_string(i));
    ref->rectTransform()->anchoredPosition = {10.0f * i, 5};
    ref->rectTransform()->sizeDelta = {50, 20.0f + i};
    three._transforms.push_back(ref->transform());
  }
  // The wanted layout is second, so the lookup has to go by id and not by position. The list takes
  // a copy of three, which must already hold its references.
  layout->_layouts = {KTTransformLayout::Layout{"other", {}}, three};
  std::vector<GameObject*> items;
  for (int i = 0; i < 5; ++i) {
    items.push_back(GameObject::CreateUI("item" + std::to_string(i)));
    // The first three start hidden and the last two shown, so each active state expected after
    // ApplyLayout is a change it made.
    if (i < 3) items.back()->SetActive(false);
    layout->_items.push_back(items.back()->transform());
  }

  layout->ApplyLayout("three");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(items[i]->activeSelf()) << i;
    EXPECT_EQ(items[i]->rectTransform()->anchoredPosition, (Vector2{10.0f * i, 5}));
    EXPECT_EQ(items[i]->rectTransform()->sizeDelta, (Vector2{50, 20.0f + i}));
  }
  EXPECT_FALSE(items[3]->activeSelf());
  EXPECT_FALSE(items[4]->activeSelf());
  EXPECT_EQ(layout->CurrentLayout(), "three");

  kt::LogCapture log;
  // An unknown id changes nothing: one warning is logged, and the current layout and the items
  // stay as they were.
  layout->ApplyLayout("Three");  // ids match exactly
  EXPECT_EQ(log.Lines(kt::LogLevel::Warning), std::vector<std::string>{"No layout found for id=Three"});
  EXPECT_EQ(layout->CurrentLayout(), "three");
  EXPECT_TRUE(items[0]->activeSelf());

  layout->ApplyLayout("other");  // no references: every item hidden
  for (GameObject* item : items) EXPECT_FALSE(item->activeSelf());
}

TEST_F(LayoutTest, KindsMustMatchAndEmptyReferencesHide) {
  auto* layout = GameObject::Create("layout")->AddComponent<KTTransformLayout>();
  GameObject* plain_ref = GameObject::Create("plain ref");
  plain_ref->transform()->SetLocalPosition({1, 2, 3});
  plain_ref->transform()->SetLocalEulerAngles({0, 0, 90});
  GameObject* rect_ref = GameObject::CreateUI("rect ref");
  GameObject* gone = GameObject::Create("gone");
  layout->_layouts = {KTTransformLayout::Layout{"mixed", {plain_ref->transform(), rect_ref->transform(), gone->transform()}}};
  // Destroyed only after the layout has taken its transform, so the slot stays in the list but
  // reads as null.
  kt::Destroy(gone);
  GameObject* plain = GameObject::Create("plain");
  GameObject* plain_vs_rect = GameObject::Create("plain vs rect");
  GameObject* third = GameObject::Create("third");
  // Hidden beforehand, since an item that started active could not show whether a kind mismatch
  // activates it.
  plain_vs_rect->SetActive(false);
  // The pairs are plain with plain, plain with rect, and plain with a destroyed reference. The
  // null item has no reference and must simply be passed over.
  layout->_items = {plain->transform(), plain_vs_rect->transform(), third->transform(), nullptr};

  layout->ApplyLayout("mixed");
  EXPECT_EQ(plain->transform()->localPosition(), (kt::Vector3{1, 2, 3}));
  EXPECT_NEAR(plain->transform()->localEulerAngles().z, 90, 1e-3);
  EXPECT_FALSE(plain_vs_rect->activeSelf());  // left alone, not even shown
  EXPECT_FALSE(third->activeSelf());          // its reference was destroyed

  const KTTransformLayout::Layout& l = layout->Layouts()[0];
  // The count includes the destroyed slot. Index 2 is null for that reason, -1 and 3 because they
  // are out of range, and the plain reference at 0 has no rect transform to give.
  EXPECT_EQ(l.GetCount(), 3);
  EXPECT_EQ(l.GetTransformByIndex(-1), nullptr);
  EXPECT_EQ(l.GetTransformByIndex(3), nullptr);
  EXPECT_EQ(l.GetTransformByIndex(2), nullptr);
  EXPECT_EQ(l.GetRectTransformByIndex(0), nullptr);
  EXPECT_EQ(l.GetRectTransformByIndex(1), rect_ref->rectTransform());
}

TEST_F(LayoutTest, ReadsLayoutsFromSceneData) {
  // References go by id, so the layout object itself needs none. All four objects are roots,
  // returned in the order written, which puts the layout at roots[3]. With one reference for two
  // items, i1 ends up hidden.
  auto roots = kt::SceneData::Instantiate(nlohmann::json::parse(R"({"objects": [
    {"id": "r0", "name": "r0", "rect": {"anchoredPosition": [7, 8]}},
    {"id": "i0", "name": "i0", "rect": {}},
    {"id": "i1", "name": "i1", "rect": {}},
    {"name": "layout", "components": [{"type": "Kelto.Common.KTTransformLayout", "fields": {
      "_layouts": [{"_id": "solo", "_transforms": [{"ref": "r0"}]}],
      "_items": [{"ref": "i0"}, {"ref": "i1"}]}}]}]})"));
  ASSERT_EQ(roots.size(), 4u);
  auto* layout = roots[3]->GetComponent<KTTransformLayout>();
  ASSERT_NE(layout, nullptr);
  layout->ApplyLayout("solo");
  EXPECT_EQ(roots[1]->rectTransform()->anchoredPosition, (Vector2{7, 8}));
  EXPECT_FALSE(roots[2]->activeSelf());
}

}  // namespace
}  // namespace Kelto::Common
