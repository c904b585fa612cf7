// Sound manager stand-in: records what would be played.
#include "platform/media/sound_manager.h"

#include "platform/engine/component_type.h"
#include "platform/engine/time.h"

namespace kt {

void SoundManager::PlayMusic(const std::shared_ptr<AudioClip>& clip) {
  if (!clip) return;
  // Drops this object's hold on the previous clip; StopMusic clears music_ too, but leaves the
  // history alone.
  music_ = clip;
  Record(Channel::Music, clip->name);
}

void SoundManager::PlaySound(const std::shared_ptr<AudioClip>& clip) {
  if (!clip) return;
  Record(Channel::Effect, clip->name);
}

void SoundManager::Record(Channel channel, const std::string& clip) {
  ++play_count_;
  // Making room first keeps the size within kHistoryLimit: after 300 plays the history holds 256
  // and play_count_ is 300.
  if (history_.size() >= kHistoryLimit) history_.erase(history_.begin());
  history_.push_back({channel, clip, Time::time()});
}

KT_COMPONENT_FIELDS(SoundManager) { t.Name("SoundManager"); }

}  // namespace kt
