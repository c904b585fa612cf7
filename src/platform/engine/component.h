// Components: behaviours attached to scene objects.
//
// Lifecycle, in the order the engine guarantees for each component:
//   Awake       once, when the component exists on an object that is active in
//               the hierarchy (at AddComponent, or at the first activation)
//   OnEnable    each time it becomes enabled and active (right after Awake the
//               first time)
//   Start       once, in the first frame after it became enabled, before its
//               first Update
//   FixedUpdate every fixed step (0.02 s of scaled time), before Update
//   Update      every frame while enabled and active; LateUpdate after routines
//   OnGUI       once per frame in the UI pass
//   OnDisable   each time it stops being enabled and active (also before
//               destruction)
//   OnDestroy   once, when destroyed, if Awake ran
// Destroying is immediate for liveness and lifecycle (Refs read null, OnDisable
// and OnDestroy run inside Destroy); memory is released at the end of the frame.
// Deactivating the scene object (not disabling the component) stops its routines.
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/object.h"
#include "platform/engine/routine.h"
#pragma GCC visibility push(default)

namespace kt {

class GameObject;
class Transform;
struct ComponentType;

class Component : public Object {
 public:
  ~Component() override = default;

  GameObject* gameObject() const { return game_object_; }
  Transform* transform() const;
  // The scene object's name.
  const std::string& name() const;
  const ComponentType* type() const { return type_; }

  bool enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool isActiveAndEnabled() const { return live_; }

  template <typename T>
  T* GetComponent() const;
  template <typename T>
  T* GetComponentInParent() const;
  template <typename T>
  T* GetComponentInChildren(bool include_inactive = false) const;

  // Routines (see routine.h). Starting on an inactive object logs an error and
  // returns an empty handle.
  RoutineHandle StartRoutine(Routine routine);
  void StopRoutine(const RoutineHandle& handle);
  void StopAllRoutines();

  // Timed calls on the scaled clock, by name. A delay of 0 runs in the next frame.
  void Invoke(const std::string& name, double delay, std::function<void()> fn);
  void InvokeRepeating(const std::string& name, double delay, double rate, std::function<void()> fn);
  void CancelInvoke(const std::string& name);
  void CancelInvoke();
  bool IsInvoking(const std::string& name) const;
  bool IsInvoking() const;

 protected:
  Component() = default;
  Component(const Component& o) : Object(o), enabled_(o.enabled_) {}
  Component& operator=(const Component&) = delete;

  virtual void Awake() {}
  virtual void OnEnable() {}
  virtual void Start() {}
  virtual void FixedUpdate() {}
  virtual void Update() {}
  virtual void LateUpdate() {}
  virtual void OnGUI() {}
  virtual void OnDisable() {}
  virtual void OnDestroy() {}
  // After the scene object's parent changed (UI layouts and canvases use it).
  virtual void OnTransformParentChanged() {}

 private:
  friend class World;
  friend class GameObject;
  GameObject* game_object_ = nullptr;
  const ComponentType* type_ = nullptr;
  bool enabled_ = true;
  bool awoken_ = false;
  bool started_ = false;
  bool live_ = false;  // OnEnable delivered and not yet disabled
  bool destroying_ = false;
  int routines_ = 0;  // routines owned and not yet ended: lets StopAll skip the scan
  friend class Scheduler;
};

}  // namespace kt
#pragma GCC visibility pop
