// Animator: records triggers, parameters and played states; no state machine.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/engine/game_object.h"
#pragma GCC visibility push(default)

namespace kt {

class Animator : public Component {
 public:
  float speed = 1;
  void SetTrigger(const std::string& name);
  void ResetTrigger(const std::string& name);
  bool GetTriggerSet(const std::string& name) const;
  void SetBool(const std::string& name, bool v) { bools_[name] = v; }
  bool GetBool(const std::string& name) const;
  void SetFloat(const std::string& name, float v) { floats_[name] = v; }
  float GetFloat(const std::string& name) const;
  void SetInteger(const std::string& name, int v) { ints_[name] = v; }
  int GetInteger(const std::string& name) const;
  // Starts a state (by name) at a normalised time (0 when not given).
  void Play(const std::string& state, int layer = -1, float normalized_time = 0);
  const std::string& currentState() const { return state_; }
  float currentNormalizedTime() const { return state_time_; }
  // Every trigger ever set, in order (what a test or a renderer reads).
  const std::vector<std::string>& triggerHistory() const { return trigger_history_; }
  const std::vector<std::string>& playHistory() const { return play_history_; }

 private:
  std::map<std::string, bool> triggers_;
  std::map<std::string, bool> bools_;
  std::map<std::string, float> floats_;
  std::map<std::string, int> ints_;
  std::string state_;
  float state_time_ = 0;
  std::vector<std::string> trigger_history_;
  std::vector<std::string> play_history_;
};

}  // namespace kt
#pragma GCC visibility pop
