/*
 * Resolves scene handles against the records in World and carries out loads and unloads there. A
 * load looks up a registered source, unloads the old scenes in single mode, runs the source's
 * factory with the new scene as creation target, then raises the events. Asynchronous calls only
 * queue a request, which ProcessSceneRequests runs in a later frame through the same Load and
 * Unload. The load order, the active scene and the loading depth in World are the state these
 * paths share.
 */
#include "platform/engine/scene.h"

#include <algorithm>

#include "platform/engine/log.h"
#include "platform/engine/scene_data.h"
#include "platform/engine/world.h"

namespace kt {

namespace {
const std::string kEmpty;

SceneRecord* Find(int handle) {
  auto& s = World::Get().scenes;
  auto it = s.find(handle);
  return it == s.end() ? nullptr : &it->second;
}
}  // namespace

// Unload keeps the record and only clears its loaded flag, so an unloaded scene turns invalid here
// while name() and buildIndex() still answer.
bool Scene::IsValid() const {
  auto* r = Find(handle_);
  return r && r->loaded;
}
bool Scene::isLoaded() const {
  auto* r = Find(handle_);
  return r && r->loaded;
}
const std::string& Scene::name() const {
  auto* r = Find(handle_);
  return r ? r->name : kEmpty;
}
int Scene::buildIndex() const {
  auto* r = Find(handle_);
  return r ? r->build_index : -1;
}
int Scene::rootCount() const {
  auto* r = Find(handle_);
  return r ? static_cast<int>(r->roots.size()) : 0;
}
// Returns a copy, so a caller can destroy or move the objects while walking the list.
std::vector<GameObject*> Scene::GetRootGameObjects() const {
  auto* r = Find(handle_);
  return r ? r->roots : std::vector<GameObject*>{};
}

void AsyncOperation::OnCompleted(std::function<void()> fn) {
  if (state_->done) {
    fn();
  } else {
    state_->completed.push_back(std::move(fn));
  }
}

namespace {
// The scene events are the engine's own: a throwing listener is logged and the
// others still hear of the scene.
constexpr auto kListenerGuard = [](auto&& call) { CallLogged(call, "in a scene event handler"); };

// The done flag is set before the handlers run, so a handler that calls OnCompleted on the same
// operation has its function run at once instead of added to the list being emptied.
void Complete(const std::shared_ptr<AsyncOperation::State>& op) {
  op->done = true;
  auto handlers = std::move(op->completed);
  op->completed.clear();
  for (auto& h : handlers) World::Safely(h);
}
}  // namespace

// ---------------------------------------------------------------- World side

Scene World::Load(const std::string& name, LoadSceneMode mode) {
  if (loading_depth > 0) {
    // A load asked for while a scene is being built (from an Awake, say) waits
    // until that scene is complete, then runs at once.
    deferred_loads.push_back({name, mode});
    return Scene();
  }
  auto src = sources.find(name);
  // The name is checked before anything is unloaded, so a failed single load leaves the current
  // scenes in place.
  if (src == sources.end()) {
    Log::Error("Scene \"" + name + "\" cannot be loaded: it is neither built in nor registered from a loaded bundle.");
    return Scene();
  }
  SceneSource source = src->second;  // the factory may re-register scenes
  Scene previous_active(active_scene);
  if (mode == LoadSceneMode::Single) {
    // Iterates over a copy because Unload erases each handle from load_order.
    auto loaded = load_order;
    for (int h : loaded) Unload(h);
  }
  int handle = NewScene(name, source.build_index, false);
  // An additive load also takes over as active scene when it is the only one in the list, as after
  // the unloading of all others.
  if (mode == LoadSceneMode::Single || load_order.size() == 1) {
    active_scene = handle;
    level_load_time = time;
  }
  int saved_creation = creation_scene;
  creation_scene = handle;
  // While the depth is above zero, further loads are deferred. The plain decrement below relies on
  // CallLogged returning even when the factory throws; otherwise the depth would stay raised and
  // later loads would only queue up.
  ++loading_depth;
  CallLogged([&] { source.factory(Scene(handle)); }, "while building scene " + name);
  --loading_depth;
  creation_scene = saved_creation;
  // The depth is back at zero here, so a load requested by a listener of either event runs at
  // once, inside this call.
  if (Scene(active_scene) != previous_active)
    active_scene_changed.RaiseGuarded(kListenerGuard, previous_active, Scene(active_scene));
  scene_loaded.RaiseGuarded(kListenerGuard, Scene(handle), mode);
  // The list is moved out first because each Load may defer more and drains those itself before it
  // returns. With A and B waiting, a scene C requested while A is built loads after A and before
  // B. A deferred single load can also unload the scene whose handle is returned below.
  if (loading_depth == 0 && !deferred_loads.empty()) {
    auto next = std::move(deferred_loads);
    deferred_loads.clear();
    for (auto& [n, m] : next) Load(n, m);
  }
  return Scene(handle);
}

void World::Unload(int handle) {
  auto* r = Find(handle);
  if (!r || !r->loaded || r->hidden) return;
  // Works on a copy, as destroying objects may change the record's root list; the record is looked
  // up again afterwards for the same reason.
  auto roots = r->roots;
  for (GameObject* go : roots) DestroyObject(go);
  r = Find(handle);
  r->loaded = false;
  r->roots.clear();
  load_order.erase(std::remove(load_order.begin(), load_order.end(), handle), load_order.end());
  if (active_scene == handle) active_scene = load_order.empty() ? 0 : load_order.front();
  // Raised after the scene has left load_order, so listeners see only the remaining scenes but can
  // still read this one's name.
  scene_unloaded.RaiseGuarded(kListenerGuard, Scene(handle));
}

void World::ProcessSceneRequests() {
  std::vector<SceneRequest> now;
  std::vector<SceneRequest> later;
  // A request made in frame 10 is first taken in frame 11. Splitting the queue before running
  // anything keeps requests added by the loads below out of this pass.
  for (auto& r : scene_requests) (r.frame < frame_count ? now : later).push_back(std::move(r));
  scene_requests = std::move(later);
  for (auto& r : now) {
    if (r.load) {
      Load(r.name, r.mode);
    } else if (load_order.size() <= 1 && !load_order.empty() && load_order.front() == r.handle) {
      Log::Error("Unloading the last loaded scene is not supported; load another scene first.");
    } else {
      Unload(r.handle);
    }
    // Completes the operation even when the load failed or the unload was refused, so a routine
    // awaiting it does not wait forever.
    Complete(r.op);
  }
}

// ---------------------------------------------------------------- SceneManager

int SceneManager::RegisterBuiltIn(const std::string& name, SceneFactory factory) {
  auto& w = World::Get();
  auto it = w.sources.find(name);
  // Registering a built-in name again keeps its index: after A gets 0 and B gets 1, A still has 0.
  // A name known only with index -1 takes the next free one.
  int index = (it != w.sources.end() && it->second.build_index >= 0) ? it->second.build_index : w.next_build_index++;
  w.sources[name] = SceneSource{index, std::move(factory)};
  return index;
}

void SceneManager::RegisterData(const std::string& name, nlohmann::json document) {
  // Load copies the source before running it; sharing the document makes that copy cheap and keeps
  // it alive if the name is registered again meanwhile.
  auto doc = std::make_shared<nlohmann::json>(std::move(document));
  RegisterFactory(name, [doc](Scene) { SceneData::Instantiate(*doc); });
}

void SceneManager::RegisterFactory(const std::string& name, SceneFactory factory) {
  World::Get().sources[name] = SceneSource{-1, std::move(factory)};
}

void SceneManager::Unregister(const std::string& name) { World::Get().sources.erase(name); }
bool SceneManager::CanLoad(const std::string& name) { return World::Get().sources.count(name) > 0; }

int SceneManager::BuildIndexOf(const std::string& name) {
  auto& s = World::Get().sources;
  auto it = s.find(name);
  return it == s.end() ? -1 : it->second.build_index;
}

Scene SceneManager::LoadScene(const std::string& name, LoadSceneMode mode) { return World::Get().Load(name, mode); }

Scene SceneManager::LoadScene(int build_index, LoadSceneMode mode) {
  for (auto& [name, src] : World::Get().sources)
    if (src.build_index == build_index && build_index >= 0) return LoadScene(std::string(name), mode);
  Log::Error("Scene with build index " + std::to_string(build_index) + " cannot be loaded: no such built-in scene.");
  return Scene();
}

AsyncOperation SceneManager::LoadSceneAsync(const std::string& name, LoadSceneMode mode) {
  auto& w = World::Get();
  auto op = std::make_shared<AsyncOperation::State>();
  if (!CanLoad(name)) {
    w.Load(name, mode);  // logs the error
    Complete(op);
    return AsyncOperation(op);
  }
  w.scene_requests.push_back({true, name, 0, mode, w.frame_count, op});
  return AsyncOperation(op);
}

AsyncOperation SceneManager::UnloadSceneAsync(Scene scene) {
  auto& w = World::Get();
  auto op = std::make_shared<AsyncOperation::State>();
  // The scenes for kept objects and for templates are refused like an unloaded one, and the
  // operation is returned already done.
  if (!scene.isLoaded() || scene.handle() == w.keep_scene || scene.handle() == w.template_scene_) {
    Log::Error("UnloadSceneAsync: the scene is not loaded");
    Complete(op);
    return AsyncOperation(op);
  }
  // The mode is only a filler here, since it is read for load requests alone.
  w.scene_requests.push_back({false, scene.name(), scene.handle(), LoadSceneMode::Single, w.frame_count, op});
  return AsyncOperation(op);
}

AsyncOperation SceneManager::UnloadSceneAsync(const std::string& name) { return UnloadSceneAsync(GetSceneByName(name)); }

Scene SceneManager::GetActiveScene() { return Scene(World::Get().active_scene); }

bool SceneManager::SetActiveScene(Scene scene) {
  auto& w = World::Get();
  auto* r = Find(scene.handle());
  if (!r || !r->loaded || r->hidden) return false;
  Scene prev(w.active_scene);
  w.active_scene = scene.handle();
  // Choosing the scene that is already active succeeds without raising the event.
  if (prev != scene) w.active_scene_changed.RaiseGuarded(kListenerGuard, prev, scene);
  return true;
}

int SceneManager::sceneCount() { return static_cast<int>(World::Get().load_order.size()); }

Scene SceneManager::GetSceneAt(int index) {
  auto& l = World::Get().load_order;
  if (index < 0 || index >= static_cast<int>(l.size())) throw ArgumentError("GetSceneAt: index out of range");
  return Scene(l[index]);
}

// Several loaded scenes may share a name; the first in load order wins.
Scene SceneManager::GetSceneByName(const std::string& name) {
  for (int h : World::Get().load_order)
    if (Find(h)->name == name) return Scene(h);
  return Scene();
}

Scene SceneManager::CreateScene(const std::string& name) {
  auto& w = World::Get();
  int h = w.NewScene(name, -1, false);
  return Scene(h);
}

Event<void(Scene, LoadSceneMode)>& SceneManager::SceneLoaded() { return World::Get().scene_loaded; }
Event<void(Scene)>& SceneManager::SceneUnloaded() { return World::Get().scene_unloaded; }
Event<void(Scene, Scene)>& SceneManager::ActiveSceneChanged() { return World::Get().active_scene_changed; }

}  // namespace kt
