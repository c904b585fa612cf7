// The sound manager stand-in: a scene component that "plays" audio clips as
// music (one at a time, replacing the previous one) or as sound effects, and
// records the latest plays (kHistoryLimit of them, so a long session does not
// grow it) and how many there were. What it does not do: decode or output
// sound; a clip is its name and its bytes. Main thread only, like every component.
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
  static constexpr size_t kHistoryLimit = 256;
  // The latest plays, oldest first: at most kHistoryLimit.
  const std::vector<Play>& history() const { return history_; }
  // Every play since the component was made.
  std::int64_t playCount() const { return play_count_; }

 private:
  void Record(Channel channel, const std::string& clip);

  std::shared_ptr<AudioClip> music_;
  std::vector<Play> history_;
  std::int64_t play_count_ = 0;
};

}  // namespace kt
