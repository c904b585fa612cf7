// The sound manager stand-in records what it plays.
#include <gtest/gtest.h>

#include "platform/engine/game_object.h"
#include "platform/media/sound_manager.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

using SoundManagerTest = test::EngineTest;

TEST_F(SoundManagerTest, RecordsPlays) {
  auto* sm = GameObject::Create("sound")->AddComponent<SoundManager>();
  auto a = std::make_shared<AudioClip>(AudioClip{"theme", {}, 0});
  auto b = std::make_shared<AudioClip>(AudioClip{"click", {}, 0});
  sm->PlayMusic(a);
  sm->PlaySound(b);
  // A null clip is ignored and leaves no record, which is why the history below has two entries.
  sm->PlaySound(nullptr);
  // Playing a sound does not replace the current music.
  EXPECT_EQ(sm->currentMusic(), a);
  ASSERT_EQ(sm->history().size(), 2u);
  EXPECT_EQ(sm->history()[0].channel, SoundManager::Channel::Music);
  EXPECT_EQ(sm->history()[1].clip, "click");
  sm->StopMusic();
  EXPECT_EQ(sm->currentMusic(), nullptr);
}

TEST_F(SoundManagerTest, HistoryKeepsOnlyTheLatestPlays) {
  auto* sm = GameObject::Create("sound")->AddComponent<SoundManager>();
  // Ten plays over the limit, with clips named by number: "0" to "9" are dropped and "10" becomes
  // the oldest one kept.
  const int total = static_cast<int>(SoundManager::kHistoryLimit) + 10;
  for (int i = 0; i < total; ++i) sm->PlaySound(std::make_shared<AudioClip>(AudioClip{std::to_string(i), {}, 0}));
  // The play count includes the dropped plays, so it differs from the size of the history.
  EXPECT_EQ(sm->playCount(), total);
  ASSERT_EQ(sm->history().size(), SoundManager::kHistoryLimit);
  EXPECT_EQ(sm->history().front().clip, "10");
  EXPECT_EQ(sm->history().back().clip, std::to_string(total - 1));
}

}  // namespace
}  // namespace kt
