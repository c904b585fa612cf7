// BaseApplication: the root element of an MVC subtree. It delivers every
// notification sent to it to every controller in its subtree, keeps its model,
// view and controller at hand, and announces scene loads.
//
// Delivery contract (Notify(p_event, p_target, p_data)):
//  - synchronous: every handler has run when Notify returns;
//  - the scene tree under the application's node is walked depth first,
//    pre-order: a node before its children, children in index order, the child
//    count read again after each child (children added or removed by a handler
//    count from that point on); inactive nodes are walked too;
//  - at each node every live Controller gets OnNotification in component order,
//    enabled or not; controllers of nested applications are included, those
//    outside the subtree get nothing; each controller gets it exactly once;
//  - re-entrant: a handler may notify again; the inner delivery completes first;
//  - an exception from a handler ends the delivery and reaches the sender.
// Delayed notifications wait on the scaled clock in a routine of the
// application, so they are dropped when it is destroyed or deactivated.
// Every scene load (single or additive) sends "scene.load" with the name and the
// build index of the active scene at that moment.
//
// Relies on the engine's scene manager (SceneLoaded, the active scene) and
// routines (WaitSeconds).
#pragma once

#include <string>

#include "mvc/controller.h"
#include "mvc/element.h"
#include "mvc/model.h"
#include "mvc/view.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

template <>
class BaseApplication<void, void, void> : public Element<> {
 public:
  static constexpr const char* NOTIFY_SCENE_LOADED = "scene.load";

  // Level of the delivery and element log lines (see Element::Log); scene data.
  int verbose = 0;

  // The cached one while it lives, else the first active one on this node or its
  // descendants (then cached); may be null.
  Model<>* model();
  View<>* view();
  Controller<>* controller();

  // Build index and name of the active scene.
  int levelId() const;
  std::string levelName() const;

  using Element<>::Notify;
  // Delivers (p_event, p_target, p_data) now (see the file comment). Note that
  // Notify(event, {}) on an application is this form with a null target.
  void Notify(const std::string& p_event, kt::Object* p_target, kt::ValueArray p_data);
  void Notify(const std::string& p_event, kt::Object* p_target);
  // Delivers after p_delay seconds of scaled time, unless the application is
  // destroyed or deactivated first.
  void Notify(float p_delay, const std::string& p_event, kt::Object* p_target, kt::ValueArray p_data);

 protected:
  // The creation hook: subscribes to scene loads. Subclasses that replace it call
  // this one first.
  void Awake() override;
  void OnDestroy() override;

  kt::Ref<Model<>> _model;
  kt::Ref<View<>> _view;
  kt::Ref<Controller<>> _controller;

 private:
  void Deliver(kt::Transform* node, const std::string& p_event, kt::Object* p_target, const kt::ValueArray& p_data);
  void OnSceneLoaded();
  kt::Routine DelayedNotify(float p_delay, std::string p_event, kt::Ref<kt::Object> p_target, kt::ValueArray p_data);

  std::uint64_t scene_loaded_token_ = 0;
};

// The typed form: model, view, controller and app converted to M, V, C and T
// (null stays null; another type throws kt::InvalidCastError).
template <typename M, typename V, typename C>
class BaseApplication : public BaseApplication<> {
 public:
  M* model() { return detail::ConvertOrThrow<M>(BaseApplication<>::model()); }
  V* view() { return detail::ConvertOrThrow<V>(BaseApplication<>::view()); }
  C* controller() { return detail::ConvertOrThrow<C>(BaseApplication<>::controller()); }
};

// Adds the scene-data field "verbose" to the registration of an application type
// (see NotificationFields for why not ComponentFields::Inherit).
template <typename T>
kt::ComponentFields<T>& ApplicationFields(kt::ComponentFields<T>& t) {
  return t.Field("verbose", &BaseApplication<>::verbose);
}

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
