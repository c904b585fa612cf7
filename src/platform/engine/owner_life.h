// The lifetime of an owner of asynchronous work (a client, a controller, a
// request), as that work sees it. Callbacks, timers and coroutines the owner
// starts hold a Token (or a Ref, a pointer that reads null once the token has
// expired) and stand down when it has expired; they never touch a dead owner
// and need no counter of their own.
//
//   OwnerLife life_;                                 // a member of the owner
//   timer.async_wait([this, alive = life_.Watch()](auto ec) { if (alive) Fire(); });
//   life_.Renew();                                   // a close or a reconnect
//
// Rules:
//  - A token is alive from the moment it is taken until the owner renews its
//    life or is destroyed (its OwnerLife with it); then it is dead for good.
//  - Renew() ends the present life without ending the owner: tokens taken
//    before it are dead, tokens taken after it are alive. It allocates nothing.
//  - A copied OwnerLife is a new owner's: the copy's tokens are its own.
//  - A default Token is dead. Tokens and Refs are cheap to copy and may outlive
//    the owner.
//  - Not thread-safe: the owner's thread takes, checks and renews (an OwnerLife
//    may be destroyed there while copies of its tokens wait elsewhere).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#pragma GCC visibility push(default)

namespace kt {

class OwnerLife {
 public:
  class Token {
   public:
    Token() = default;
    bool Alive() const {
      auto state = state_.lock();
      return state && *state == life_;
    }
    explicit operator bool() const { return Alive(); }

   private:
    friend class OwnerLife;
    Token(std::weak_ptr<const std::uint64_t> state, std::uint64_t life) : state_(std::move(state)), life_(life) {}
    std::weak_ptr<const std::uint64_t> state_;
    std::uint64_t life_ = 0;
  };

  // A pointer to the owner (or a part of it) that reads null once dead.
  template <typename T>
  class Ref {
   public:
    Ref() = default;
    Ref(T* target, Token token) : target_(target), token_(std::move(token)) {}
    T* Get() const { return token_ ? target_ : nullptr; }
    T* operator->() const { return Get(); }
    explicit operator bool() const { return Get() != nullptr; }
    const Token& token() const { return token_; }

   private:
    T* target_ = nullptr;
    Token token_;
  };

  OwnerLife() : state_(std::make_shared<std::uint64_t>(1)) {}
  // A copy of the owner (a component copied by Instantiate) is another owner:
  // it starts a life of its own, and an assignment keeps each side's.
  OwnerLife(const OwnerLife&) : OwnerLife() {}
  OwnerLife& operator=(const OwnerLife&) { return *this; }

  Token Watch() const { return {state_, *state_}; }
  template <typename T>
  Ref<T> Watch(T* target) const {
    return Ref<T>(target, Watch());
  }
  // A callable that runs `f` only while this life lasts.
  template <typename F>
  auto Guard(F f) const {
    return [alive = Watch(), f = std::move(f)](auto&&... args) mutable {
      if (alive) f(std::forward<decltype(args)>(args)...);
    };
  }
  void Renew() { ++*state_; }

 private:
  std::shared_ptr<std::uint64_t> state_;
};

}  // namespace kt
#pragma GCC visibility pop
