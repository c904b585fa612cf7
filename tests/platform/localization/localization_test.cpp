/*
 * Checks the term tables, switching between languages, and labels that follow the current one.
 * Each test starts with small JSON files in a temporary folder; SetLanguage loads one by its name,
 * Translate looks terms up in it, and a TextLocalizer writes the result into the Text beside it.
 * The language is static state shared by all tests, so it is reset both before and after each one.
 */
#include "platform/localization/localization.h"

#include <gtest/gtest.h>

#include "platform/engine/log.h"
#include "platform/engine/ui.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class LocalizationTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Localization::Reset();
    Localization::SetFolder(dir.path());
    Files::WriteAllText(dir / "en.json", R"({"Lobby": {"Play": "Play", "Count": 3}, "Bye": "Goodbye"})");
    // Spells the path as one flat key, where en.json nests it; both are reached as "Lobby/Play".
    // "Bye" is left out so that a term without a translation can be tested.
    Files::WriteAllText(dir / "id.json", R"({"Lobby/Play": "Main"})");
    Files::WriteAllText(dir / "broken.json", R"({"Lobby": )");
  }
  void TearDown() override {
    Localization::Reset();
    EngineTest::TearDown();
  }
  test::TempDir dir;
};

TEST_F(LocalizationTest, LoadsNestedTermsAndSkipsOtherValues) {
  LogCapture log;
  ASSERT_TRUE(Localization::SetLanguage("en"));
  EXPECT_EQ(Localization::CurrentLanguage(), "en");
  EXPECT_EQ(Localization::Translate("Lobby/Play"), "Play");
  EXPECT_EQ(Localization::Translate("Bye"), "Goodbye");
  // The value 3 is neither text nor a nested table, so the term is dropped with a single warning
  // while the rest of the file loads.
  EXPECT_EQ(Localization::Translate("Lobby/Count"), std::nullopt);
  EXPECT_EQ(log.Lines(LogLevel::Warning).size(), 1u);
}

TEST_F(LocalizationTest, AFailedSwitchKeepsTheCurrentLanguage) {
  ASSERT_TRUE(Localization::SetLanguage("en"));
  // Covers a file that does not parse, one that does not exist, and names that are not a plain
  // file name. Each must log one error and leave the loaded terms alone.
  for (const char* bad : {"broken", "missing", "../en", "", "a/b"}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    EXPECT_FALSE(Localization::SetLanguage(bad));
    EXPECT_EQ(log.Lines(LogLevel::Error).size(), 1u);
    EXPECT_EQ(Localization::CurrentLanguage(), "en");
    EXPECT_EQ(Localization::Translate("Bye"), "Goodbye");
  }
}

TEST_F(LocalizationTest, LocalizersFollowTheLanguage) {
  Localization::SetLanguage("en");
  GameObject* go = GameObject::CreateUI("title");
  auto* label = go->AddComponent<Text>();
  TextLocalizer* l = TextLocalizer::AttachTo(go);
  ASSERT_NE(l, nullptr);
  // A second attach returns the localizer already there instead of adding another.
  EXPECT_EQ(TextLocalizer::AttachTo(go), l);
  l->SetTerm("Lobby/Play");
  EXPECT_EQ(label->text, "Play");
  Localization::SetLanguage("id");
  EXPECT_EQ(label->text, "Main");
  l->SetTerm("Bye");
  EXPECT_EQ(label->text, "Bye");  // no translation: the term itself

  // A disabled localizer catches up when enabled again.
  l->SetTerm("Lobby/Play");
  l->SetEnabled(false);
  Localization::SetLanguage("en");
  EXPECT_EQ(label->text, "Main");
  l->SetEnabled(true);
  EXPECT_EQ(label->text, "Play");
}

TEST_F(LocalizationTest, ALocalizerNeedsATextLabel) {
  EXPECT_EQ(TextLocalizer::AttachTo(GameObject::CreateUI("bare")), nullptr);
  EXPECT_EQ(TextLocalizer::AttachTo(nullptr), nullptr);
}

}  // namespace
}  // namespace kt
