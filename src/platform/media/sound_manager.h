// The sound manager stand-in: a scene component that "plays" audio clips as
// music (one at a time, replacing the previous one) or as sound effects, and
// records every play. What it does not do: decode or output sound; a clip is
// its name and its bytes. Main thread only, like every component.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/component.h"

namespace kt {

struct AudioClip {
  std::string name;
  std::vector<std::uint8_t> data;  // the asset's bytes, as loaded
  float length = 0;                // seconds, when known
};

class SoundManager : public Component {
 public:
  enum class Channel { Music, Effect };
  struct Play {
    Channel channel;
    std::string clip;
    double time;  // Time::time() of the call
  };

  // A null clip plays nothing and is not recorded.
  void PlayMusic(const std::shared_ptr<AudioClip>& clip);
  void PlaySound(const std::shared_ptr<AudioClip>& clip);
  void StopMusic() { music_.reset(); }

  // The music playing now, or null.
  const std::shared_ptr<AudioClip>& currentMusic() const { return music_; }
  // Every play, oldest first.
  const std::vector<Play>& history() const { return history_; }

 private:
  std::shared_ptr<AudioClip> music_;
  std::vector<Play> history_;
};

}  // namespace kt
