/*
 * Checks scene loading and unloading, building objects from JSON, cloning object trees, and
 * transform maths. The Scenes fixture registers two built-in scenes that each create one named
 * object, so a test can tell what is loaded by looking up those names. kDoc feeds both the
 * document loader and the template builder, and Marker's field table ties JSON keys to its
 * members. Clones are checked by pointer: a reference into the copied tree must lead to the copy's
 * counterpart, while a reference to an outside object stays as it was.
 */
#include <gtest/gtest.h>

#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/resources.h"
#include "platform/engine/scene.h"
#include "platform/engine/scene_data.h"
#include "platform/engine/time.h"
#include "platform/engine/ui.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

struct Marker : Component {
  int value = 0;
  std::string label;
  Ref<GameObject> target;
  Ref<Text> caption;
  std::vector<Ref<GameObject>> list;
  Vector3 offset{};
  bool awake_saw_fields = false;
  // The default is 0 and kDoc sets 5, so a nonzero value here shows that the fields were filled
  // before Awake ran.
  void Awake() override { awake_saw_fields = value != 0; }
};
// Keys under "fields" in a document must match the names given here. awake_saw_fields is not
// listed, since Awake computes it.
KT_COMPONENT_FIELDS(Marker) {
  t.Name("test.Marker")
      .Field("value", &Marker::value)
      .Field("label", &Marker::label)
      .Field("target", &Marker::target)
      .Field("caption", &Marker::caption)
      .Field("list", &Marker::list)
      .Field("offset", &Marker::offset);
}

class Scenes : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SceneManager::RegisterBuiltIn("one", [](Scene) { GameObject::Create("in-one"); });
    // Being registered second gives this scene build index 1, which a test below relies on.
    SceneManager::RegisterBuiltIn("two", [](Scene) { GameObject::Create("in-two"); });
  }
  void TearDown() override {
    SceneManager::Unregister("one");
    SceneManager::Unregister("two");
    EngineTest::TearDown();
  }
};

TEST_F(Scenes, SingleLoadReplacesAdditiveAddsAndKeptObjectsSurvive) {
  auto* kept = GameObject::Create("kept");
  DontDestroyOnLoad(kept);
  GameObject::Create("loose");
  std::vector<std::string> loaded;
  SceneManager::SceneLoaded().Add([&](Scene s, LoadSceneMode m) {
    loaded.push_back(s.name() + (m == LoadSceneMode::Single ? ":single" : ":additive"));
  });
  // The default mode is Single, as the "one:single" entry shows. The loose object goes with the
  // old scene; the kept one was exempted above.
  SceneManager::LoadScene("one");
  EXPECT_EQ(FindGameObject("loose"), nullptr);
  EXPECT_NE(FindGameObject("kept"), nullptr);
  EXPECT_NE(FindGameObject("in-one"), nullptr);
  SceneManager::LoadScene("two", LoadSceneMode::Additive);
  EXPECT_NE(FindGameObject("in-one"), nullptr);
  EXPECT_NE(FindGameObject("in-two"), nullptr);
  // An additive load leaves the active scene as it was.
  EXPECT_EQ(SceneManager::GetActiveScene().name(), "one");
  EXPECT_EQ(SceneManager::sceneCount(), 2);
  EXPECT_EQ(SceneManager::GetSceneByName("two").buildIndex(), 1);
  EXPECT_EQ(FindGameObject("in-two")->scene().name(), "two");
  EXPECT_EQ(loaded, (std::vector<std::string>{"one:single", "two:additive"}));
  EXPECT_FALSE(SceneManager::GetSceneByName("nope").IsValid());
}

TEST_F(Scenes, AsyncLoadAndUnloadCompleteInTheNextFrame) {
  SceneManager::LoadScene("one");
  auto op = SceneManager::LoadSceneAsync("two", LoadSceneMode::Additive);
  // The call only requests the load: nothing is built and isDone stays false until the next Step.
  EXPECT_FALSE(op.isDone());
  EXPECT_EQ(FindGameObject("in-two"), nullptr);
  Step();
  EXPECT_TRUE(op.isDone());
  EXPECT_TRUE(SceneManager::GetSceneByName("two").isLoaded());
  auto un = SceneManager::UnloadSceneAsync("two");
  Step();
  EXPECT_TRUE(un.isDone());
  EXPECT_EQ(FindGameObject("in-two"), nullptr);
  EXPECT_EQ(SceneManager::sceneCount(), 1);
}

TEST_F(Scenes, UnknownSceneLogsAnError) {
  LogCapture log;
  Scene s = SceneManager::LoadScene("missing");
  // A failed load returns an invalid Scene and logs one error instead of throwing.
  EXPECT_FALSE(s.IsValid());
  EXPECT_EQ(log.Lines(LogLevel::Error).size(), 1u);
}

TEST_F(Scenes, TimeSinceLevelLoadRestartsOnSingleLoads) {
  // One second passes before the load, so the clock would read 1.25 at the end if the load did not
  // restart it.
  Step(1.0);
  SceneManager::LoadScene("one");
  Step(0.25);
  EXPECT_DOUBLE_EQ(Time::timeSinceLevelLoad(), 0.25);
}

// Root refers to "child" before that id appears in the text, so references must resolve forwards.
// The field "nonsense" and the type "no.Such" match nothing registered and exercise the logging.
const char* kDoc = R"({
  "objects": [
    {"id": "root", "name": "Root", "rect": {"sizeDelta": [800, 600]},
     "components": [{"type": "test.Marker", "fields": {
        "value": 5, "label": "hi", "target": {"ref": "child"}, "offset": [1, 2, 3],
        "caption": {"ref": "child", "component": "Text"},
        "list": [{"ref": "child"}, {"ref": "root"}], "nonsense": 1}}],
     "children": [
       {"id": "child", "name": "Child", "active": false,
        "rect": {"anchorMin": [0, 0], "anchorMax": [1, 1], "sizeDelta": [-20, -20]},
        "components": [{"type": "Text", "fields": {"text": "caption", "fontSize": 20}},
                       {"type": "no.Such"}]}
     ]}
  ]})";

TEST_F(Scenes, SceneDocumentBuildsObjectsFieldsAndReferences) {
  LogCapture log;
  SceneManager::RegisterData("doc", nlohmann::json::parse(kDoc));
  SceneManager::LoadScene("doc");
  GameObject* root = FindGameObject("Root");
  ASSERT_NE(root, nullptr);
  auto* m = root->GetComponent<Marker>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->awake_saw_fields);  // fields are set before the lifecycle starts
  EXPECT_EQ(m->label, "hi");
  EXPECT_EQ(m->offset, (Vector3{1, 2, 3}));
  // Child is inactive, yet references to it and to its Text still resolve.
  ASSERT_TRUE(m->target);
  EXPECT_EQ(m->target->name(), "Child");
  EXPECT_FALSE(m->target->activeSelf());
  ASSERT_TRUE(m->caption);
  EXPECT_EQ(m->caption->text, "caption");
  ASSERT_EQ(m->list.size(), 2u);
  EXPECT_EQ(m->list[1].get(), root);
  auto* child_rect = m->target->rectTransform();
  ASSERT_NE(child_rect, nullptr);
  // The anchors stretch Child over Root's 800 x 600, and sizeDelta adds -20 to each dimension: 780
  // x 580.
  EXPECT_EQ(child_rect->rect().size(), (Vector2{780, 580}));
  // Unknown names are logged and skipped, and the rest of the document still loads.
  EXPECT_TRUE(log.ContainsSubstring("no field \"nonsense\""));
  EXPECT_TRUE(log.ContainsSubstring("unknown component type \"no.Such\""));
  SceneManager::Unregister("doc");
}

TEST_F(Scenes, InstantiateCopiesTreeAndRemapsInnerReferences) {
  // Takes the Root object alone, not the whole document with its "objects" array.
  GameObject* tmpl = SceneData::BuildTemplate(nlohmann::json::parse(kDoc)["objects"][0]);
  EXPECT_TRUE(tmpl->IsTemplate());
  EXPECT_FALSE(tmpl->GetComponent<Marker>()->awake_saw_fields);  // no lifecycle while parked
  auto* outside = GameObject::Create("outside");
  // Becomes list[2], after the child and root entries that came from the document.
  tmpl->GetComponent<Marker>()->list.push_back(outside);

  GameObject* copy = Instantiate(tmpl);
  EXPECT_EQ(copy->name(), "Root(Clone)");
  EXPECT_FALSE(copy->IsTemplate());
  auto* m = copy->GetComponent<Marker>();
  EXPECT_TRUE(m->awake_saw_fields);
  ASSERT_TRUE(m->target);
  // If this still pointed at the template's child, changes made through the clone would alter the
  // template.
  EXPECT_NE(m->target.get(), tmpl->transform()->GetChild(0)->gameObject());
  EXPECT_EQ(m->target.get(), copy->transform()->GetChild(0)->gameObject());
  EXPECT_EQ(m->caption.get(), copy->transform()->GetChild(0)->gameObject()->GetComponent<Text>());
  EXPECT_EQ(m->list[1].get(), copy);
  EXPECT_EQ(m->list[2].get(), outside);  // outside the copied tree: unchanged
  EXPECT_EQ(copy->transform()->GetChild(0)->gameObject()->rectTransform()->sizeDelta, (Vector2{-20, -20}));
}

// Game modules write copy constructors by hand: a vector of handles filled in
// the body (growing, so its elements move) and a handle assigned in the body.
struct HandCopied : Component {
  std::vector<Ref<GameObject>> nodes;
  Ref<Transform> first;
  Ref<GameObject> outside;
  HandCopied() = default;
  // Handles reach the copy in two ways: outside through the initialiser list, nodes and first
  // through assignments in the body. Instantiate has to treat both alike.
  HandCopied(const HandCopied& o) : Component(o), outside(o.outside) {
    for (const auto& n : o.nodes) nodes.push_back(n);
    first = o.first;
  }
};
// No field is listed, so the table tells Instantiate nothing about the handles this component
// holds.
KT_COMPONENT_FIELDS(HandCopied) { t.Name("test.HandCopied"); }

TEST_F(Scenes, InstantiateRemapsHandlesMadeInHandWrittenCopyConstructors) {
  GameObject* tmpl = GameObject::Create("T");
  auto* h = tmpl->AddComponent<HandCopied>();
  // Nine entries are enough to make the copy's vector reallocate while it grows without a reserve,
  // so handles made early change address before the copy is finished.
  for (int i = 0; i < 9; ++i) h->nodes.push_back(GameObject::Create("c" + std::to_string(i), tmpl->transform()));
  h->first = tmpl->transform()->GetChild(0);
  auto* far = GameObject::Create("far");
  h->outside = far;

  GameObject* copy = Instantiate(tmpl);
  auto* c = copy->GetComponent<HandCopied>();
  ASSERT_EQ(c->nodes.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c->nodes[i].get(), copy->transform()->GetChild(i)->gameObject()) << i;
  EXPECT_EQ(c->first.get(), copy->transform()->GetChild(0));
  EXPECT_EQ(c->outside.get(), far);
  EXPECT_EQ(h->nodes[0].get(), tmpl->transform()->GetChild(0)->gameObject());  // the original keeps its own
  // A copy of the copy, after the original is gone.
  Destroy(tmpl);
  // The original is released at the end of this frame, so the second clone can rely only on what
  // the first one holds.
  Step();
  GameObject* again = Instantiate(copy);
  EXPECT_EQ(again->GetComponent<HandCopied>()->nodes[8].get(), again->transform()->GetChild(8)->gameObject());
}

TEST_F(Scenes, RectLayoutFollowsAnchorsAndPivot) {
  auto* canvas = GameObject::CreateUI("canvas");
  canvas->rectTransform()->sizeDelta = {1000, 500};
  auto* box = GameObject::CreateUI("box", canvas->transform());
  auto* r = box->rectTransform();
  r->anchorMin = {0, 0};
  r->anchorMax = {0, 0};
  r->pivot = {0, 0};
  r->sizeDelta = {100, 50};
  r->anchoredPosition = {10, 20};
  // The canvas is 1000 x 500 around a centred pivot, so its lower left corner is at (-500, -250).
  // Adding the anchored position (10, 20) gives (-490, -230).
  EXPECT_EQ(r->localPosition(), (Vector3{-490, -230, 0}));
  Vector3 corners[4];
  r->GetWorldCorners(corners);
  EXPECT_EQ(corners[0], (Vector3{-490, -230, 0}));
  // Corner 2 lies diagonally opposite corner 0: -490 + 100 and -230 + 50.
  EXPECT_EQ(corners[2], (Vector3{-390, -180, 0}));
  r->SetPosition({0, 0, 0});
  // The parent's centre lies 500 to the right of the lower left anchor and 250 above it.
  EXPECT_EQ(r->anchoredPosition, (Vector2{500, 250}));
  r->SetOffsetMax({200, 100});
  // The lower left corner stays at (500, 250) from the anchor while the upper right moves to (200,
  // 100), so the size turns negative: 200 - 500 and 100 - 250.
  EXPECT_EQ(r->sizeDelta, (Vector2{-300, -150}));
}

TEST_F(Scenes, WorldPositionThroughRotatedAndScaledParents) {
  auto* p = GameObject::Create("p");
  p->transform()->SetLocalPosition({10, 0, 0});
  p->transform()->SetLocalEulerAngles({0, 0, 90});
  p->transform()->SetLocalScale({2, 2, 2});
  auto* c = GameObject::Create("c", p->transform());
  c->transform()->SetLocalPosition({1, 0, 0});
  // The parent applies scale, then rotation, then translation: (1, 0, 0) becomes (2, 0, 0), then
  // (0, 2, 0), then (10, 2, 0).
  Vector3 w = c->transform()->position();
  EXPECT_NEAR(w.x, 10, 1e-5);
  EXPECT_NEAR(w.y, 2, 1e-5);
  // Passing true keeps the world pose. Without a parent, local values equal world values, so the
  // old parent's scale of 2 and its 90 degrees now sit on the object itself.
  c->transform()->SetParent(nullptr, true);
  EXPECT_NEAR(c->transform()->localPosition().y, 2, 1e-5);
  EXPECT_NEAR(c->transform()->localScale().x, 2, 1e-5);
  EXPECT_NEAR(c->transform()->eulerAngles().z, 90, 1e-3);
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// Asks for a single load from inside Awake, while the factory that created this object is still
// running and has not yet made "second".
struct Redirect : Component {
  void Awake() override { SceneManager::LoadScene("two"); }
};

TEST_F(Scenes, LoadFromAnAwakeRunsAfterTheSceneIsComplete) {
  SceneManager::RegisterFactory("redirecting", [](Scene) {
    GameObject::Create("first")->AddComponent<Redirect>();
    GameObject::Create("second");
  });
  std::vector<std::string> loaded;
  SceneManager::SceneLoaded().Add([&](Scene s, LoadSceneMode) { loaded.push_back(s.name()); });
  SceneManager::LoadScene("redirecting");
  // The first scene is completed and announced before the requested load replaces it, which also
  // removes "second". Both happen before the outer LoadScene returns, as no Step is taken.
  EXPECT_EQ(loaded, (std::vector<std::string>{"redirecting", "two"}));
  EXPECT_EQ(SceneManager::GetActiveScene().name(), "two");
  EXPECT_EQ(FindGameObject("second"), nullptr);
  EXPECT_NE(FindGameObject("in-two"), nullptr);
  SceneManager::Unregister("redirecting");
}

}  // namespace
}  // namespace kt
