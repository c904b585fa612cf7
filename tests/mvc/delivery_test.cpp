/*
 * Builds small node trees, sends notifications through an application or an element in them, and
 * compares what the recorders heard with the expected order. Recorder components append to one
 * shared inbox, which the tests read as "object:event" strings through Events() or entry by entry.
 * The path under test runs from an element up to its application and from there down that
 * application's subtree. Further tests cover delayed sends, log output, scene-load events and the
 * lookup of application, model and controller.
 */
#include <gtest/gtest.h>

#include "mvc/base_application.h"
#include "mvc_test_support.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "platform/engine/time.h"
#include "support/engine_fixture.h"

namespace mvc_test {
namespace {

using kt::GameObject;

class MvcDelivery : public kt::test::EngineTest {
 protected:
  // The inbox is a function-local static that outlives the fixture, so without this clear a test
  // would see entries left by the one before it.
  void SetUp() override {
    EngineTest::SetUp();
    Inbox().clear();
  }

  Recorder* AddRecorder(GameObject* go) { return go->AddComponent<Recorder>(); }
  // A null parent puts the node at the top level; the check keeps transform() from being called on
  // a null pointer.
  GameObject* Node(const std::string& name, GameObject* parent = nullptr) {
    return GameObject::Create(name, parent ? parent->transform() : nullptr);
  }
};

TEST_F(MvcDelivery, WalksTheSubtreePreOrderInComponentOrder) {
  // root [app, a, b]
  //   inactive [c]
  //     deep [d (disabled)]
  //   nested [app2, e]
  //     leaf [f]
  // sibling [x]  (outside the application)
  GameObject* root = Node("root");
  auto* app = root->AddComponent<TestApp>();
  AddRecorder(root);
  AddRecorder(root);
  GameObject* inactive = Node("inactive", root);
  AddRecorder(inactive);
  GameObject* deep = Node("deep", inactive);
  // Neither a disabled component nor an inactive node is skipped: both "inactive" and "deep"
  // appear in the expected list.
  AddRecorder(deep)->SetEnabled(false);
  inactive->SetActive(false);
  GameObject* nested = Node("nested", root);
  // A nested application does not end the outer walk. Its node and the leaf below it still hear
  // what the root application sends.
  auto* app2 = nested->AddComponent<OtherApp>();
  AddRecorder(nested);
  AddRecorder(Node("leaf", nested));
  AddRecorder(Node("sibling"));

  app->Notify("game.start", nullptr, {1});
  // Two recorders on the root give two entries. A node's components come before its children, and
  // one child's whole subtree comes before the next child.
  EXPECT_EQ(Events(), (std::vector<std::string>{"root:game.start", "root:game.start", "inactive:game.start",
                                                "deep:game.start", "nested:game.start", "leaf:game.start"}));
  EXPECT_EQ(Inbox()[0].data, (kt::ValueArray{1}));

  Inbox().clear();
  // Delivery starts at the sending application's own node, so the root and "inactive" hear
  // nothing.
  app2->Notify("inner", nullptr);
  EXPECT_EQ(Events(), (std::vector<std::string>{"nested:inner", "leaf:inner"}));
  EXPECT_TRUE(Inbox()[0].data.empty());
}

TEST_F(MvcDelivery, ReadsTheChildCountAgainAfterEachChild) {
  GameObject* root = Node("root");
  auto* app = root->AddComponent<TestApp>();
  GameObject* first = Node("first", root);
  GameObject* second = Node("second", root);
  AddRecorder(second);
  GameObject* third = Node("third", root);
  AddRecorder(third);
  // The first child's handler removes the second child and adds a fourth.
  AddRecorder(first)->also = [&](const std::string&) {
    // The list [first, second, third] becomes [first, third, fourth] while index 0 is being
    // handled. Index 1 is then "third", and "fourth" at index 2 is reached because the count is
    // read afresh.
    kt::Destroy(second);
    AddRecorder(Node("fourth", root));
  };
  app->Notify("go", nullptr);
  EXPECT_EQ(Events(), (std::vector<std::string>{"first:go", "third:go", "fourth:go"}));
}

TEST_F(MvcDelivery, IsReentrantAndStopsAtTheFirstError) {
  GameObject* root = Node("root");
  auto* app = root->AddComponent<TestApp>();
  AddRecorder(root)->also = [&](const std::string& e) {
    // The event check also ends the recursion: this same hook runs again for "inner" and must not
    // send it once more.
    if (e == "outer") app->Notify("inner", nullptr);
    if (e == "boom") throw std::runtime_error("handler failed");
  };
  AddRecorder(Node("child", root));
  app->Notify("outer", nullptr);
  // The inner notification runs to its end inside the root's handler, so the child hears "inner"
  // before "outer".
  EXPECT_EQ(Events(), (std::vector<std::string>{"root:outer", "root:inner", "child:inner", "child:outer"}));

  Inbox().clear();
  EXPECT_THROW(app->Notify("boom", nullptr), std::runtime_error);
  // The recorder stores the event before calling its hook, so "root:boom" is present although the
  // hook threw. The child is never reached, and the exception arrives at the caller of Notify.
  EXPECT_EQ(Events(), (std::vector<std::string>{"root:boom"}));
}

TEST_F(MvcDelivery, ElementsNotifyThroughTheApplicationAboveThem) {
  GameObject* root = Node("root");
  auto* app = root->AddComponent<TestApp>();
  AddRecorder(root);
  GameObject* button = Node("button", root);
  auto* view = button->AddComponent<View<>>();
  view->Notify("ok@click", {"a", 2});
  ASSERT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(Inbox()[0].event, "ok@click");
  // An element passes itself as the target, so a controller can tell who sent the event.
  EXPECT_EQ(Inbox()[0].target, view);
  EXPECT_EQ(Inbox()[0].data, (kt::ValueArray{"a", 2}));
  EXPECT_EQ(view->app(), app);

  // Typed access: the same object, or a conversion error for another type.
  auto* typed = button->AddComponent<View<TestApp>>();
  EXPECT_EQ(typed->app(), app);
  auto* wrong = button->AddComponent<Element<OtherApp>>();
  // The type is checked when app() is read. Adding an element with the wrong application type
  // succeeds.
  EXPECT_THROW(wrong->app(), kt::InvalidCastError);
}

TEST_F(MvcDelivery, WithoutAnApplicationNothingHappens) {
  auto* lone = Node("lone")->AddComponent<View<TestApp>>();
  // This recorder shares the node with the view, so the empty inbox shows that an element does not
  // deliver directly when it has no application.
  AddRecorder(lone->gameObject());
  kt::LogCapture log;
  lone->Notify("x@click");
  lone->Notify(0.1f, "x@click");
  lone->Log("hello");
  EXPECT_EQ(lone->app(), nullptr);
  EXPECT_TRUE(Inbox().empty());
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(MvcDelivery, AnElementOutsideEveryApplicationTakesTheFirstOne) {
  GameObject* root = Node("root");
  auto* app = root->AddComponent<TestApp>();
  Node("other")->AddComponent<OtherApp>();
  auto* stray = Node("stray")->AddComponent<View<>>();
  // Both applications are outside the stray node's ancestors, and the one created first is chosen.
  EXPECT_EQ(stray->app(), app);
  // An application destroyed later is replaced on the next read.
  kt::Destroy(root);
  EXPECT_EQ(kt::DisplayTypeName(typeid(*stray->app())), "mvc_test.OtherApp");
}

TEST_F(MvcDelivery, LogLinesFollowTheVerboseGate) {
  GameObject* root = Node("root");
  auto* app = root->AddComponent<TestApp>();
  auto* view = Node("button", root)->AddComponent<NotificationView<>>();
  kt::LogCapture log;

  app->verbose = 6;
  app->Notify("tick", nullptr);
  view->Notify("ok@click");
  // The brackets hold the target's object name and type, and stay empty for a null target.
  // Notification lines are prefixed with the application's class, while Log() lines carry the
  // element's own class.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"TestApp> tick []",
                                                   "TestApp> ok@click [button (Frameworks.MVC.NotificationView)]"}));

  log.Clear();
  app->verbose = 5;
  // Notification lines need verbose 6, so this one leaves no trace at 5. For Log() a message
  // appears when its level is not above verbose: 5 passes, 6 does not.
  app->Notify("tick", nullptr);
  view->Log("shown at level 5", 5);
  view->Log("hidden at level 6", 6);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"NotificationView> shown at level 5"}));

  log.Clear();
  app->verbose = 0;
  // Shown at verbose 0 and hidden at -1, so a message without an explicit level counts as level 0.
  view->Log("default level");
  app->verbose = -1;
  view->Log("negative verbose");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"NotificationView> default level"}));
}

TEST_F(MvcDelivery, DelayedNotificationsWaitOnTheScaledClock) {
  GameObject* root = Node("root");
  auto* app = root->AddComponent<TestApp>();
  AddRecorder(root);
  auto* view = Node("v", root)->AddComponent<View<>>();
  // At half speed a 0.25 s delay takes two frames of 0.25 s real time and a 0.5 s delay takes
  // four.
  kt::Time::SetTimeScale(0.5f);
  view->Notify(0.5f, "later", {7});
  app->Notify(0.25f, "sooner", nullptr, {});
  // 0.125 s of scaled time per frame.
  Step(0.25);
  EXPECT_TRUE(Inbox().empty());
  Step(0.25);
  EXPECT_EQ(Events(), (std::vector<std::string>{"root:sooner"}));
  Step(0.25);
  EXPECT_EQ(Inbox().size(), 1u);
  Step(0.25);
  EXPECT_EQ(Events(), (std::vector<std::string>{"root:sooner", "root:later"}));
  EXPECT_EQ(Inbox()[1].target, view);
  EXPECT_EQ(Inbox()[1].data, (kt::ValueArray{7}));
  for (int i = 0; i < 8; ++i) Step(0.25);
  EXPECT_EQ(Inbox().size(), 2u);  // each fires once
}

TEST_F(MvcDelivery, DelayedNotificationsDieWithTheirApplication) {
  struct Case {
    const char* what;
    std::function<void(GameObject*)> end;
  };
  const Case cases[] = {
      {"destroyed", [](GameObject* root) { kt::Destroy(root); }},
      {"deactivated", [](GameObject* root) { root->SetActive(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAll();
    Inbox().clear();
    GameObject* root = Node("root");
    auto* app = root->AddComponent<TestApp>();
    AddRecorder(root);
    app->Notify(0.5f, "late", nullptr, {});
    Step(0.25);
    // The reference turns empty when its object is destroyed, so the reactivation below happens in
    // the "deactivated" case alone.
    kt::Ref<GameObject> kept = root;
    c.end(root);
    for (int i = 0; i < 4; ++i) Step(0.25);
    // Switching the node on again shows that deactivation dropped the pending notification and did
    // not merely pause it.
    if (kept) kept->SetActive(true);
    for (int i = 0; i < 4; ++i) Step(0.25);
    EXPECT_TRUE(Inbox().empty());
  }
}

TEST_F(MvcDelivery, SceneLoadsAnnounceTheActiveScene) {
  // The static keeps registration to once per process, while the builder runs on each load. The
  // returned index is kept because the event data must contain it.
  static const int main_index = kt::SceneManager::RegisterBuiltIn("mvc_main", [](kt::Scene) {
    GameObject* root = GameObject::Create("root");
    root->AddComponent<TestApp>();
    root->AddComponent<Recorder>();
  });
  static const int extra_index = kt::SceneManager::RegisterBuiltIn("mvc_extra", [](kt::Scene) {});
  (void)extra_index;

  kt::SceneManager::LoadScene("mvc_main");
  ASSERT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(Inbox()[0].event, "scene.load");
  EXPECT_EQ(Inbox()[0].data, (kt::ValueArray{"mvc_main", main_index}));
  EXPECT_EQ(kt::DisplayTypeName(typeid(*Inbox()[0].target)), "mvc_test.TestApp");

  kt::SceneManager::LoadScene("mvc_extra", kt::LoadSceneMode::Additive);
  ASSERT_EQ(Inbox().size(), 2u);
  // An additive load leaves the active scene as it was, and the event names that scene, not the
  // one just loaded.
  EXPECT_EQ(Inbox()[1].data, (kt::ValueArray{"mvc_main", main_index}));  // still the active scene

  // A destroyed application no longer listens.
  kt::Destroy(kt::FindGameObject("root"));
  kt::SceneManager::LoadScene("mvc_extra", kt::LoadSceneMode::Additive);
  EXPECT_EQ(Inbox().size(), 2u);
}

TEST_F(MvcDelivery, ModelViewAndControllerAreFoundAndReplacedWhenGone) {
  GameObject* root = Node("root");
  auto* app = root->AddComponent<BaseApplication<Model<>, View<>, Recorder>>();
  EXPECT_EQ(app->model(), nullptr);
  GameObject* hidden = Node("hidden", root);
  hidden->AddComponent<Model<>>();
  hidden->SetActive(false);
  // This null answer is not remembered: the next call, after an active model exists, finds it.
  EXPECT_EQ(app->model(), nullptr);  // only active ones
  auto* model = Node("m", root)->AddComponent<Model<>>();
  auto* c1 = Node("c1", root)->AddComponent<Recorder>();
  auto* c2 = Node("c2", root)->AddComponent<Recorder>();
  EXPECT_EQ(app->model(), model);
  EXPECT_EQ(app->controller(), c1);
  kt::Destroy(c1->gameObject());
  // The controller found earlier is dropped once destroyed, and the search then yields the next
  // one.
  EXPECT_EQ(app->controller(), c2);

  // Typed as M, V, C: a controller of another class is a conversion error.
  auto* typed = Node("typed")->AddComponent<BaseApplication<Model<>, View<>, Recorder>>();
  Node("only", typed->gameObject())->AddComponent<Controller<>>();
  // The search accepts a plain controller and the conversion to Recorder fails afterwards, so the
  // caller gets an exception and not null.
  EXPECT_THROW(typed->controller(), kt::InvalidCastError);
}

TEST_F(MvcDelivery, LevelNameAndIdDescribeTheActiveScene) {
  auto* app = Node("root")->AddComponent<TestApp>();
  // No scene has been loaded in this test, so these are the values for an unnamed, unregistered
  // scene.
  EXPECT_EQ(app->levelName(), "Untitled");
  EXPECT_EQ(app->levelId(), -1);
}

}  // namespace
}  // namespace mvc_test
