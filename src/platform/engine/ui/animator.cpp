#include "platform/engine/ui/animator.h"

#include "platform/engine/ui/families.h"

namespace kt {

// Animator

void Animator::SetTrigger(const std::string& name) {
  triggers_[name] = true;
  trigger_history_.push_back(name);
}
void Animator::ResetTrigger(const std::string& name) { triggers_[name] = false; }
bool Animator::GetTriggerSet(const std::string& name) const {
  auto it = triggers_.find(name);
  return it != triggers_.end() && it->second;
}
bool Animator::GetBool(const std::string& name) const {
  auto it = bools_.find(name);
  return it != bools_.end() && it->second;
}
float Animator::GetFloat(const std::string& name) const {
  auto it = floats_.find(name);
  return it == floats_.end() ? 0.0f : it->second;
}
int Animator::GetInteger(const std::string& name) const {
  auto it = ints_.find(name);
  return it == ints_.end() ? 0 : it->second;
}
void Animator::Play(const std::string& state, int, float normalized_time) {
  state_ = state;
  state_time_ = normalized_time;
  play_history_.push_back(state);
}

// ---------------------------------------------------------------- scene data

void ui_families::LinkAnimator() {}


KT_COMPONENT_FIELDS(Animator) { t.Name("Animator").Field("speed", &Animator::speed); }

}  // namespace kt
