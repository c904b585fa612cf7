// Sound through SDL_mixer: effects on mixing channels, one music stream. A
// plugin (platform/plugins/plugin.h), so that the shell maps the mixer and its
// decoders only when a run may be heard.
#include <SDL.h>
#include <SDL_mixer.h>

#include <atomic>

#include "platform/media/sound_backend.h"

namespace kt {
namespace {

constexpr int kBytesPerFrame = 4;  // 16-bit stereo

std::atomic<std::int64_t> mixed_frames{0};

void CountMixed(void*, Uint8*, int len) { mixed_frames.fetch_add(len / kBytesPerFrame, std::memory_order_relaxed); }

class SdlMixer final : public SoundBackend {
 public:
  bool Open(int rate, int channels, std::string* why) override {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      *why = SDL_GetError();
      return false;
    }
    if (Mix_OpenAudio(rate, AUDIO_S16SYS, 2, 1024) != 0) {
      *why = Mix_GetError();
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      return false;
    }
    Mix_Init(MIX_INIT_OGG);
    Mix_AllocateChannels(channels);
    mixed_frames = 0;
    Mix_SetPostMix(CountMixed, nullptr);
    return true;
  }

  void Close() override {
    Mix_HaltMusic();
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // The last of SDL (no window): all of it, so that nothing of it is left behind.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
    mixed_frames = 0;
  }

  std::string Driver() override {
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver ? driver : "default";
  }

  std::int64_t MixedFrames() override { return mixed_frames.load(std::memory_order_relaxed); }

  void* LoadMusic(const std::uint8_t* data, std::size_t size, std::string* why) override {
    SDL_RWops* rw = SDL_RWFromConstMem(data, static_cast<int>(size));
    Mix_Music* music = rw ? Mix_LoadMUS_RW(rw, 1) : nullptr;
    if (!music) *why = Mix_GetError();
    return music;
  }

  void* LoadEffect(const std::uint8_t* data, std::size_t size, std::string* why) override {
    SDL_RWops* rw = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (!rw) {
      *why = SDL_GetError();
      return nullptr;
    }
    // Read whole; closed here, as the loader leaves it open on some failures.
    Mix_Chunk* chunk = Mix_LoadWAV_RW(rw, 0);
    if (!chunk) *why = Mix_GetError();
    SDL_RWclose(rw);
    return chunk;
  }

  void FreeMusic(void* music) override { Mix_FreeMusic(static_cast<Mix_Music*>(music)); }
  void FreeEffect(void* effect) override { Mix_FreeChunk(static_cast<Mix_Chunk*>(effect)); }

  bool PlayMusic(void* music, std::string* why) override {
    if (Mix_PlayMusic(static_cast<Mix_Music*>(music), -1) == 0) return true;
    *why = Mix_GetError();
    return false;
  }

  void HaltMusic() override { Mix_HaltMusic(); }
  void SetMusicVolume(int volume) override { Mix_VolumeMusic(volume); }

  bool PlayEffect(void* effect, int volume) override {
    auto* chunk = static_cast<Mix_Chunk*>(effect);
    Mix_VolumeChunk(chunk, volume);
    return Mix_PlayChannel(-1, chunk, 0) >= 0;
  }

  void HaltEffects() override { Mix_HaltChannel(-1); }
};

static_assert(SoundBackend::kMaxVolume == MIX_MAX_VOLUME);

}  // namespace
}  // namespace kt

extern "C" __attribute__((visibility("default"))) void* kt_plugin_sound_sdl(int version) {
  static kt::SdlMixer mixer;
  return version == kt::kSoundBackendVersion ? static_cast<kt::SoundBackend*>(&mixer) : nullptr;
}
