// Internal: the state behind the engine's public API (objects, scenes, clocks,
// routines, timed calls). Only engine sources include this header.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/game_object.h"
#include "platform/engine/routine.h"
#include "platform/engine/scene.h"
#pragma GCC visibility push(default)

namespace kt {

namespace detail {
// A paused routine waits on frames, fixed steps, seconds or a step function, and the registered
// values record when its wait began.
struct RoutineState {
  std::uint64_t id = 0;
  Routine::Handle handle;
  Component* owner = nullptr;
  // Held beside the raw owner pointer, which cannot show whether the component still exists; this
  // shared record stays readable after the component is gone.
  std::shared_ptr<Liveness> owner_life;
  WaitKind wait = WaitKind::None;
  std::int64_t registered_frame = 0;
  std::int64_t target_frame = 0;
  std::int64_t registered_fixed = 0;
  double target_time = 0;
  std::function<bool()> step;
  std::shared_ptr<RoutineState> child;
  // Weak because the parent already holds its child strongly; two strong pointers would form a
  // cycle that is never freed.
  std::weak_ptr<RoutineState> parent;
  std::exception_ptr child_error;
  bool running = false;
  bool stopped = false;
  bool finished = false;
  bool counted_end = false;
};
}  // namespace detail

enum class Phase { Idle, Polls, Fixed, Start, Update, Routines, Invokes, Late, Scenes, GUI, EndOfFrame, Release };

class Scheduler {
 public:
  RoutineHandle Start(Component* owner, Routine routine, const std::shared_ptr<detail::RoutineState>& parent);
  // Used by the child awaiter: starts `child` nested under `parent`; true when it
  // is still running (the parent must suspend).
  bool StartChild(detail::RoutineState& parent, Routine::Handle child, std::exception_ptr& sync_error);
  void Stop(std::uint64_t id);
  void StopAll(const Component* owner);
  void RunFixed();
  void RunFrame();
  void RunEndOfFrame();
  void Clear();
  bool IsRunning(std::uint64_t id) const;
  void Register(detail::RoutineState& s, detail::WaitKind kind, double seconds, std::function<bool()> step);

 private:
  void Resume(const std::shared_ptr<detail::RoutineState>& s);
  void Finish(const std::shared_ptr<detail::RoutineState>& s);
  void StopState(const std::shared_ptr<detail::RoutineState>& s);
  void Sweep();
  static void Ended(detail::RoutineState& s);
  // Only declared here: a template's body must be visible in the source that calls it, as for
  // Safely and ForEachLive.
  template <typename Pred>
  void RunWhere(Pred ready);

  std::vector<std::shared_ptr<detail::RoutineState>> routines_;
  // The pass's copy of routines_, kept between passes so that an idle frame
  // with routines waiting allocates nothing; a nested pass makes its own.
  std::vector<std::shared_ptr<detail::RoutineState>> snapshot_;
  bool in_pass_ = false;
  std::uint64_t next_id_ = 1;
  bool sweep_needed_ = false;
};

// The scalar members have no defaults, so an entry declared without braces holds indeterminate
// values; whoever makes one has to fill in id, owner, next, rate and registered_frame.
struct InvokeEntry {
  std::uint64_t id;
  Component* owner;
  std::shared_ptr<Liveness> owner_life;
  std::string name;
  double next;
  double rate;  // <= 0: once
  std::int64_t registered_frame;
  std::function<void()> fn;
};

struct SceneRecord {
  int handle = 0;
  std::string name;
  // -1 lies outside the indices counted from next_build_index, which starts at 0.
  int build_index = -1;
  bool loaded = false;
  bool hidden = false;  // the kept-objects scene and the template store
  // Borrowed pointers: the objects belong to World::objects_, so a root has to leave this list
  // before it is freed.
  std::vector<GameObject*> roots;
};

struct SceneSource {
  int build_index = -1;
  SceneFactory factory;
};

struct SceneRequest {
  bool load;
  std::string name;
  int handle;
  LoadSceneMode mode;
  std::int64_t frame;
  std::shared_ptr<AsyncOperation::State> op;
};

class World {
 public:
  static World& Get();

  // objects
  GameObject* NewObject(const std::string& name, bool rect, Transform* parent, bool parked = false);
  // Ownership of the component passes in with the unique_ptr; a caller that still needs it must
  // take the raw pointer first.
  void Attach(GameObject* go, std::unique_ptr<Component> c, const ComponentType* type);
  RectTransform* MakeRect(GameObject* go);
  void SetActive(GameObject* go, bool active);
  void SetEnabled(Component* c, bool enabled);
  void DestroyObject(GameObject* go);
  void DestroyComponent(Component* c);
  void SetParent(Transform* child, Transform* parent, bool keep_world);
  GameObject* Clone(const GameObject* src, Transform* parent, bool keep_world);
  void KeepAcrossLoads(GameObject* go);
  // Looks at this object's own scene_ alone, not at its parents, and needs a non-null go. With
  // template_scene_ 3, an object in scene 3 is parked and one in scene 4 is not.
  bool IsParked(const GameObject* go) const { return go->scene_ == template_scene_; }
  std::vector<GameObject*> LiveObjects(bool include_inactive) const;
  // Moves a parked tree into a live scene (under `parent`, or as a root of the
  // creation scene) and starts its lifecycle.
  void Adopt(GameObject* root, Transform* parent);

  // scenes
  std::map<std::string, SceneSource> sources;
  // A std::map keeps its records in place, so a reference to one stays valid while other scenes
  // are added or removed, until its own entry is erased.
  std::map<int, SceneRecord> scenes;
  std::vector<int> load_order;  // loaded, visible scenes
  int active_scene = 0;
  int creation_scene = 0;  // overrides the active scene while a scene is being built
  int keep_scene = 0;
  int template_scene_ = 0;
  int next_scene_handle = 1;
  int next_build_index = 0;
  std::vector<SceneRequest> scene_requests;
  int loading_depth = 0;
  std::vector<std::pair<std::string, LoadSceneMode>> deferred_loads;
  Event<void(Scene, LoadSceneMode)> scene_loaded;
  Event<void(Scene)> scene_unloaded;
  Event<void(Scene, Scene)> active_scene_changed;
  SceneRecord& Record(int handle);
  int NewScene(const std::string& name, int build_index, bool hidden);
  Scene Load(const std::string& name, LoadSceneMode mode);
  void Unload(int handle);
  void ProcessSceneRequests();

  // clocks
  std::int64_t frame_count = 0;
  std::int64_t fixed_count = 0;
  // Doubles, since a float near 100,000 seconds can only step by about 0.008, half of a 60 Hz
  // frame.
  double time = 0, unscaled_time = 0, fixed_time = 0, level_load_time = 0;
  double delta = 0, unscaled_delta = 0;
  double fixed_delta = 0.02;
  float time_scale = 1.0f;
  bool in_fixed = false;
  bool in_frame = false;
  Phase phase = Phase::Idle;

  Scheduler scheduler;
  std::vector<InvokeEntry> invokes;
  std::uint64_t next_invoke_id = 1;
  void RunInvokes();

  void Frame(double dt);
  void Reset();

  // Calls a lifecycle moment, logging what it throws.
  template <typename F>
  static void Safely(F&& f);

 private:
  World();
  void Activate(GameObject* go);
  void Deactivate(GameObject* go);
  void RunStarts();
  template <typename F>
  void ForEachLive(F&& f, bool require_started);
  void DestroyTree(GameObject* go);
  void DisableTree(GameObject* go);
  void Release();
  void SetSceneOfTree(GameObject* go, int scene);
  void RemoveRoot(GameObject* go);
  void CancelOwned(const Component* c);
  GameObject* CloneTree(const GameObject* src, std::map<const Object*, Object*>& map, bool root);

  // Owns the game objects that other members only point to. Members are destroyed in reverse
  // order, so these objects go before scheduler, invokes and scenes, which their destructors can
  // still reach.
  std::vector<std::unique_ptr<GameObject>> objects_;
  std::vector<Component*> pending_start_;
  bool release_needed_ = false;
};

}  // namespace kt
#pragma GCC visibility pop
