// Sound through the sound plugin (SDL_mixer, src/plugins/sound_sdl.cpp), opened
// by the first play that may be heard.
#include "platform/media/sound_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/media/sound_backend.h"
#include "platform/plugins/plugin.h"

namespace kt {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 16;

struct Decoded {
  SoundBackend* backend = nullptr;
  void* effect = nullptr;
  void* music = nullptr;
  ~Decoded() {
    if (effect) backend->FreeEffect(effect);
    if (music) backend->FreeMusic(music);
  }
};

struct Mixer {
  bool allowed = false;
  bool tried = false;
  bool open = false;
  SoundBackend* backend = nullptr;
  const SoundManager* music_owner = nullptr;
  std::shared_ptr<AudioClip> music;  // keeps the streamed bytes alive while it plays
};

Mixer& mixer() {
  static Mixer m;
  return m;
}

bool EnsureOpen() {
  Mixer& m = mixer();
  if (!m.allowed) return false;
  if (m.tried) return m.open;
  m.tried = true;
  std::string why;
  if (!m.backend) {
    m.backend = static_cast<SoundBackend*>(Plugin::Open("sound-sdl", kSoundBackendVersion, &why));
    if (!m.backend) {
      Log::Warning("Sound: the sound plugin did not load (" + why + "); plays are recorded, not heard");
      return false;
    }
  }
  if (!m.backend->Open(kRate, kChannels, &why)) {
    Log::Warning("Sound: no audio device (" + why + "); plays are recorded, not heard");
    return false;
  }
  m.open = true;
  // The device closes with the process; clips freed later only release memory.
  static const bool closes_at_exit = [] { return std::atexit([] { SoundManager::CloseOutput(); }) == 0; }();
  (void)closes_at_exit;
  Log::Info("Sound: playing through the " + m.backend->Driver() + " audio driver");
  return true;
}

int ToMixVolume(float v) { return static_cast<int>(std::clamp(v, 0.0f, 1.0f) * SoundBackend::kMaxVolume + 0.5f); }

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
  if (music ? d->music != nullptr : d->effect != nullptr) return d;
  SoundBackend* backend = mixer().backend;
  d->backend = backend;
  std::string why = "no bytes";
  if (!clip.data.empty()) {
    // The music streams from the clip's bytes, which the clip keeps.
    if (music)
      d->music = backend->LoadMusic(clip.data.data(), clip.data.size(), &why);
    else
      d->effect = backend->LoadEffect(clip.data.data(), clip.data.size(), &why);
  }
  if (music ? d->music == nullptr : d->effect == nullptr) {
    clip.undecodable = true;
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

double MixPosition() {
  const Mixer& m = mixer();
  return m.open ? static_cast<double>(m.backend->MixedFrames()) / kRate : 0.0;
}

}  // namespace

void SoundManager::AllowOutput(bool allow) { mixer().allowed = allow; }

void SoundManager::CloseOutput() {
  Mixer& m = mixer();
  m.tried = false;
  m.music_owner = nullptr;
  if (!m.open) return;
  m.open = false;
  m.backend->HaltMusic();
  m.music.reset();
  m.backend->Close();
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
  if (std::string why; !m.backend->PlayMusic(d->music, &why)) {
    Log::Warning("Sound: cannot play the music \"" + clip->name + "\" (" + why + ")");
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
  if (!mixer().backend->PlayEffect(d->effect, ToMixVolume(effectsVolume))) return;  // every channel busy: dropped
  play.mixSeconds = MixPosition();
  LogHeard("effect", clip->name, play.mixSeconds);
}

void SoundManager::StopMusic() {
  music_.reset();
  Mixer& m = mixer();
  if (m.music_owner != this) return;
  if (m.open) m.backend->HaltMusic();
  m.music_owner = nullptr;
  m.music.reset();
}

void SoundManager::SetMute(bool muted) {
  mute = muted;
  if (muted && mixer().open) mixer().backend->HaltEffects();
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
  mixer().backend->SetMusicVolume(mute ? 0 : ToMixVolume(musicVolume));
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
