// What the sound plugin (SDL_mixer, src/plugins/sound_sdl.cpp) offers the
// sound manager: an output device, clips decoded from bytes, one music stream
// and mixing channels. Plain C++ only; checked by kSoundBackendVersion, to be
// bumped on any change here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kt {

inline constexpr int kSoundBackendVersion = 1;

class SoundBackend {
 public:
  static constexpr int kMaxVolume = 128;

  // Opens the device: 16-bit stereo at `rate`, `channels` mixing channels;
  // false with the reason when there is none.
  virtual bool Open(int rate, int channels, std::string* why) = 0;
  // Closes the device, and SDL with it when nothing else of SDL is in use.
  virtual void Close() = 0;
  virtual std::string Driver() = 0;
  // Sample frames handed to the device since it opened (any thread writes, any reads).
  virtual std::int64_t MixedFrames() = 0;

  // Decoded clips, null with the reason when the bytes do not decode. A music
  // streams from `data`, which must outlive it; an effect is decoded whole.
  virtual void* LoadMusic(const std::uint8_t* data, std::size_t size, std::string* why) = 0;
  virtual void* LoadEffect(const std::uint8_t* data, std::size_t size, std::string* why) = 0;
  virtual void FreeMusic(void* music) = 0;
  virtual void FreeEffect(void* effect) = 0;

  // Loops the music for good; false with the reason.
  virtual bool PlayMusic(void* music, std::string* why) = 0;
  virtual void HaltMusic() = 0;
  virtual void SetMusicVolume(int volume) = 0;
  // On a free channel at `volume`; false when every channel is busy.
  virtual bool PlayEffect(void* effect, int volume) = 0;
  virtual void HaltEffects() = 0;

 protected:
  ~SoundBackend() = default;
};

}  // namespace kt
