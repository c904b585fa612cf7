/*
 * Carries notifications through the scene subtree of an MVC application and turns scene loads into
 * notifications. Immediate sends go straight to Deliver, which recurses over the nodes; delayed
 * ones wait in a routine and then take the same way. Awake and OnDestroy bracket the scene-load
 * subscription, whose token is kept in between.
 */
#include "mvc/base_application.h"

#include "platform/engine/component_type.h"
#include "platform/engine/scene.h"

namespace Frameworks::MVC {

namespace {
// A destroyed object reads as null from the cache, which triggers a new search. A search that
// finds nothing is not remembered either, so it is repeated on the next call.
template <typename T>
T* Live(kt::Ref<T>& cache, kt::GameObject* root) {
  if (T* v = cache.get()) return v;
  T* found = root->GetComponentInChildren<T>();
  cache = found;
  return found;
}
}  // namespace

Model<>* BaseApplication<>::model() { return Live(_model, gameObject()); }
View<>* BaseApplication<>::view() { return Live(_view, gameObject()); }
Controller<>* BaseApplication<>::controller() { return Live(_controller, gameObject()); }

int BaseApplication<>::levelId() const { return kt::SceneManager::GetActiveScene().buildIndex(); }
std::string BaseApplication<>::levelName() const { return kt::SceneManager::GetActiveScene().name(); }

void BaseApplication<>::Notify(const std::string& p_event, kt::Object* p_target, kt::ValueArray p_data) {
  // Level 6 keeps this line out of normal logs: a verbose of 5 drops it, 6 writes it.
  Log(p_event + " [" + kt::ObjectText(p_target) + "]", 6);
  Deliver(transform(), p_event, p_target, p_data);
}

void BaseApplication<>::Notify(const std::string& p_event, kt::Object* p_target) { Notify(p_event, p_target, {}); }

void BaseApplication<>::Notify(float p_delay, const std::string& p_event, kt::Object* p_target, kt::ValueArray p_data) {
  StartRoutine(DelayedNotify(p_delay, p_event, kt::Ref<kt::Object>(p_target), std::move(p_data)));
}

// The event name is taken by value because the caller's string may be gone once the routine
// suspends. The target is held as a Ref, so one destroyed during the wait arrives as null.
kt::Routine BaseApplication<>::DelayedNotify(float p_delay, std::string p_event, kt::Ref<kt::Object> p_target,
                                             kt::ValueArray p_data) {
  co_await kt::WaitSeconds{p_delay};
  Notify(p_event, p_target.get(), std::move(p_data));
}

void BaseApplication<>::Deliver(kt::Transform* node, const std::string& p_event, kt::Object* p_target,
                                const kt::ValueArray& p_data) {
  // Snapshot of the node's components: a handler may add or remove some. Removed
  // ones are skipped by the liveness test; memory stays valid until the frame ends.
  for (Controller<>* c : node->gameObject()->GetComponents<Controller<>>())
    if (kt::IsAlive(c)) c->OnNotification(p_event, p_target, p_data);
  for (int i = 0; i < node->childCount(); ++i) Deliver(node->GetChild(i), p_event, p_target, p_data);
}

void BaseApplication<>::Awake() {
  // The callback captures this, so the subscription must not outlive the component; the token lets
  // OnDestroy remove it.
  scene_loaded_token_ = kt::SceneManager::SceneLoaded().Add([this](kt::Scene, kt::LoadSceneMode) { OnSceneLoaded(); });
}

void BaseApplication<>::OnDestroy() {
  // Zero means not subscribed, as when Awake never ran. Resetting it afterwards makes a repeated
  // call harmless.
  if (scene_loaded_token_) kt::SceneManager::SceneLoaded().Remove(scene_loaded_token_);
  scene_loaded_token_ = 0;
}

void BaseApplication<>::OnSceneLoaded() {
  kt::Scene active = kt::SceneManager::GetActiveScene();
  // The qualified name picks the element form, which passes this object as the target and goes
  // through app(). For a nested application, app() may yield an outer one.
  Element<>::Notify(NOTIFY_SCENE_LOADED, {active.name(), active.buildIndex()});
}

namespace {
using PlainApplication = BaseApplication<>;
}  // namespace
KT_COMPONENT_FIELDS(PlainApplication) { t.Name("Frameworks.MVC.BaseApplication").Field("verbose", &PlainApplication::verbose); }

}  // namespace Frameworks::MVC
