// The sound manager: a scene component that plays audio clips as music (one at
// a time, replacing the previous one, looping) or as sound effects (mixed on
// channels of their own), with a volume for each and a mute switch, and records
// the latest plays (kHistoryLimit of them, so a long session does not grow it)
// and how many there were.
//
// Output: once the process allows it (AllowOutput, which the player does), the
// first play opens the audio device and decodes clips from their bytes (OGG
// Vorbis, WAV, and what else the desktop's mixer reads). Without a device
// (headless, a machine without sound) one warning says so and plays are only
// recorded, as they are when output is not allowed (unit tests, tools). A clip
// that does not decode gets one warning naming it and stays silent.
//
// Main thread only, like every component; the mixing runs on the audio device's
// own thread and never calls back into shell code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/component.h"
#pragma GCC visibility push(default)

namespace kt {

struct AudioClip {
  std::string name;
  std::vector<std::uint8_t> data;  // the asset's bytes, as loaded
  float length = 0;                // seconds, when known
  // The mixer's decoded form, made on the first audible play and kept with the clip.
  std::shared_ptr<void> decoded = {};
  bool undecodable = false;  // decoding failed once: not tried again
};

class SoundManager : public Component {
 public:
  enum class Channel { Music, Effect };
  struct Play {
    Channel channel;
    std::string clip;
    double time;               // Time::time() of the call
    double mixSeconds = -1;    // where in the device's output stream it began; -1 when not heard
  };

  // Scene data: 0 (silent) .. 1 (as recorded).
  float musicVolume = 1;
  float effectsVolume = 1;
  bool mute = false;

  // A null clip plays nothing and is not recorded.
  void PlayMusic(const std::shared_ptr<AudioClip>& clip);
  void PlaySound(const std::shared_ptr<AudioClip>& clip);
  void StopMusic();
  // Muting silences the music at once and the effects from the next play.
  void SetMute(bool muted);
  void SetMusicVolume(float volume);
  void SetEffectsVolume(float volume);

  // The music playing now, or null.
  const std::shared_ptr<AudioClip>& currentMusic() const { return music_; }
  static constexpr size_t kHistoryLimit = 256;
  // The latest plays, oldest first: at most kHistoryLimit.
  const std::vector<Play>& history() const { return history_; }
  // Every play since the component was made.
  std::int64_t playCount() const { return play_count_; }

  // Lets the first play open the audio device (off until called).
  static void AllowOutput(bool allow = true);
  // Closes the device (the next allowed play opens it again); done at exit.
  static void CloseOutput();
  // Whether an audio device is open and plays are heard.
  static bool Audible();
  // Seconds of sound the device has been handed since it opened.
  static double MixedSeconds();

 protected:
  void OnDestroy() override;

 private:
  Play& Record(Channel channel, const std::string& clip);
  void ApplyMusicVolume() const;

  std::shared_ptr<AudioClip> music_;
  std::vector<Play> history_;
  std::int64_t play_count_ = 0;
};

}  // namespace kt
#pragma GCC visibility pop
