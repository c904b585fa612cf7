/*
 * Checks how an element finds other objects: by variable, by cache key, by dotted path, through
 * its parents or by a global search. The fixture builds one fixed tree, and the tests call the
 * lookups on the element at "holder", comparing results by pointer. Keyed lookups keep state in
 * the element, so within a test the order of calls matters: the first answer under a key decides
 * the later ones.
 */
#include <gtest/gtest.h>

#include "mvc/base_application.h"
#include "mvc_test_support.h"
#include "platform/engine/ui.h"
#include "support/engine_fixture.h"

namespace mvc_test {
namespace {

using kt::GameObject;

class MvcLookup : public kt::test::EngineTest {
 protected:
  // root [app]
  //   holder [element]
  //     a
  //       b [text]
  //     c [text]
  void SetUp() override {
    EngineTest::SetUp();
    root = GameObject::Create("root");
    app = root->AddComponent<TestApp>();
    holder = GameObject::Create("holder", root->transform());
    element = holder->AddComponent<Element<>>();
    a = GameObject::Create("a", holder->transform());
    // This text lies deeper than the one on "c" but comes earlier in a depth-first walk, which
    // lets the tests tell the two search orders apart.
    b = GameObject::Create("b", a->transform());
    b_text = b->AddComponent<kt::Text>();
    c = GameObject::Create("c", holder->transform());
    c_text = c->AddComponent<kt::Text>();
  }
  GameObject *root, *holder, *a, *b, *c;
  TestApp* app;
  Element<>* element;
  kt::Text *b_text, *c_text;
};

TEST_F(MvcLookup, AssertPrefersTheLiveVariableThenSearches) {
  EXPECT_EQ(element->Assert<kt::Text>(c_text), c_text);
  EXPECT_EQ(element->Assert<kt::Text>(nullptr), b_text);  // depth first
  auto* far = GameObject::Create("far")->AddComponent<kt::Button>();
  EXPECT_EQ(element->Assert<kt::Button>(nullptr), nullptr);
  // The second argument widens the search beyond the element's own subtree, where the first
  // attempt found nothing.
  EXPECT_EQ(element->Assert<kt::Button>(nullptr, true), far);
  kt::Ref<kt::Text> gone = c_text;
  kt::Destroy(c);
  // A reference to a destroyed object counts as no variable at all, so the search runs and finds
  // the text on "b".
  EXPECT_EQ(element->Assert(gone), b_text);
}

TEST_F(MvcLookup, KeyedLookupsCacheTheirAnswerEvenNull) {
  EXPECT_EQ(element->Assert<kt::Button>("button"), nullptr);
  holder->AddComponent<kt::Button>();
  EXPECT_EQ(element->Assert<kt::Button>("button"), nullptr);  // the cached null
  // A fresh key has no stored answer, so the button added after the first lookup is found here.
  EXPECT_NE(element->AssertLocal<kt::Button>("button-local"), nullptr);

  EXPECT_EQ(element->AssertFind<kt::Text>("a.b"), b_text);
  kt::Destroy(b_text);
  b->AddComponent<kt::Text>();
  // The replacement text on "b" is not picked up, because the key still leads to the destroyed one
  // and no new search is made.
  EXPECT_EQ(element->AssertFind<kt::Text>("a.b"), nullptr);  // the cached one, now gone

  // The optional store is consulted only when named.
  EXPECT_EQ(element->AssertLocal<kt::Button>(nullptr, ""), holder->GetComponent<kt::Button>());
  EXPECT_EQ(element->AssertParent<TestApp>("app"), app);
  EXPECT_EQ(element->AssertParent<TestApp>(nullptr, "app"), app);
  EXPECT_EQ(element->AssertCache<kt::Text>("label", c_text), c_text);
  // The stored object answers when the caller passes null.
  EXPECT_EQ(element->AssertCache<kt::Text>("label", nullptr), c_text);
  EXPECT_EQ(element->AssertCache("count", 3), kt::Value(3));
  // The first value stored under a key stays: 4 is ignored and 3 comes back.
  EXPECT_EQ(element->AssertCache("count", 4), kt::Value(3));
}

TEST_F(MvcLookup, ACachedValueOfAnotherTypeIsAConversionError) {
  element->AssertCache<kt::Text>("thing", c_text);
  // The stored text is returned for the key whatever the lookup method, and a mismatch with the
  // requested type throws instead of starting a search.
  EXPECT_THROW(element->AssertLocal<kt::Button>("thing"), kt::InvalidCastError);
  EXPECT_THROW(element->Assert<kt::Button>("thing"), kt::InvalidCastError);
  EXPECT_THROW(element->AssertFind<kt::Button>("thing"), kt::InvalidCastError);
  element->AssertCache("number", 5);
  EXPECT_THROW(element->AssertCache<kt::Text>("number", nullptr), kt::InvalidCastError);
  // A base class of the cached object is fine.
  EXPECT_EQ(element->AssertLocal<kt::Graphic>("thing"), c_text);
}

TEST_F(MvcLookup, FindStepsThroughDirectChildrenByDottedPath) {
  struct Case {
    const char* path;
    kt::Text* expected;
  };
  // "b" fails because it is a grandchild, and a path must name each step from the element down.
  // "a" exists but has no text, and "b" has no child "c".
  const Case cases[] = {
      {"a.b", b_text}, {"c", c_text}, {"a.x", nullptr}, {"b", nullptr}, {"a", nullptr}, {"a.b.c", nullptr}, {"", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(element->Find<kt::Text>(k.path), k.expected);
  }
  // Asking for GameObject returns the node at the end of the path, with no component lookup.
  EXPECT_EQ(element->Find<GameObject>("a.b"), b);
}

TEST_F(MvcLookup, AssertApplicationFindsTheHoldingApplicationOfTheType) {
  auto* other = GameObject::Create("other")->AddComponent<OtherApp>();
  EXPECT_EQ(element->AssertApplication<TestApp>(nullptr, true), app);
  // OtherApp does not hold the element: the global search of Assert answers.
  EXPECT_EQ(element->AssertApplication<OtherApp>(nullptr, true), other);
  // Without the global flag, an application that does not hold the element is not found.
  EXPECT_EQ(element->AssertApplication<OtherApp>(nullptr), nullptr);
  EXPECT_EQ(element->AssertApplication<TestApp>(app), app);
}

TEST_F(MvcLookup, CastConvertsOrFails) {
  EXPECT_EQ(element->Cast<kt::Component>(), element);
  EXPECT_THROW(element->Cast<Controller<>>(), kt::InvalidCastError);
  auto* view = holder->AddComponent<View<TestApp>>();
  // A view typed with its application also converts to the untyped view.
  EXPECT_EQ(view->Cast<View<>>(), view);
}

TEST_F(MvcLookup, TraverseSkipsTheChildrenOfRefusedNodes) {
  std::vector<std::string> seen;
  element->Traverse([&](kt::Transform* t) {
    seen.push_back(t->gameObject()->name());
    // Returning false prunes only the branch below: "a" itself is visited, "b" is skipped, and the
    // walk goes on to "c".
    return t->gameObject()->name() != "a";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"holder", "a", "c"}));
}

}  // namespace
}  // namespace mvc_test
