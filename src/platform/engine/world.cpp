#include "platform/engine/world.h"

#include <algorithm>
#include <unordered_set>

#include "platform/engine/engine.h"
#include "platform/engine/frame_hooks.h"
#include "platform/engine/input.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"

namespace kt {

namespace detail {
// Collects the handles reported through CloneTrack() while a tree is copied, so that Clone() can
// then redirect those that point into the source.
struct CloneContext {
  std::unordered_set<RefBase*> refs;
  CloneContext* outer = nullptr;  // a copy constructor that instantiates nests copies
};
// Null while no copy is running. CloneTrack() dereferences it unchecked and so may be called only
// during a copy, whereas CloneUntrack() accepts null.
thread_local CloneContext* g_clone_context = nullptr;
void CloneTrack(RefBase* ref) { g_clone_context->refs.insert(ref); }
void CloneUntrack(RefBase* ref) {
  // Outer contexts are searched too, because the handle may have been recorded before an inner
  // copy began. An entry left behind would dangle when Clone() walks the set.
  for (CloneContext* c = g_clone_context; c; c = c->outer) c->refs.erase(ref);
}
}  // namespace detail

namespace {
// World::Reset() leaves this counter alone, so ids do not repeat after a reset. It is a plain
// integer, which ties object creation to one thread.
std::int64_t g_next_object_id = 1;
}  // namespace

Object::Object() : id_(g_next_object_id++), life_(std::make_shared<Liveness>()) {}
// Delegating to the default constructor gives a copy its own id and its own Liveness. Sharing the
// source's Liveness would tie the two lifetimes together.
Object::Object(const Object&) : Object() {}

World& World::Get() {
  static World* w = new World();  // never destroyed: components may outlive statics at exit
  return *w;
}

// Hidden scenes stay out of load_order. One holds objects kept across loads, the other parked
// templates and copies still being built.
World::World() {
  keep_scene = NewScene("DontDestroyOnLoad", -1, true);
  template_scene_ = NewScene("Templates", -1, true);
  active_scene = NewScene("Untitled", -1, false);
}

template <typename F>
void World::Safely(F&& f) {
  CallLogged(std::forward<F>(f));
}
// scene.cpp calls it with its handler list; optimised builds inline every other
// use here and would leave that one without a definition.
template void World::Safely<std::function<void()>&>(std::function<void()>&);

// at() throws std::out_of_range for an unknown handle instead of creating a record.
SceneRecord& World::Record(int handle) { return scenes.at(handle); }

int World::NewScene(const std::string& name, int build_index, bool hidden) {
  int h = next_scene_handle++;
  SceneRecord r;
  r.handle = h;
  r.name = name;
  r.build_index = build_index;
  r.loaded = true;
  r.hidden = hidden;
  scenes.emplace(h, std::move(r));
  if (!hidden) load_order.push_back(h);
  return h;
}

// ---------------------------------------------------------------- objects

GameObject* World::NewObject(const std::string& name, bool rect, Transform* parent, bool parked) {
  // The node goes in first and has to stay at components_[0]: Release() and CloneTree() start at
  // index 1, and MakeRect() replaces the front. The object is then listed in one place only: the
  // template roots, a living parent's children, or the roots of a scene.
  auto go = std::unique_ptr<GameObject>(new GameObject());
  GameObject* raw = go.get();
  raw->name_ = name;
  std::unique_ptr<Transform> t = rect ? std::make_unique<RectTransform>() : std::make_unique<Transform>();
  t->game_object_ = raw;
  t->type_ = rect ? &TypeOf<RectTransform>() : &TypeOf<Transform>();
  // Marking the node awoken here keeps Activate() from calling Awake() on it.
  t->awoken_ = true;
  raw->components_.push_back(std::move(t));
  objects_.push_back(std::move(go));
  if (parked) {
    raw->scene_ = template_scene_;
    Record(template_scene_).roots.push_back(raw);
  } else if (parent && parent->gameObject()->Alive()) {
    raw->scene_ = parent->gameObject()->scene_;
    raw->transform()->parent_ = parent;
    parent->children_.push_back(raw->transform());
  } else {
    // A creation_scene of 0 means that no scene is being built, so the object goes to the active
    // one.
    raw->scene_ = creation_scene ? creation_scene : active_scene;
    Record(raw->scene_).roots.push_back(raw);
  }
  return raw;
}

// The component is stored before any callback, so Awake() can already find it on its object. On a
// parked or inactive object nothing is called yet; Activate() catches up later.
void World::Attach(GameObject* go, std::unique_ptr<Component> c, const ComponentType* type) {
  Component* raw = c.get();
  raw->game_object_ = go;
  raw->type_ = type;
  go->components_.push_back(std::move(c));
  if (IsParked(go) || !go->Alive() || !go->activeInHierarchy()) return;
  raw->awoken_ = true;
  Safely([&] { raw->Awake(); });
  // Awake() may have destroyed the component or switched the object off. Reading raw is still
  // valid, since destroying only marks it.
  if (!raw->Alive() || raw->destroying_ || !go->activeInHierarchy()) return;
  // If Awake() switched the object off and on again, Activate() has already enabled this
  // component, and the live_ test prevents a second OnEnable().
  if (raw->enabled_ && !raw->live_) {
    raw->live_ = true;
    if (!raw->started_) pending_start_.push_back(raw);
    Safely([&] { raw->OnEnable(); });
  }
}

// An existing RectTransform is returned unchanged. Otherwise a new node takes over the pose and
// links of the old one, which is deleted at once rather than in Release(), so a Transform pointer
// taken before the call must not be used afterwards.
RectTransform* World::MakeRect(GameObject* go) {
  if (auto* r = go->transform()->AsRect()) return r;
  Transform* old = go->transform();
  auto rect = std::make_unique<RectTransform>();
  rect->game_object_ = go;
  rect->type_ = &TypeOf<RectTransform>();
  rect->awoken_ = true;
  rect->local_position_ = old->local_position_;
  rect->local_rotation_ = old->local_rotation_;
  rect->local_scale_ = old->local_scale_;
  rect->parent_ = old->parent_;
  rect->children_ = old->children_;
  RectTransform* raw = rect.get();
  // Replacing the pointer in place keeps the sibling order. The cast is needed because
  // std::replace takes the old and new value as one type.
  if (old->parent_) std::replace(old->parent_->children_.begin(), old->parent_->children_.end(), old, static_cast<Transform*>(raw));
  for (Transform* c : raw->children_) c->parent_ = raw;
  raw->SetLocalPosition(old->local_position_);
  old->MarkDead();
  // The old node is released with the object; keep it out of the component list.
  go->components_.front().release();
  delete old;
  // The slot was emptied by release() above, so reset() deletes nothing. Until the next line both
  // rect and the slot own the node; neither call throws, so it is not freed twice.
  go->components_.front().reset(raw);
  rect.release();
  return raw;
}

// Brings a subtree to life, parents before children and components in list order. Callers make
// sure that the ancestors are active, as only the object's own switch is tested here.
void World::Activate(GameObject* go) {
  if (!go->Alive() || !go->active_self_ || IsParked(go)) return;
  // The index and the repeated size() call are deliberate: a callback may add components and
  // reallocate the list, which would invalidate iterators.
  for (size_t i = 0; i < go->components_.size(); ++i) {
    Component* c = go->components_[i].get();
    if (c->destroying_) continue;
    if (!c->awoken_) {
      c->awoken_ = true;
      Safely([&] { c->Awake(); });
      // If the callback switched the object off, Deactivate() has already run, and going on would
      // enable components of an inactive object.
      if (!go->Alive() || !go->activeInHierarchy()) return;
    }
    if (c->enabled_ && !c->live_ && !c->destroying_) {
      c->live_ = true;
      if (!c->started_) pending_start_.push_back(c);
      Safely([&] { c->OnEnable(); });
      if (!go->Alive() || !go->activeInHierarchy()) return;
    }
  }
  // A copy is walked because callbacks may add, move or destroy children. The parent test below
  // skips a child that has been moved away or unlinked by DestroyObject().
  auto children = go->transform()->children_;
  for (Transform* child : children) {
    if (child->parent_ != go->transform()) continue;
    Activate(child->gameObject());
    if (!go->Alive() || !go->activeInHierarchy()) return;
  }
}

// Stops the routines of disabled components as well, but sends OnDisable() only to live ones.
// Entries in invokes stay, so a delayed call still fires on an inactive object.
void World::Deactivate(GameObject* go) {
  if (!go->Alive()) return;
  for (size_t i = 0; i < go->components_.size(); ++i) {
    Component* c = go->components_[i].get();
    scheduler.StopAll(c);
    if (c->live_) {
      c->live_ = false;
      Safely([&] { c->OnDisable(); });
    }
  }
  auto children = go->transform()->children_;
  // Children whose own switch is off are passed over, because they were disabled when that switch
  // changed.
  for (Transform* child : children)
    if (child->parent_ == go->transform() && child->gameObject()->active_self_) Deactivate(child->gameObject());
}

void World::SetActive(GameObject* go, bool active) {
  if (!go->Alive() || go->active_self_ == active) return;
  Transform* p = go->transform()->parent_;
  bool parent_active = !p || p->gameObject()->activeInHierarchy();
  go->active_self_ = active;
  // In a parked tree or under an inactive parent only the switch is stored; Activate() reads it
  // once the ancestors go live.
  if (IsParked(go) || !parent_active) return;
  if (active) {
    Activate(go);
  } else {
    Deactivate(go);
  }
}

void World::SetEnabled(Component* c, bool enabled) {
  if (c->enabled_ == enabled || !c->Alive()) return;
  c->enabled_ = enabled;
  GameObject* go = c->game_object_;
  if (c->destroying_ || IsParked(go) || !go->activeInHierarchy()) return;
  if (enabled && !c->live_) {
    // This happens, for instance, when an earlier component's callback enables this one before
    // Activate() has reached it. Awake() still has to precede OnEnable().
    if (!c->awoken_) {
      c->awoken_ = true;
      Safely([&] { c->Awake(); });
      if (!c->Alive() || !go->activeInHierarchy() || !c->enabled_) return;
    }
    c->live_ = true;
    if (!c->started_) pending_start_.push_back(c);
    Safely([&] { c->OnEnable(); });
  } else if (!enabled && c->live_) {
    c->live_ = false;
    Safely([&] { c->OnDisable(); });
  }
}

// An unknown scene or an unlisted object changes nothing, so callers need not check first.
void World::RemoveRoot(GameObject* go) {
  auto it = scenes.find(go->scene_);
  if (it == scenes.end()) return;
  auto& roots = it->second.roots;
  roots.erase(std::remove(roots.begin(), roots.end(), go), roots.end());
}

// The scene handle is stored in each object, so a move rewrites the whole subtree. The roots lists
// are left to the caller.
void World::SetSceneOfTree(GameObject* go, int scene) {
  go->scene_ = scene;
  for (Transform* c : go->transform()->children_) SetSceneOfTree(c->gameObject(), scene);
}

// The links, scene and pose are all settled before any callback runs, so
// OnTransformParentChanged(), OnEnable() and OnDisable() see the finished tree.
void World::SetParent(Transform* child, Transform* parent, bool keep_world) {
  GameObject* go = child->gameObject();
  if (!go->Alive() || child->parent_ == parent) return;
  if (parent && parent->IsChildOf(child)) {
    Log::Error("SetParent: a node cannot become a child of itself or of its own descendant");
    return;
  }
  if (parent && !parent->gameObject()->Alive()) parent = nullptr;
  // World values depend on the parent chain and have to be read before the links change.
  Vector3 wp = child->position();
  Quaternion wr = child->rotation();
  Vector3 ws = child->lossyScale();
  bool was_active = go->activeInHierarchy() && !IsParked(go);

  if (child->parent_) {
    auto& sib = child->parent_->children_;
    sib.erase(std::remove(sib.begin(), sib.end(), child), sib.end());
  } else {
    RemoveRoot(go);
  }
  child->parent_ = parent;
  if (parent) {
    parent->children_.push_back(child);
    SetSceneOfTree(go, parent->gameObject()->scene_);
  } else {
    // This target is a fallback. The next line overrides it with the object's present scene if
    // that one is still loaded and is not the template scene.
    int target = IsParked(go) ? template_scene_ : (creation_scene ? creation_scene : active_scene);
    if (go->scene_ != template_scene_ && scenes.count(go->scene_) && scenes.at(go->scene_).loaded) target = go->scene_;
    SetSceneOfTree(go, target);
    Record(target).roots.push_back(go);
  }
  if (keep_world) {
    child->SetPosition(wp);
    child->SetRotation(wr);
    Vector3 ps = parent ? parent->lossyScale() : Vector3{1, 1, 1};
    // World scale is restored per axis: 6 under a parent scale of 2 gives a local 3. A parent
    // scale of 0 cannot be undone, so the world value is then used as the local one.
    auto div = [](float a, float b) { return b == 0 ? a : a / b; };
    child->local_scale_ = {div(ws.x, ps.x), div(ws.y, ps.y), div(ws.z, ps.z)};
  }
  bool now_active = go->activeInHierarchy() && !IsParked(go);
  for (auto& c : go->components_)
    if (!c->destroying_) Safely([&] { c->OnTransformParentChanged(); });
  // Only a change in effective activity counts: a move between two active parents sends neither
  // OnDisable() nor OnEnable().
  if (was_active && !now_active) {
    Deactivate(go);
  } else if (!was_active && now_active) {
    Activate(go);
  }
}

// Goes further than Deactivate(), which stops routines but leaves delayed calls in place.
void World::CancelOwned(const Component* c) {
  scheduler.StopAll(c);
  invokes.erase(std::remove_if(invokes.begin(), invokes.end(), [c](const InvokeEntry& e) { return e.owner == c; }),
                invokes.end());
}

// First pass of DestroyObject(): the tree gets its OnDisable() calls before its first OnDestroy(),
// while its members are still alive. Unlike Deactivate(), it visits children whatever their switch
// says.
void World::DisableTree(GameObject* go) {
  for (size_t i = 0; i < go->components_.size(); ++i) {
    Component* c = go->components_[i].get();
    scheduler.StopAll(c);
    if (c->live_) {
      c->live_ = false;
      Safely([&] { c->OnDisable(); });
    }
  }
  auto children = go->transform()->children_;
  for (Transform* child : children) DisableTree(child->gameObject());
}

void World::DestroyTree(GameObject* go) {
  for (size_t i = 0; i < go->components_.size(); ++i) {
    Component* c = go->components_[i].get();
    // The root node arrives with destroying_ already set but still alive, so both flags are
    // needed. This skips only components that are finished and waiting for Release().
    if (c->destroying_ && !c->Alive()) continue;
    c->destroying_ = true;
    CancelOwned(c);
    // OnDestroy() is the counterpart of Awake(), so a component that never awoke does not get it.
    if (c->awoken_ && !IsParked(go)) Safely([&] { c->OnDestroy(); });
    CancelOwned(c);  // OnDestroy may have scheduled work
    c->MarkDead();
  }
  auto children = go->transform()->children_;
  for (Transform* child : children) DestroyTree(child->gameObject());
  go->MarkDead();
}

void World::DestroyObject(GameObject* go) {
  if (!go || !go->Alive()) return;
  // Mark first so that re-entrant calls from OnDisable/OnDestroy are ignored.
  if (go->transform()->destroying_) return;
  go->transform()->destroying_ = true;
  Transform* t = go->transform();
  // Unlinking comes before the callbacks, so the dying tree can no longer be reached from its
  // parent or its scene's roots.
  if (t->parent_) {
    auto& sib = t->parent_->children_;
    sib.erase(std::remove(sib.begin(), sib.end(), t), sib.end());
    t->parent_ = nullptr;
  } else {
    RemoveRoot(go);
  }
  if (!IsParked(go)) DisableTree(go);
  DestroyTree(go);
  // The memory has to outlast this call, since a loop further up the stack may be running a
  // callback of one of these components.
  release_needed_ = true;
}

void World::DestroyComponent(Component* c) {
  if (!c || !c->Alive() || c->destroying_) return;
  if (c == c->game_object_->transform()) {
    Log::Error("Destroy: the node of a scene object cannot be removed; destroy the scene object instead");
    return;
  }
  c->destroying_ = true;
  CancelOwned(c);
  if (c->live_) {
    c->live_ = false;
    Safely([&] { c->OnDisable(); });
  }
  if (c->awoken_ && !IsParked(c->game_object_)) Safely([&] { c->OnDestroy(); });
  CancelOwned(c);
  c->MarkDead();
  release_needed_ = true;
}

// Builds the copy in the template scene, where no callbacks run, and enters each original with its
// counterpart in map. Clone() needs these pairs to redirect handles.
GameObject* World::CloneTree(const GameObject* src, std::map<const Object*, Object*>& map, bool root) {
  bool rect = src->transform()->AsRect() != nullptr;
  GameObject* copy = NewObject(root ? src->name_ + "(Clone)" : src->name_, rect, nullptr, true);
  if (!root) RemoveRoot(copy);  // children hang below their copied parent
  copy->active_self_ = src->active_self_;
  map[src] = copy;
  // Node values.
  Transform* st = src->transform();
  Transform* ct = copy->transform();
  if (rect) {
    auto* d = static_cast<RectTransform*>(ct);
    auto* r = static_cast<const RectTransform*>(st);
    d->anchorMin = r->anchorMin;
    d->anchorMax = r->anchorMax;
    d->pivot = r->pivot;
    d->anchoredPosition = r->anchoredPosition;
    d->sizeDelta = r->sizeDelta;
  }
  ct->local_position_ = st->local_position_;
  ct->local_rotation_ = st->local_rotation_;
  ct->local_scale_ = st->local_scale_;
  map[st] = ct;
  // Index 0 is the node, which NewObject() made and the lines above filled in.
  for (size_t i = 1; i < src->components_.size(); ++i) {
    const Component* c = src->components_[i].get();
    if (c->destroying_) continue;
    if (!c->type_ || !c->type_->clone)
      throw InvalidOperationError("Instantiate: component " + (c->type_ ? c->type_->name : std::string("?")) +
                                  " cannot be copied (it needs a copy constructor)");
    auto cc = c->type_->clone(*c);
    cc->game_object_ = copy;
    cc->type_ = c->type_;
    map[c] = cc.get();
    copy->components_.push_back(std::move(cc));
  }
  for (Transform* child : st->children_) {
    if (!child->gameObject()->Alive()) continue;
    GameObject* cchild = CloneTree(child->gameObject(), map, false);
    // Linked by hand because SetParent() would send OnTransformParentChanged() to components of an
    // unfinished copy.
    cchild->transform()->parent_ = ct;
    ct->children_.push_back(cchild->transform());
    cchild->scene_ = copy->scene_;
  }
  return copy;
}

// Works in three steps: build a parked copy, redirect its handles, then let Adopt() send the
// callbacks. In this order Awake() finds the recorded handles already pointing at the copy rather
// than the source.
GameObject* World::Clone(const GameObject* src, Transform* parent, bool keep_world) {
  if (!src || !src->Alive()) throw NullReferenceError("Instantiate: the object to copy is null or destroyed");
  std::map<const Object*, Object*> map;
  detail::CloneContext ctx;
  GameObject* copy = nullptr;
  {
    ctx.outer = detail::g_clone_context;
    detail::g_clone_context = &ctx;
    // The destructor restores the outer context even when CloneTree() throws; otherwise
    // g_clone_context would keep pointing at a dead stack object. The block ends before Adopt(),
    // so handles made by Awake() are not recorded here.
    struct Restore {
      detail::CloneContext* outer;
      ~Restore() { detail::g_clone_context = outer; }
    } restore{ctx.outer};
    copy = CloneTree(src, map, true);
  }
  for (detail::RefBase* r : ctx.refs) {
    // A handle to a component inside the source tree moves to that component's copy. A target
    // outside the tree is not in map, so its handle stays as it is.
    auto it = map.find(r->raw_object());
    if (it != map.end()) detail::RetargetRef(*r, it->second);
  }
  Vector3 wp = src->transform()->position();
  Quaternion wr = src->transform()->rotation();
  // A copy of a template goes live; a copy placed under a parked parent stays parked.
  if (parent && IsParked(parent->gameObject())) {
    RemoveRoot(copy);
    copy->transform()->parent_ = parent;
    parent->children_.push_back(copy->transform());
    return copy;
  }
  Adopt(copy, parent);
  // The pose depends on the new parent, so it is set after Adopt(), and Awake() and OnEnable()
  // still see the copied local values. Without keep_world those values simply stay.
  if (keep_world) {
    copy->transform()->SetPosition(wp);
    copy->transform()->SetRotation(wr);
  }
  return copy;
}

void World::Adopt(GameObject* root, Transform* parent) {
  RemoveRoot(root);
  if (parent && parent->gameObject()->Alive()) {
    root->transform()->parent_ = parent;
    parent->children_.push_back(root->transform());
    SetSceneOfTree(root, parent->gameObject()->scene_);
  } else {
    int target = creation_scene ? creation_scene : active_scene;
    SetSceneOfTree(root, target);
    Record(target).roots.push_back(root);
  }
  // The scene must have been changed by now, because Activate() returns at once for a parked
  // object.
  if (root->activeInHierarchy()) Activate(root);
}

void World::KeepAcrossLoads(GameObject* go) {
  if (!go || !go->Alive() || IsParked(go)) return;
  // The whole tree moves, so a call on a child also keeps its ancestors and siblings.
  GameObject* root = go->transform()->root()->gameObject();
  if (root->scene_ == keep_scene) return;
  RemoveRoot(root);
  SetSceneOfTree(root, keep_scene);
  Record(keep_scene).roots.push_back(root);
}

// Returns a snapshot in creation order. Its pointers should not be kept beyond the next Release().
std::vector<GameObject*> World::LiveObjects(bool include_inactive) const {
  std::vector<GameObject*> out;
  for (auto& o : objects_) {
    GameObject* go = o.get();
    if (!go->Alive() || go->scene_ == template_scene_) continue;
    if (!include_inactive && !go->activeInHierarchy()) continue;
    out.push_back(go);
  }
  return out;
}

// ---------------------------------------------------------------- frame loop

template <typename F>
void World::ForEachLive(F&& f, bool require_started) {
  // Indexes survive the growth of either list when a callback creates objects or components. With
  // require_started set, such newcomers are passed over until RunStarts() has reached them.
  for (size_t i = 0; i < objects_.size(); ++i) {
    GameObject* go = objects_[i].get();
    if (!go->Alive()) continue;
    for (size_t k = 0; k < go->components_.size(); ++k) {
      Component* c = go->components_[k].get();
      if (!c->live_ || c->destroying_ || (require_started && !c->started_)) continue;
      Safely([&] { f(c); });
      if (!go->Alive()) break;
    }
  }
}

void World::RunStarts() {
  // Start() may create further components, which fill the queue again, so the loop runs until
  // nothing is left. Moving the batch out keeps the vector from changing while it is walked.
  while (!pending_start_.empty()) {
    auto batch = std::move(pending_start_);
    pending_start_.clear();
    for (Component* c : batch) {
      // Pointers stay valid until the release phase; liveness tells the rest.
      if (!c->Alive() || c->destroying_ || c->started_ || !c->live_) continue;
      // Set before the call, so a component queued twice starts once. One dropped above for being
      // disabled is queued again when it is next enabled.
      c->started_ = true;
      Safely([&] { c->Start(); });
    }
  }
}

void World::RunInvokes() {
  // Due ids are gathered first and looked up one by one, because a callback may add or cancel
  // entries and so move or remove the others.
  std::vector<std::uint64_t> due;
  // An entry made in this frame waits for a later one, even with delay 0. The 1e-9 absorbs
  // rounding: ten steps of 0.1 add up to 0.9999999999999999, which still counts as 1.0.
  for (auto& e : invokes)
    if (e.registered_frame < frame_count && e.next <= time + 1e-9) due.push_back(e.id);
  for (auto id : due) {
    auto it = std::find_if(invokes.begin(), invokes.end(), [id](const InvokeEntry& e) { return e.id == id; });
    if (it == invokes.end() || !it->owner_life->alive) continue;
    // The function is copied because the entry that owns it may be erased, either just below or by
    // a cancel from inside the call.
    auto fn = it->fn;
    if (it->rate > 0) {
      // Advancing from the planned time avoids drift. An entry runs at most once a frame: with
      // rate 0.1, a first call due at 0.1 and time at 0.35, it fires now and again in the
      // following frames until it has caught up.
      it->next += it->rate;
    } else {
      invokes.erase(it);
    }
    Safely(fn);
  }
  invokes.erase(std::remove_if(invokes.begin(), invokes.end(), [](const InvokeEntry& e) { return !e.owner_life->alive; }),
                invokes.end());
}

void World::Release() {
  if (!release_needed_) return;
  release_needed_ = false;
  // Before anything is freed: a component can wait for its start on an object
  // that goes now.
  pending_start_.erase(std::remove_if(pending_start_.begin(), pending_start_.end(),
                                      [](Component* c) { return !c->Alive() || (c->gameObject() && !c->gameObject()->Alive()); }),
                       pending_start_.end());
  for (auto& o : objects_) {
    auto& comps = o->components_;
    if (!o->Alive()) continue;
    comps.erase(std::remove_if(comps.begin() + 1, comps.end(), [](const std::unique_ptr<Component>& c) {
                  return c->destroying_ && !c->Alive();
                }),
                comps.end());
  }
  objects_.erase(std::remove_if(objects_.begin(), objects_.end(), [](const std::unique_ptr<GameObject>& o) { return !o->Alive(); }),
                 objects_.end());
}

// The order of phases is part of the contract: Start() precedes the first Update(), scene requests
// are handled between component passes, and Release() comes last because the earlier phases hold
// raw pointers.
void World::Frame(double dt) {
  if (in_frame) throw InvalidOperationError("Engine::Step called from inside a frame");
  in_frame = true;
  // Clears the flags even when a phase throws; otherwise the check above would refuse every later
  // frame.
  struct Done {
    World* w;
    ~Done() {
      w->in_frame = false;
      w->in_fixed = false;
      w->phase = Phase::Idle;
    }
  } done{this};
  ++frame_count;
  unscaled_delta = dt;
  unscaled_time += dt;
  // With time_scale at 0 the clock stands still and no new fixed steps fall due, while Update()
  // goes on with a delta of 0.
  delta = dt * time_scale;
  time += delta;
  detail::InputBeginFrame();

  phase = Phase::Polls;
  FrameHooks::RunPolls();

  phase = Phase::Fixed;
  // FixedUpdate() goes only to started components, so waiting ones are started before the fixed
  // steps.
  RunStarts();
  // With a fixed_delta of 0.02 and frames of 0.05, the first frame runs two steps, up to 0.04, and
  // the second runs three, up to 0.10. A fixed_delta of 0 or less turns the steps off instead of
  // looping forever.
  while (fixed_delta > 0 && fixed_time + fixed_delta <= time + 1e-9) {
    fixed_time += fixed_delta;
    ++fixed_count;
    in_fixed = true;
    ForEachLive([](Component* c) { c->FixedUpdate(); }, true);
    scheduler.RunFixed();
    in_fixed = false;
  }

  phase = Phase::Start;
  // Catches components enabled during the fixed steps, ahead of their first Update().
  RunStarts();
  phase = Phase::Update;
  ForEachLive([](Component* c) { c->Update(); }, true);
  phase = Phase::Routines;
  scheduler.RunFrame();
  phase = Phase::Invokes;
  RunInvokes();
  phase = Phase::Late;
  ForEachLive([](Component* c) { c->LateUpdate(); }, true);
  phase = Phase::Scenes;
  ProcessSceneRequests();
  phase = Phase::GUI;
  ForEachLive([](Component* c) { c->OnGUI(); }, true);
  phase = Phase::EndOfFrame;
  scheduler.RunEndOfFrame();
  phase = Phase::Release;
  Release();
}

// Objects are destroyed with their callbacks while the scenes and scheduler still exist. The
// queues are emptied afterwards, which also drops work scheduled by those callbacks.
void World::Reset() {
  scene_requests.clear();
  deferred_loads.clear();
  loading_depth = 0;
  // Destroy with lifecycle, kept objects and templates included.
  for (auto& [h, rec] : scenes) {
    // Copied because DestroyObject() removes each root from the list being walked.
    auto roots = rec.roots;
    for (GameObject* go : roots) DestroyObject(go);
  }
  scheduler.Clear();
  invokes.clear();
  // Holds raw pointers, so it is emptied before the components are freed.
  pending_start_.clear();
  release_needed_ = true;
  Release();
  objects_.clear();
  scenes.clear();
  load_order.clear();
  // Handles restart at 1 because 0 stands for "none" in creation_scene. The three scenes below get
  // 1, 2 and 3.
  next_scene_handle = 1;
  keep_scene = NewScene("DontDestroyOnLoad", -1, true);
  template_scene_ = NewScene("Templates", -1, true);
  active_scene = NewScene("Untitled", -1, false);
  creation_scene = 0;
  frame_count = fixed_count = 0;
  time = unscaled_time = fixed_time = level_load_time = 0;
  delta = unscaled_delta = 0;
  fixed_delta = 0.02;
  time_scale = 1.0f;
  in_fixed = false;
  phase = Phase::Idle;
  scene_loaded.Clear();
  scene_unloaded.Clear();
  active_scene_changed.Clear();
  detail::InputReset();
}

// ---------------------------------------------------------------- public API

GameObject* GameObject::Create(const std::string& name, Transform* parent) {
  return World::Get().NewObject(name, false, parent);
}
GameObject* GameObject::CreateUI(const std::string& name, Transform* parent) {
  return World::Get().NewObject(name, true, parent);
}

// Nothing is cached, so the answer follows a change of parent or switch at once, at the cost of
// one step per ancestor.
bool GameObject::activeInHierarchy() const {
  for (const Transform* t = transform(); t; t = t->parent()) {
    if (!t->gameObject()->active_self_) return false;
  }
  return true;
}

void GameObject::SetActive(bool active) { World::Get().SetActive(this, active); }
bool GameObject::IsTemplate() const { return World::Get().IsParked(this); }
Scene GameObject::scene() const { return Scene(scene_); }

Component* GameObject::AddComponent(const ComponentType& type) {
  // An object has a single node, so asking for a RectTransform converts it instead of adding
  // another component.
  if (&type == &TypeOf<RectTransform>()) return MakeRect();
  if (!type.create) throw InvalidOperationError("component type " + type.name + " cannot be created by name");
  auto c = type.create();
  // Taken before ownership moves away. It can be returned even if Awake() destroyed the component,
  // whose memory lasts until Release().
  Component* raw = c.get();
  Attach(std::move(c), &type);
  return raw;
}

void GameObject::Attach(std::unique_ptr<Component> c, const ComponentType* type) {
  if (!Alive()) throw InvalidOperationError("AddComponent on a destroyed scene object");
  World::Get().Attach(this, std::move(c), type);
}

RectTransform* GameObject::MakeRect() { return World::Get().MakeRect(this); }

std::vector<Component*> GameObject::components() const {
  std::vector<Component*> out;
  out.reserve(components_.size());
  // Components being destroyed stay in the list until Release() and are left out here.
  for (auto& c : components_)
    if (!c->destroying_) out.push_back(c.get());
  return out;
}

Transform* Component::transform() const { return game_object_->transform(); }
const std::string& Component::name() const { return game_object_->name(); }
void Component::SetEnabled(bool enabled) { World::Get().SetEnabled(this, enabled); }

RoutineHandle Component::StartRoutine(Routine routine) {
  // Deactivate() stops routines only at the moment of the switch, so one started on an inactive
  // object would escape it. A disabled component on an active object may still start one.
  if (!Alive() || destroying_ || !game_object_->activeInHierarchy() || World::Get().IsParked(game_object_)) {
    Log::Error("Routine couldn't be started because the scene object '" + game_object_->name() + "' is inactive!");
    return {};
  }
  return World::Get().scheduler.Start(this, std::move(routine), nullptr);
}

void Component::StopRoutine(const RoutineHandle& handle) {
  if (handle.id()) World::Get().scheduler.Stop(handle.id());
}
void Component::StopAllRoutines() { World::Get().scheduler.StopAll(this); }

void Component::Invoke(const std::string& name, double delay, std::function<void()> fn) {
  auto& w = World::Get();
  // A rate of 0 marks a single call, and a negative delay counts as 0. The entry shares the
  // owner's Liveness, so RunInvokes() can test it without touching the owner.
  w.invokes.push_back({w.next_invoke_id++, this, life(), name, w.time + std::max(0.0, delay), 0, w.frame_count, std::move(fn)});
}

void Component::InvokeRepeating(const std::string& name, double delay, double rate, std::function<void()> fn) {
  // Written as a negation so that NaN is refused too. RunInvokes() would take a rate of 0 for a
  // single call.
  if (!(rate > 0)) throw ArgumentError("InvokeRepeating: the repeat rate must be positive");
  auto& w = World::Get();
  w.invokes.push_back({w.next_invoke_id++, this, life(), name, w.time + std::max(0.0, delay), rate, w.frame_count, std::move(fn)});
}

void Component::CancelInvoke(const std::string& name) {
  auto& l = World::Get().invokes;
  // Removes every entry of that name, single or repeating. A delayed call may cancel itself this
  // way, since RunInvokes() runs a copy of its function.
  l.erase(std::remove_if(l.begin(), l.end(), [&](const InvokeEntry& e) { return e.owner == this && e.name == name; }),
          l.end());
}

void Component::CancelInvoke() {
  auto& l = World::Get().invokes;
  l.erase(std::remove_if(l.begin(), l.end(), [&](const InvokeEntry& e) { return e.owner == this; }), l.end());
}

bool Component::IsInvoking(const std::string& name) const {
  auto& l = World::Get().invokes;
  return std::any_of(l.begin(), l.end(), [&](const InvokeEntry& e) { return e.owner == this && e.name == name; });
}

bool Component::IsInvoking() const {
  auto& l = World::Get().invokes;
  return std::any_of(l.begin(), l.end(), [&](const InvokeEntry& e) { return e.owner == this; });
}

void Destroy(GameObject* object) {
  if (object) World::Get().DestroyObject(object);
}
void Destroy(Component* component) {
  if (!component) return;
  World::Get().DestroyComponent(component);
}

GameObject* Instantiate(const GameObject* original, Transform* parent, bool world_position_stays) {
  return World::Get().Clone(original, parent, world_position_stays);
}

void DontDestroyOnLoad(GameObject* object) { World::Get().KeepAcrossLoads(object); }

// Returns the first match in creation order and does not find inactive objects. Each call builds a
// list of the live objects, so the cost grows with the world.
GameObject* FindGameObject(const std::string& name) {
  for (GameObject* go : World::Get().LiveObjects(false))
    if (go->name() == name) return go;
  return nullptr;
}

namespace detail {
std::vector<GameObject*> LiveObjects(bool include_inactive) { return World::Get().LiveObjects(include_inactive); }
}  // namespace detail

// Time
double Time::time() { return World::Get().time; }
double Time::unscaledTime() { return World::Get().unscaled_time; }
float Time::deltaTime() {
  auto& w = World::Get();
  // During a fixed step this is the step length, so code shared by Update() and FixedUpdate() can
  // use the same call.
  return static_cast<float>(w.in_fixed ? w.fixed_delta : w.delta);
}
float Time::unscaledDeltaTime() { return static_cast<float>(World::Get().unscaled_delta); }
double Time::fixedTime() { return World::Get().fixed_time; }
float Time::fixedDeltaTime() { return static_cast<float>(World::Get().fixed_delta); }
// Stored unchecked; a value of 0 or less switches fixed steps off in Frame().
void Time::SetFixedDeltaTime(float dt) { World::Get().fixed_delta = dt; }
float Time::timeScale() { return World::Get().time_scale; }
// Negative scales become 0, so scaling cannot make time run backwards.
void Time::SetTimeScale(float scale) { World::Get().time_scale = std::max(0.0f, scale); }
std::int64_t Time::frameCount() { return World::Get().frame_count; }
double Time::timeSinceLevelLoad() { return World::Get().time - World::Get().level_load_time; }
bool Time::inFixedTimeStep() { return World::Get().in_fixed; }

}  // namespace kt
