// Sound manager stand-in: records what would be played.
#include "platform/media/sound_manager.h"

#include "platform/engine/component_type.h"
#include "platform/engine/time.h"

namespace kt {

void SoundManager::PlayMusic(const std::shared_ptr<AudioClip>& clip) {
  if (!clip) return;
  music_ = clip;
  history_.push_back({Channel::Music, clip->name, Time::time()});
}

void SoundManager::PlaySound(const std::shared_ptr<AudioClip>& clip) {
  if (!clip) return;
  history_.push_back({Channel::Effect, clip->name, Time::time()});
}

KT_COMPONENT_FIELDS(SoundManager) { t.Name("SoundManager"); }

}  // namespace kt
