// Identity and liveness of engine objects, and the weak handle Ref<T>.
//
// Every scene object and component is an Object with a process-unique id and a
// shared liveness cell. Destroying an object flips the cell at once, so every
// Ref to it reads as absent from that moment on, even though the memory is
// released later (at the end of the frame), which keeps raw pointers held by a
// running loop valid until it returns.
//
// Every Ref made, copied or assigned while a clone is in progress (Instantiate:
// the components' copy constructors, their member initialisers and bodies
// alike) is tracked for as long as it lives, so that, once the copy is
// complete, the surviving Refs into the copied subtree are pointed at the
// copies; Refs to anything outside keep their target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/engine/errors.h"
#pragma GCC visibility push(default)

namespace kt {

struct Liveness {
  bool alive = true;
};

class Object {
 public:
  virtual ~Object() = default;

  std::int64_t InstanceId() const { return id_; }
  bool Alive() const { return life_->alive; }
  const std::shared_ptr<Liveness>& life() const { return life_; }

 protected:
  Object();
  Object(const Object&);  // a copy is a new object: new id, new liveness
  Object& operator=(const Object&) { return *this; }

 private:
  friend class World;
  void MarkDead() { life_->alive = false; }
  std::int64_t id_;
  std::shared_ptr<Liveness> life_;
};

namespace detail {
class RefBase;
// Set while Instantiate copies components; see the file comment. The context
// holds the Refs made or assigned during the copy that are still alive: a Ref
// that dies (a vector growing in a copy constructor moves its elements) leaves
// it again, so only live handles are pointed at the copies afterwards.
struct CloneContext;
extern thread_local CloneContext* g_clone_context;
void CloneTrack(RefBase* ref);
void CloneUntrack(RefBase* ref);

class RefBase {
 public:
  Object* raw_object() const { return obj_; }

 protected:
  RefBase() = default;
  explicit RefBase(Object* o) : obj_(o), life_(o ? o->life() : nullptr) {
    if (g_clone_context && obj_) CloneTrack(this);
  }
  RefBase(const RefBase& o) : obj_(o.obj_), life_(o.life_) {
    if (g_clone_context && obj_) CloneTrack(this);
  }
  RefBase& operator=(const RefBase& o) {
    obj_ = o.obj_;
    life_ = o.life_;
    if (g_clone_context && obj_) CloneTrack(this);
    return *this;
  }
  ~RefBase() {
    if (g_clone_context) CloneUntrack(this);
  }
  bool alive() const { return obj_ && life_ && life_->alive; }
  void Retarget(Object* o) {
    obj_ = o;
    life_ = o ? o->life() : nullptr;
  }
  friend void RetargetRef(RefBase& ref, Object* target);

  Object* obj_ = nullptr;
  std::shared_ptr<Liveness> life_;
};
inline void RetargetRef(RefBase& ref, Object* target) { ref.Retarget(target); }
}  // namespace detail

// A weak handle: reads as null once the object is destroyed.
template <typename T>
class Ref : public detail::RefBase {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT
  Ref(T* p) : RefBase(Upcast(p)) {}  // NOLINT: handles are built from pointers everywhere
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) : Ref(o.get()) {}  // NOLINT

  T* get() const { return alive() ? static_cast<T*>(Downcast(obj_)) : nullptr; }
  explicit operator bool() const { return alive(); }
  T* operator->() const {
    T* p = get();
    if (!p) throw NullReferenceError();
    return p;
  }
  T& operator*() const { return *operator->(); }
  // True for an empty handle and for a destroyed object alike.
  bool IsNull() const { return !alive(); }
  // Same target (a destroyed object still compares equal to itself).
  bool Is(const T* p) const { return obj_ == Upcast(const_cast<T*>(p)); }
  template <typename U>
  bool operator==(const Ref<U>& o) const {
    return (IsNull() && o.IsNull()) || (!IsNull() && raw_object() == o.raw_object());
  }
  bool operator==(std::nullptr_t) const { return IsNull(); }
  bool operator==(const T* p) const { return p ? (alive() && get() == p) : IsNull(); }

  template <typename U>
  Ref<U> As() const {
    return Ref<U>(dynamic_cast<U*>(get()));
  }
  void Reset() { *this = Ref(); }

 private:
  static Object* Upcast(T* p) {
    if constexpr (std::is_base_of_v<Object, T>) {
      return p;
    } else {
      return dynamic_cast<Object*>(p);  // interfaces implemented by components
    }
  }
  static T* Downcast(Object* o) {
    if constexpr (std::is_base_of_v<Object, T>) {
      return static_cast<T*>(o);
    } else {
      return dynamic_cast<T*>(o);
    }
  }
};

// Liveness test of raw pointers that may point at destroyed engine objects:
// use only where the pointer is known to be kept valid by the engine (within
// a frame), otherwise hold a Ref.
inline bool IsAlive(const Object* o) { return o && o->Alive(); }

}  // namespace kt
#pragma GCC visibility pop
