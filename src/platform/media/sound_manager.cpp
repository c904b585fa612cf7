// Sound through SDL_mixer: effects on mixing channels, one music stream.
#include "platform/media/sound_manager.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"

namespace kt {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 16;
constexpr int kBytesPerFrame = 4;  // 16-bit stereo

struct Decoded {
  Mix_Chunk* chunk = nullptr;
  Mix_Music* music = nullptr;
  ~Decoded() {
    if (chunk) Mix_FreeChunk(chunk);
    if (music) Mix_FreeMusic(music);
  }
};

struct Mixer {
  bool allowed = false;
  bool tried = false;
  bool open = false;
  std::atomic<std::int64_t> frames{0};
  const SoundManager* music_owner = nullptr;
  std::shared_ptr<AudioClip> music;  // keeps the streamed bytes alive while it plays
};

Mixer& mixer() {
  static Mixer m;
  return m;
}

void CountMixed(void*, Uint8*, int len) { mixer().frames.fetch_add(len / kBytesPerFrame, std::memory_order_relaxed); }

bool EnsureOpen() {
  Mixer& m = mixer();
  if (!m.allowed) return false;
  if (m.tried) return m.open;
  m.tried = true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    Log::Warning(std::string("Sound: no audio device (") + SDL_GetError() + "); plays are recorded, not heard");
    return false;
  }
  if (Mix_OpenAudio(kRate, AUDIO_S16SYS, 2, 1024) != 0) {
    Log::Warning(std::string("Sound: no audio device (") + Mix_GetError() + "); plays are recorded, not heard");
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  Mix_Init(MIX_INIT_OGG);
  Mix_AllocateChannels(kChannels);
  Mix_SetPostMix(CountMixed, nullptr);
  m.open = true;
  // The device closes with the process; clips freed later only release memory.
  static const bool closes_at_exit = [] { return std::atexit([] { SoundManager::CloseOutput(); }) == 0; }();
  (void)closes_at_exit;
  const char* driver = SDL_GetCurrentAudioDriver();
  Log::Info(std::string("Sound: playing through the ") + (driver ? driver : "default") + " audio driver");
  return true;
}

int ToMixVolume(float v) { return static_cast<int>(std::clamp(v, 0.0f, 1.0f) * MIX_MAX_VOLUME + 0.5f); }

// The clip's decoded form of the wanted kind, made on first use; null (after
// one warning naming the clip) when its bytes do not decode.
Decoded* Decode(AudioClip& clip, bool music) {
  if (clip.undecodable) return nullptr;
  auto* d = static_cast<Decoded*>(clip.decoded.get());
  if (!d) {
    auto made = std::make_shared<Decoded>();
    d = made.get();
    clip.decoded = std::move(made);
  }
  if (music ? d->music != nullptr : d->chunk != nullptr) return d;
  SDL_RWops* rw = clip.data.empty() ? nullptr : SDL_RWFromConstMem(clip.data.data(), static_cast<int>(clip.data.size()));
  if (rw) {
    // The music streams from the clip's bytes, which the clip keeps.
    if (music) {
      d->music = Mix_LoadMUS_RW(rw, 1);
    } else {
      // Read whole; closed here, as the loader leaves it open on some failures.
      d->chunk = Mix_LoadWAV_RW(rw, 0);
      SDL_RWclose(rw);
    }
  }
  if (music ? d->music == nullptr : d->chunk == nullptr) {
    clip.undecodable = true;
    const std::string why = clip.data.empty() ? "no bytes" : Mix_GetError();
    Log::Warning("Sound: cannot decode the clip \"" + clip.name + "\" (" + why + "); it stays silent");
    return nullptr;
  }
  return d;
}

// Where in the output a clip began, so that a recording of it can be read against the game.
void LogHeard(const char* kind, const std::string& name, double at) {
  char when[32];
  std::snprintf(when, sizeof when, "%.3f", at);
  Log::Info(std::string("Sound: ") + kind + " \"" + name + "\" at " + when + " s of the output");
}

double MixPosition() { return static_cast<double>(mixer().frames.load(std::memory_order_relaxed)) / kRate; }

}  // namespace

void SoundManager::AllowOutput(bool allow) { mixer().allowed = allow; }

void SoundManager::CloseOutput() {
  Mixer& m = mixer();
  m.tried = false;
  m.music_owner = nullptr;
  if (!m.open) return;
  m.open = false;
  Mix_HaltMusic();
  m.music.reset();
  Mix_CloseAudio();
  Mix_Quit();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  // The last of SDL (no window): all of it, so that nothing of it is left behind.
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  m.frames = 0;
}
bool SoundManager::Audible() { return mixer().open; }
double SoundManager::MixedSeconds() { return MixPosition(); }

void SoundManager::PlayMusic(const std::shared_ptr<AudioClip>& clip) {
  if (!clip) return;
  music_ = clip;
  Play& play = Record(Channel::Music, clip->name);
  if (!EnsureOpen()) return;
  Mixer& m = mixer();
  Decoded* d = Decode(*clip, /*music=*/true);
  if (!d) {
    if (m.music_owner == this) StopMusic();
    return;
  }
  m.music_owner = this;
  m.music = clip;
  ApplyMusicVolume();
  if (Mix_PlayMusic(d->music, -1) != 0) {
    Log::Warning("Sound: cannot play the music \"" + clip->name + "\" (" + Mix_GetError() + ")");
    m.music_owner = nullptr;
    m.music.reset();
    return;
  }
  play.mixSeconds = MixPosition();
  LogHeard("music", clip->name, play.mixSeconds);
}

void SoundManager::PlaySound(const std::shared_ptr<AudioClip>& clip) {
  if (!clip) return;
  Play& play = Record(Channel::Effect, clip->name);
  if (mute || effectsVolume <= 0 || !EnsureOpen()) return;
  Decoded* d = Decode(*clip, /*music=*/false);
  if (!d) return;
  Mix_VolumeChunk(d->chunk, ToMixVolume(effectsVolume));
  if (Mix_PlayChannel(-1, d->chunk, 0) < 0) return;  // every channel busy: this one is dropped
  play.mixSeconds = MixPosition();
  LogHeard("effect", clip->name, play.mixSeconds);
}

void SoundManager::StopMusic() {
  music_.reset();
  Mixer& m = mixer();
  if (m.music_owner != this) return;
  if (m.open) Mix_HaltMusic();
  m.music_owner = nullptr;
  m.music.reset();
}

void SoundManager::SetMute(bool muted) {
  mute = muted;
  if (muted && mixer().open) {
    for (int c = 0; c < kChannels; ++c) Mix_HaltChannel(c);
  }
  ApplyMusicVolume();
}

void SoundManager::SetMusicVolume(float volume) {
  musicVolume = volume;
  ApplyMusicVolume();
}

void SoundManager::SetEffectsVolume(float volume) { effectsVolume = volume; }

void SoundManager::ApplyMusicVolume() const {
  if (!mixer().open) return;
  if (mixer().music_owner != this && mixer().music_owner != nullptr) return;
  Mix_VolumeMusic(mute ? 0 : ToMixVolume(musicVolume));
}

void SoundManager::OnDestroy() {
  // The music of a scene ends with it.
  if (mixer().music_owner == this) StopMusic();
}

SoundManager::Play& SoundManager::Record(Channel channel, const std::string& clip) {
  ++play_count_;
  if (history_.size() >= kHistoryLimit) history_.erase(history_.begin());
  history_.push_back({channel, clip, Time::time()});
  return history_.back();
}

KT_COMPONENT_FIELDS(SoundManager) {
  t.Name("SoundManager")
      .Field("musicVolume", &SoundManager::musicVolume)
      .Field("effectsVolume", &SoundManager::effectsVolume)
      .Field("mute", &SoundManager::mute);
}

}  // namespace kt
