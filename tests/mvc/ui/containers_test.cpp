/*
 * Checks the containers that map string keys to scene objects or emoticons. Entries are placed in
 * m_Entities first, and a map is built from them once, either when the component is created or at
 * the first lookup that needs it. The tests keep the panel inactive to control that moment, and
 * use captured warnings to see which entries were left out and whether building ran twice. Typed
 * lookups, component lookups, scene data and copying are covered as well.
 */
#include <gtest/gtest.h>

#include "mvc/ui/emoticon_serializable_container.h"
#include "mvc/ui/view_serializable_container.h"
#include "platform/engine/log.h"
#include "platform/engine/scene_data.h"
#include "platform/engine/ui.h"
#include "support/engine_fixture.h"

namespace Frameworks::MVC {
namespace {

using kt::GameObject;

class Containers : public kt::test::EngineTest {
 protected:
  static std::shared_ptr<Entity> Entry(std::string key, std::vector<kt::Object*> targets) {
    auto e = std::make_shared<Entity>();
    e->key = std::move(key);
    for (auto* t : targets) e->targets.emplace_back(t);
    return e;
  }
  // A container whose entries are set before it is created, as scene data does.
  ViewSerializableContainer* Container(std::vector<std::shared_ptr<Entity>> entries) {
    // The inactive panel holds back the component's creation, so the map is not yet built when
    // this returns. The test triggers it with SetActive(true).
    panel = GameObject::CreateUI("panel");
    panel->SetActive(false);
    auto* c = panel->AddComponent<ViewSerializableContainer>();
    c->m_Entities = std::move(entries);
    return c;
  }
  GameObject* panel = nullptr;
};

TEST_F(Containers, BadEntriesAreReportedOnceAndLeftOut) {
  GameObject* a = GameObject::Create("a");
  GameObject* b = GameObject::Create("b");
  // The last entry repeats a key and also has no targets. It is reported for the targets, so that
  // check comes before the one for duplicates.
  auto* c = Container({Entry("chips", {a}), nullptr, Entry("", {a}), Entry("chips", {b}), Entry("empty", {}),
                       Entry("chips", {})});
  kt::LogCapture log;
  panel->SetActive(true);
  EXPECT_EQ(log.Lines(kt::LogLevel::Warning),
            (std::vector<std::string>{"panel entity missing key!", "panel duplicated entity chips!",
                                      "panel entity empty undefined target!", "panel entity chips undefined target!"}));
  EXPECT_EQ(c->Keys(), (std::vector<std::string>{"chips"}));
  EXPECT_EQ(c->GetItem("chips"), a);  // the first entry stays

  log.Clear();
  // Three ways to ask for a missing key differ: GetItems returns null quietly, typed GetItem
  // returns null and logs an error, and the indexer throws.
  EXPECT_EQ(c->GetItems("empty"), nullptr);
  EXPECT_EQ(c->GetItem<GameObject>("empty"), nullptr);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Can't cast T from source to destination"}));
  EXPECT_EQ(log.entries()[0].level, kt::LogLevel::Error);
  EXPECT_THROW((*c)["empty"], kt::ArgumentError);
  c->CheckAndInit();
  // The one line is the cast error from above; a second build would have added the four warnings
  // again.
  EXPECT_EQ(log.Lines().size(), 1u);  // built once
}

TEST_F(Containers, ALookupBeforeCreationBuildsTheMapOnTheSpot) {
  GameObject* a = GameObject::Create("a");
  // The duplicate is there on purpose: its warning is logged once per build, so counting it counts
  // the builds.
  auto* c = Container({Entry("x", {a}), Entry("x", {a})});
  kt::LogCapture log;
  EXPECT_TRUE(c->Keys().empty());  // the indexer and Keys do not build
  EXPECT_EQ(c->GetItem("x"), a);
  EXPECT_EQ(log.Count("panel duplicated entity x!"), 1);
  panel->SetActive(true);
  // Activation finds the map already made by GetItem and does not build it again.
  EXPECT_EQ(log.Count("panel duplicated entity x!"), 1);
  c->Set("y", nullptr);
  // A null entry set under a key is answered with null, not dereferenced.
  EXPECT_EQ(c->GetItems("y"), nullptr);
  EXPECT_EQ((*c)["x"]->targets.size(), 1u);
}

TEST_F(Containers, TypedListsKeepLiveMatchesAndReportOthers) {
  GameObject* node = GameObject::CreateUI("node");
  GameObject* gone = GameObject::CreateUI("gone");
  auto* label = GameObject::CreateUI("label")->AddComponent<kt::Text>();
  auto* c = Container({Entry("parts", {node, gone, label})});
  panel->SetActive(true);
  kt::Destroy(gone);
  kt::LogCapture log;
  // "node" has no matching type and is logged, "gone" is destroyed and passed over silently, and
  // "label" is kept.
  EXPECT_EQ(c->GetItems<kt::Text>("parts"), (std::vector<kt::Text*>{label}));
  EXPECT_EQ(log.Count("Can't cast T from source to destination"), 1);  // for the node only
  EXPECT_TRUE(c->GetItems<kt::Text>("absent").empty());
  EXPECT_EQ(c->GetItem<GameObject>("parts"), node);
}

TEST_F(Containers, ComponentLookupsGoThroughTheNode) {
  GameObject* card = GameObject::CreateUI("card");
  auto* image = card->AddComponent<kt::Image>();
  auto* button = card->AddComponent<kt::Button>();
  // The same card is reached through its transform, through one of its components and through the
  // object itself.
  auto* c = Container({Entry("rect", {card->rectTransform()}), Entry("button", {button}), Entry("object", {card})});
  panel->SetActive(true);
  EXPECT_EQ(c->GetItemComponent<kt::Image>("rect"), image);
  EXPECT_EQ(c->GetItemComponent<kt::Image>("button"), image);
  EXPECT_EQ(c->GetItemComponent<kt::Image>("object"), image);
  EXPECT_EQ(c->GetItemComponent<kt::Image>("absent"), nullptr);
  EXPECT_EQ(c->GetItemsComponent<kt::Image>("rect"), (std::vector<kt::Image*>{image}));
  EXPECT_EQ(c->GetItemsComponent<kt::Image>("object"), (std::vector<kt::Image*>{image}));
  // The list form differs from the single form: a target that is an ordinary component yields
  // nothing here, although GetItemComponent resolves the same entry.
  EXPECT_TRUE(c->GetItemsComponent<kt::Image>("button").empty());
}

TEST_F(Containers, EntriesComeFromSceneDataAndFollowCopies) {
  // A reference without "component" resolves to the object itself, and one with it resolves to
  // that component. The number in entityType becomes the enum value, with 1 giving ARRAY.
  nlohmann::json doc = R"({"objects": [{"id": "panel", "name": "panel", "rect": {},
      "components": [{"type": "Frameworks.MVC.ViewSerializableContainer", "fields": {"m_Entities": [
        {"key": "title", "entityType": 0, "targets": [{"ref": "title"}]},
        {"key": "frame", "entityType": 1, "targets": [{"ref": "title", "component": "kt.RectTransform"}]}]}}],
      "children": [{"id": "title", "name": "title", "rect": {}, "components": [{"type": "kt.Text"}]}]}]})"_json;
  GameObject* original = kt::SceneData::Instantiate(doc)[0];
  auto* c = original->GetComponent<ViewSerializableContainer>();
  GameObject* title = original->transform()->GetChild(0)->gameObject();
  EXPECT_EQ(c->GetItem("title"), title);
  EXPECT_EQ(c->GetItem("frame"), title->rectTransform());
  EXPECT_EQ((*c)["frame"]->entityType, EntityType::ARRAY);

  GameObject* copy = kt::Instantiate(original);
  auto* cc = copy->GetComponent<ViewSerializableContainer>();
  // Copying redirects references inside the copied tree, so the copy points to its own child and
  // the original keeps its title.
  EXPECT_EQ(cc->GetItem("title"), copy->transform()->GetChild(0)->gameObject());
  EXPECT_EQ(c->GetItem("title"), title);
}

TEST_F(Containers, EmoticonsKeepTheirFirstEntryPerKey) {
  GameObject* go = GameObject::CreateUI("emotes");
  go->SetActive(false);
  auto* c = go->AddComponent<EmoticonSerializableContainer>();
  auto smile = std::make_shared<Emoticon>(Emoticon{"smile", kt::Sprite::Named("smile"), "smile_anim"});
  // The list mixes a duplicate key, an empty key, a null pointer and an entry with nothing but a
  // key. The last of these is valid.
  c->m_Entities = {smile, std::make_shared<Emoticon>(Emoticon{"smile", nullptr, ""}),
                   std::make_shared<Emoticon>(Emoticon{"", nullptr, ""}), nullptr,
                   std::make_shared<Emoticon>(Emoticon{"bare", nullptr, ""})};
  kt::LogCapture log;
  // "smile" and "bare" remain. The capture starts before this call and runs past activation, so
  // the single pair of warnings below also proves a single build.
  EXPECT_EQ(c->EmoDictionary().size(), 2u);  // built on demand, before creation
  go->SetActive(true);
  EXPECT_EQ(log.Lines(kt::LogLevel::Warning),
            (std::vector<std::string>{"emotes duplicated entity smile!", "emotes entity missing key!"}));
  EXPECT_EQ((*c)["smile"], smile);
  // Keys come back sorted, not in the order of the entries.
  EXPECT_EQ(c->Keys(), (std::vector<std::string>{"bare", "smile"}));
  EXPECT_THROW((*c)["cry"], kt::ArgumentError);
}

}  // namespace
}  // namespace Frameworks::MVC
