// The settings manager against a real SQLite store in a temporary data folder.
#include "services/settings_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/culture/culture.h"
#include "platform/engine/application.h"
#include "platform/engine/errors.h"
#include "platform/kvstore/kvstore.h"
#include "support/engine_fixture.h"

namespace Kelto::Manager {
namespace {

using kt::KeyValueStore;

class SettingsManagerTest : public kt::test::EngineTest {
 protected:
  // The data path is pointed at the temporary folder before the manager is reset, so a test starts
  // with an empty store and a manager without values.
  void SetUp() override {
    EngineTest::SetUp();
    kt::Application::SetPersistentDataPath(dir_.path());
    KTSettingsManager::ResetForTests();
  }
  void TearDown() override {
    KTSettingsManager::ResetForTests();
    EngineTest::TearDown();
  }
  // The instance is fetched on every call instead of being kept in a reference, because a test may
  // reset the manager halfway and go on using M().
  static KTSettingsManager& M() { return KTSettingsManager::Instance(); }
  static KeyValueStore& Store() { return KeyValueStore::Shared(); }

  // gtest destroys the fixture after TearDown, so the folder still exists while the manager is
  // being reset.
  kt::test::TempDir dir_;
  kt::ScopedCulture culture_{"en-US"};
};

TEST_F(SettingsManagerTest, EmptyStoreGivesTheDefaults) {
  std::vector<std::string> events;
  // Both handlers record how many values exist at the moment they run, which shows on which side
  // of the loading step each event is raised.
  M().OnSettingInitSuccess.Add([&](KTSettingsManager&) { events.push_back("init:" + std::to_string(M().values().size())); });
  M().OnSettingLoaded.Add([&](KTSettingsManager&) { events.push_back("loaded:" + std::to_string(M().values().size())); });
  EXPECT_EQ(M().GetConfigureInfo(SettingName::BGM), "");  // before Init: no values
  // GetConfig falls back to the default when there is no value, while GetConfigureInfo returns
  // what is held, here nothing.
  EXPECT_EQ(M().GetConfig(SettingName::BGM), "True");

  M().Init();
  EXPECT_TRUE(M().inited);
  // Init success comes first, with no values yet; code that needs the settings has to wait for the
  // loaded event.
  EXPECT_EQ(events, (std::vector<std::string>{"init:0", "loaded:6"}));
  const std::map<SettingName, std::string> want = {
      {SettingName::SoundEffect, "True"},      {SettingName::BGM, "True"},     {SettingName::PushNotification, "True"},
      {SettingName::AutoLogin, "False"},       {SettingName::Vibrate, "True"}, {SettingName::Language, "English"}};
  EXPECT_EQ(M().values(), want);
  EXPECT_FALSE(M().GetConfigAsBool(SettingName::AutoLogin));
  EXPECT_TRUE(M().GetConfigAsBool(SettingName::Vibrate));
  EXPECT_EQ(M().GetConfigAsInteger(SettingName::BGM), 0);  // a bool text is no number
  EXPECT_EQ(M().GetConfigAsDouble(SettingName::Language), 0.0);
  EXPECT_EQ(M().GetSettingType(SettingName::Language), SettingType::String);
}

TEST_F(SettingsManagerTest, SecondInitOnlyReportsAnError) {
  M().Init();
  // The handlers are added after the first Init, so the counters cover the second call alone.
  int loaded = 0, success = 0;
  std::string message;
  M().OnSettingLoaded.Add([&](KTSettingsManager&) { ++loaded; });
  M().OnSettingInitSuccess.Add([&](KTSettingsManager&) { ++success; });
  // The type is checked inside the handler, where the exception is at hand. The message comparison
  // after the call also proves that the handler ran, since an unraised event would skip the inner
  // check silently.
  M().OnSettingInitError.Add([&](const std::exception& ex) {
    message = ex.what();
    EXPECT_NE(dynamic_cast<const kt::InvalidOperationError*>(&ex), nullptr);
  });
  M().Init();
  EXPECT_EQ(message, "KTSettingsManager initialized already!");
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(success, 0);
}

TEST_F(SettingsManagerTest, StoredTextsAreCheckedAgainstTheirType) {
  struct Case {
    SettingName setting;
    std::string stored;
    std::string loaded;
  };
  const Case cases[] = {
      {SettingName::Vibrate, "maybe", "True"},         // no truth value: the default
      {SettingName::AutoLogin, "false", "false"},      // parses: kept as written
      {SettingName::BGM, " TRUE ", " TRUE "},          // any case, surrounding space
      {SettingName::SoundEffect, "", "True"},          // empty: the default
      {SettingName::PushNotification, "1", "True"},    // numbers are no truth values
      {SettingName::Language, "Klingon", "Klingon"},   // any text is a language text
  };
  // Texts go into the store before Init, under the setting's name, as an earlier run could have
  // left them.
  for (const Case& c : cases) Store().Set(ToString(c.setting), c.stored);
  M().Init();
  // A text that parses is kept letter for letter, so AutoLogin stays "false" although its default
  // is spelled "False". Code that compares texts must allow for this or use GetConfigAsBool.
  for (const Case& c : cases) EXPECT_EQ(M().GetConfigureInfo(c.setting), c.loaded) << ToString(c.setting);
  EXPECT_FALSE(M().GetConfigAsBool(SettingName::AutoLogin));
  EXPECT_TRUE(M().GetConfigAsBool(SettingName::BGM));

  EXPECT_EQ(Store().Get("Vibrate"), "maybe");  // the store keeps the bad text until a save
  // Saving writes the values held in memory, so the default that replaced "maybe" now replaces it
  // in the store too.
  M().SaveAllSetting();
  EXPECT_EQ(Store().Get("Vibrate"), "True");
}

TEST_F(SettingsManagerTest, ChangeEventsFireOnceAndNeverOnReload) {
  M().Init();
  std::vector<std::set<SettingName>> changes;
  // One set is kept per event, so the size of the list counts the events and each entry tells
  // which settings changed.
  M().OnSettingChanged.Add([&](KTSettingsManager&, const std::set<SettingName>& items) { changes.push_back(items); });

  M().SetConfigureInfo(SettingName::BGM, "False", true);
  M().SetConfigureInfo(SettingName::BGM, "False", true);   // same text: no event
  M().SetConfigureInfo(SettingName::Vibrate, "False", false);  // events off
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::set<SettingName>{SettingName::BGM});
  EXPECT_EQ(M().GetConfigureInfo(SettingName::Vibrate), "False");

  // "False" and "false" mean the same truth value, but the texts are compared as they stand, so
  // this counts as a change.
  M().SetConfigureInfo(SettingName::BGM, "false", true);  // case counts
  EXPECT_EQ(changes.size(), 2u);

  // Written directly to the store, behind the manager's back, so that only a reload can bring it
  // in. The same reload drops the unsaved "false" for BGM, which has no stored text and returns to
  // its default.
  Store().Set("Language", "Thai");
  M().ReloadSettings();  // values change, yet a reload is no change event
  EXPECT_EQ(M().GetConfigureInfo(SettingName::Language), "Thai");
  EXPECT_EQ(M().GetConfigureInfo(SettingName::BGM), "True");  // never saved
  EXPECT_EQ(changes.size(), 2u);
}

TEST_F(SettingsManagerTest, SaveEvents) {
  M().Init();
  int saved = 0;
  std::vector<std::string> order;
  M().OnSettingSaved.Add([&](KTSettingsManager&) {
    ++saved;
    EXPECT_EQ(Store().Keys().size(), 6u);  // raised after all six are written
  });
  // The handler reads the store while the event is running, so the recorded text shows whether the
  // write has happened yet.
  M().OnSettingChanged.Add([&](KTSettingsManager&, const std::set<SettingName>&) {
    order.push_back("changed, store has " + Store().Get("Language"));
  });

  M().SaveValueWithKey(SettingName::Language, "Japan");
  // Nothing follows "has " because Init does not write defaults to the store; Language is still
  // absent at this point.
  EXPECT_EQ(order, std::vector<std::string>{"changed, store has "});  // handlers run before the write
  EXPECT_EQ(Store().Get("Language"), "Japan");
  // Saving one value does not raise the saved event; that belongs to SaveAllSetting.
  EXPECT_EQ(saved, 0);
  M().SaveValueWithKey(SettingName::Language, "Japan");  // unchanged: written, no event
  EXPECT_EQ(order.size(), 1u);

  M().SaveAllSetting();
  EXPECT_EQ(saved, 1);
  // AutoLogin was never set in this test, yet a full save writes its default as well.
  EXPECT_EQ(Store().Get("AutoLogin"), "False");

  // A later run reads what was saved.
  KTSettingsManager::ResetForTests();
  M().Init();
  EXPECT_EQ(M().GetConfig(SettingName::Language), "Japan");
}

TEST_F(SettingsManagerTest, NumbersOutsideTheTable) {
  // 9 has no entry in the defaults, so lookups give empty text and the type None instead of
  // failing.
  const auto other = static_cast<SettingName>(9);
  M().Init();
  EXPECT_EQ(M().GetConfigureInfo(other), "");
  EXPECT_EQ(M().GetConfig(other), "");
  EXPECT_EQ(M().GetDefaultValue(other), "");
  EXPECT_EQ(M().GetSettingType(other), SettingType::None);
  M().SetConfigureInfo(other, " 42 ", false);  // not validated when set
  // The spaces around 42 are ignored when the text is parsed as a number.
  EXPECT_EQ(M().GetConfigAsInteger(other), 42);
  EXPECT_EQ(M().GetConfigAsShort(other), 42);
  EXPECT_EQ(M().GetConfigAsLong(other), 42);
  EXPECT_FLOAT_EQ(M().GetConfigAsFloat(other), 42.0f);
  M().SetConfigureInfo(other, "70000", false);
  // 70000 exceeds 32767, the largest 16-bit value. The result is 0, as for unreadable text, and
  // not the wrapped 4464.
  EXPECT_EQ(M().GetConfigAsShort(other), 0);  // beyond 16 bits
  EXPECT_EQ(M().GetConfigAsInteger(other), 70000);
}

TEST_F(SettingsManagerTest, HandlerErrorsReachTheCallerAfterTheWork) {
  M().Init();
  // Changed without an event and not yet stored, so the store can show "False" only if the save
  // wrote it before the handler threw.
  M().SetConfigureInfo(SettingName::BGM, "False", false);
  auto token = M().OnSettingSaved.Add([](KTSettingsManager&) { throw std::runtime_error("handler"); });
  EXPECT_THROW(M().SaveAllSetting(), std::runtime_error);
  EXPECT_EQ(Store().Get("BGM"), "False");
  EXPECT_TRUE(M().OnSettingSaved.Remove(token));
  // A token works once; removing it again reports false and does no harm.
  EXPECT_FALSE(M().OnSettingSaved.Remove(token));
  EXPECT_NO_THROW(M().SaveAllSetting());
}

TEST_F(SettingsManagerTest, SubscribingFromManyThreadsLosesNoHandler) {
  // Every pass adds two handlers and removes one, so adds and removes from four threads interleave
  // and 4 * 200 = 800 handlers must remain.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        auto keep = M().OnSettingLoaded.Add([](KTSettingsManager&) {});
        auto drop = M().OnSettingLoaded.Add([](KTSettingsManager&) {});
        M().OnSettingLoaded.Remove(drop);
        (void)keep;
      }
    });
  // All threads must have finished before the count is read, or handlers could still be on their
  // way in.
  for (auto& th : threads) th.join();
  EXPECT_EQ(M().OnSettingLoaded.Count(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace Kelto::Manager
