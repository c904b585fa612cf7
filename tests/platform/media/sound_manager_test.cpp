// The sound manager: what it records, and what the audio device hears (SDL's
// disk driver writes the mixed output to a file as it plays, at real speed).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/io/files.h"
#include "platform/media/sound_manager.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class SoundManagerTest : public test::EngineTest {
 protected:
  void TearDown() override {
    test::EngineTest::TearDown();
    SoundManager::AllowOutput(false);
    SoundManager::CloseOutput();
  }
};

TEST_F(SoundManagerTest, RecordsPlays) {
  auto* sm = GameObject::Create("sound")->AddComponent<SoundManager>();
  auto a = std::make_shared<AudioClip>(AudioClip{"theme", {}, 0});
  auto b = std::make_shared<AudioClip>(AudioClip{"click", {}, 0});
  sm->PlayMusic(a);
  sm->PlaySound(b);
  sm->PlaySound(nullptr);
  EXPECT_EQ(sm->currentMusic(), a);
  ASSERT_EQ(sm->history().size(), 2u);
  EXPECT_EQ(sm->history()[0].channel, SoundManager::Channel::Music);
  EXPECT_EQ(sm->history()[1].clip, "click");
  EXPECT_EQ(sm->history()[1].mixSeconds, -1);  // output not allowed: nothing heard
  EXPECT_FALSE(SoundManager::Audible());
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

// No mixer plugin beside the library (a broken install), then no audio device:
// each said once, in its own words, and the plays are still recorded.
TEST_F(SoundManagerTest, NoPluginOrNoAudioDeviceIsSaidOnceAndPlaysAreStillRecorded) {
  test::TempDir empty;
  const std::string plugins = std::getenv("KTSHELL_PLUGIN_DIR") ? std::getenv("KTSHELL_PLUGIN_DIR") : "";
  const struct {
    const char* variable;
    std::string value;
    const char* said;
  } cases[] = {
      {"KTSHELL_PLUGIN_DIR", empty.path().string(), "Sound: the sound plugin did not load ("},
      {"SDL_AUDIODRIVER", "no-such-driver", "Sound: no audio device ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ::setenv(c.variable, c.value.c_str(), 1);
    LogCapture log;
    SoundManager::AllowOutput();
    auto* sm = GameObject::Create("sound")->AddComponent<SoundManager>();
    auto clip = std::make_shared<AudioClip>(AudioClip{"deal", {1, 2, 3}, 0});
    sm->PlaySound(clip);
    sm->PlayMusic(clip);
    SoundManager::AllowOutput(false);
    EXPECT_FALSE(SoundManager::Audible());
    EXPECT_EQ(sm->playCount(), 2);
    int said = 0;
    for (const auto& e : log.entries()) said += e.text.starts_with(c.said);
    EXPECT_EQ(said, 1);
    EXPECT_EQ(log.entries().size(), 1u);
    SoundManager::CloseOutput();
    ::setenv("KTSHELL_PLUGIN_DIR", plugins.c_str(), 1);
  }
}

// 16-bit mono WAV of a sine tone.
std::vector<std::uint8_t> SineWav(double seconds, double hz) {
  const int rate = 22050;
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<std::uint8_t>(v)); out.push_back(static_cast<std::uint8_t>(v >> 8)); };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  tag("RIFF"); u32(36 + n * 2); tag("WAVE");
  tag("fmt "); u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  tag("data"); u32(n * 2);
  for (std::uint32_t i = 0; i < n; ++i) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate))));
  return out;
}

// RMS (0..1) of the disk driver's 48 kHz 16-bit stereo output between two times.
double Rms(const std::filesystem::path& file, double from, double to) {
  std::ifstream in(file, std::ios::binary);
  const std::streamoff begin = static_cast<std::streamoff>(std::max(0.0, from) * 48000) * 4;
  const std::streamoff frames = static_cast<std::streamoff>((to - std::max(0.0, from)) * 48000);
  in.seekg(begin);
  std::vector<std::int16_t> samples(static_cast<size_t>(frames) * 2);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  const size_t got = static_cast<size_t>(in.gcount()) / 2;
  if (got == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < got; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(got)) / 32768.0;
}

void WaitMixedPast(double seconds) {
  for (int i = 0; i < 400 && SoundManager::MixedSeconds() < seconds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(SoundManagerTest, EffectsAndMusicAreHeardUndecodableAndMutedClipsAreNot) {
  test::TempDir dir;
  const auto out = dir / "mix.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  SoundManager::AllowOutput();
  LogCapture log;
  auto* sm = GameObject::Create("sound")->AddComponent<SoundManager>();

  auto tone = std::make_shared<AudioClip>(AudioClip{"tone", SineWav(0.3, 440), 0});
  sm->PlaySound(tone);
  ASSERT_TRUE(SoundManager::Audible());
  const double tone_at = sm->history().back().mixSeconds;
  ASSERT_GE(tone_at, 0);
  WaitMixedPast(tone_at + 0.6);

  // Silence after the tone, then an undecodable clip: still silence, one warning.
  auto broken = std::make_shared<AudioClip>(AudioClip{"broken.ogg", {'O', 'g', 'g', 'S', 0, 1, 2}, 0});
  const double broken_at = SoundManager::MixedSeconds();
  sm->PlaySound(broken);
  sm->PlaySound(broken);
  EXPECT_EQ(sm->history().back().mixSeconds, -1);
  auto broken_music = std::make_shared<AudioClip>(AudioClip{"broken_music.ogg", {'n', 'o', 'p', 'e'}, 0});
  sm->PlayMusic(broken_music);
  EXPECT_EQ(sm->history().back().mixSeconds, -1);
  // Muted: the effect is recorded, not heard.
  sm->SetMute(true);
  sm->PlaySound(tone);
  EXPECT_EQ(sm->history().back().mixSeconds, -1);
  WaitMixedPast(broken_at + 0.4);
  sm->SetMute(false);

  // An OGG Vorbis clip of the war example as music.
  auto music = std::make_shared<AudioClip>(AudioClip{
      "lobby_music", Files::ReadAllBytes(std::filesystem::path(KT_SOURCE_DIR) / "examples/war/content/bundles/sounds/lobby_music.ogg"),
      0});
  sm->PlayMusic(music);
  const double music_at = sm->history().back().mixSeconds;
  ASSERT_GE(music_at, 0);
  WaitMixedPast(music_at + 1.2);
  sm->StopMusic();
  WaitMixedPast(music_at + 1.6);

  const double heard = 0.02;
  EXPECT_GT(Rms(out, tone_at, tone_at + 0.25), heard);
  EXPECT_LT(Rms(out, tone_at + 0.4, tone_at + 0.55), heard / 10);  // the tone has ended
  EXPECT_LT(Rms(out, broken_at + 0.05, broken_at + 0.35), heard / 10);
  EXPECT_GT(Rms(out, music_at + 0.4, music_at + 1.1), heard / 2);
  int warnings = 0;
  for (const auto& e : log.entries())
    warnings += e.text.starts_with("Sound: cannot decode the clip \"broken.ogg\" (") && e.text.ends_with("); it stays silent");
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log.ContainsSubstring("Sound: cannot decode the clip \"broken_music.ogg\""));
}

}  // namespace
}  // namespace kt
