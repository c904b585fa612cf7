// Scenes: built-in scenes registered by name and build index, scenes read from
// data (bundles), single and additive loads, unloads, the active scene and the
// scene-loaded event.
//
// Guarantees:
//  - LoadScene (synchronous) completes before it returns: a single load first
//    destroys every object of the loaded scenes except those kept with
//    DontDestroyOnLoad, then builds the new scene, makes it active and raises
//    SceneLoaded. An additive load adds a scene and leaves the active one.
//  - LoadSceneAsync completes in the scene phase of the next frame (never within
//    the call), then behaves as the synchronous load; its operation reports done
//    from then on.
//  - A synchronous load asked for while a scene is being built (from an Awake of
//    one of its objects) runs right after that scene is complete.
//  - New objects go to the active scene. Before any load there is one empty
//    scene named "Untitled" (build index -1).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/event.h"
#pragma GCC visibility push(default)

namespace kt {

class GameObject;

enum class LoadSceneMode { Single, Additive };

// A value handle of a scene; stays comparable after the scene is unloaded.
class Scene {
 public:
  Scene() = default;
  bool IsValid() const;
  bool isLoaded() const;
  const std::string& name() const;
  int buildIndex() const;  // -1 for scenes that are not built in
  int rootCount() const;
  std::vector<GameObject*> GetRootGameObjects() const;
  int handle() const { return handle_; }
  bool operator==(const Scene&) const = default;

 private:
  friend class SceneManager;
  friend class World;
  friend class GameObject;
  explicit Scene(int handle) : handle_(handle) {}
  int handle_ = 0;
};

// Builds a scene's objects; it runs with the new scene active, so objects it
// creates land there. Their lifecycle starts as they are created.
using SceneFactory = std::function<void(Scene)>;

// A load in progress; a routine can co_await it.
class AsyncOperation {
 public:
  bool isDone() const { return state_->done; }
  float progress() const { return state_->done ? 1.0f : 0.0f; }
  bool MoveNext() const { return !state_->done; }
  // Handlers run once, when the operation completes (at once if it already has).
  void OnCompleted(std::function<void()> fn);
  struct State {
    bool done = false;
    std::vector<std::function<void()>> completed;
  };
  explicit AsyncOperation(std::shared_ptr<State> s) : state_(std::move(s)) {}
  AsyncOperation() : state_(std::make_shared<State>()) {}

 private:
  std::shared_ptr<State> state_;
};

class SceneManager {
 public:
  // Built-in scenes get build indices in registration order from 0.
  static int RegisterBuiltIn(const std::string& name, SceneFactory factory);
  // A scene that is built from a scene document (see scene_data.h); build index -1.
  // Registering a name again replaces the earlier source.
  static void RegisterData(const std::string& name, nlohmann::json document);
  static void RegisterFactory(const std::string& name, SceneFactory factory);  // build index -1
  static void Unregister(const std::string& name);
  static bool CanLoad(const std::string& name);
  static int BuildIndexOf(const std::string& name);  // -1 when unknown or not built in

  // Unknown names log an error and load nothing (the invalid scene is returned).
  static Scene LoadScene(const std::string& name, LoadSceneMode mode = LoadSceneMode::Single);
  static Scene LoadScene(int build_index, LoadSceneMode mode = LoadSceneMode::Single);
  static AsyncOperation LoadSceneAsync(const std::string& name, LoadSceneMode mode = LoadSceneMode::Single);
  static AsyncOperation UnloadSceneAsync(const std::string& name);
  static AsyncOperation UnloadSceneAsync(Scene scene);

  static Scene GetActiveScene();
  // False when the scene is not loaded.
  static bool SetActiveScene(Scene scene);
  static int sceneCount();  // loaded scenes, the kept-objects scene excluded
  static Scene GetSceneAt(int index);
  static Scene GetSceneByName(const std::string& name);  // invalid when not loaded
  static Scene CreateScene(const std::string& name);     // an empty loaded scene

  // Raised after each completed load, single or additive.
  static Event<void(Scene, LoadSceneMode)>& SceneLoaded();
  static Event<void(Scene)>& SceneUnloaded();
  static Event<void(Scene, Scene)>& ActiveSceneChanged();
};

}  // namespace kt
#pragma GCC visibility pop
