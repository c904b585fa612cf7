// Multicast events: an ordered list of handlers with a fixed argument list.
//
// Guarantees:
//  - Raise calls every handler present when the raise began, in the order they
//    were added. A handler removed during a raise is not called afterwards; one
//    added during a raise waits for the next raise.
//  - Remove by token, or by (target, member function) for handlers added that
//    way: the same pair removes the earliest matching entry, like a delegate's
//    "-=".
//  - Raising an event with no handlers does nothing.
//  - Exceptions from a handler propagate to the raiser and end that raise
//    (RaiseGuarded hands each call to a guard instead).
//  - A moved-from event is empty: raising it does nothing, and it takes new
//    handlers like a fresh one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#pragma GCC visibility push(default)

namespace kt {

template <typename Signature>
class Event;

template <typename... Args>
class Event<void(Args...)> {
 public:
  using Handler = std::function<void(Args...)>;
  using Token = std::uint64_t;

  Event() = default;
  // Handlers belong to one owner; copying an object does not copy its subscribers.
  Event(const Event&) : state_(std::make_shared<State>()) {}
  Event& operator=(const Event&) { return *this; }
  // Moving takes the handlers along and leaves no state behind (every operation
  // checks for that), so that a move stays cheap and cannot throw.
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;

  Token Add(Handler handler) { return Insert(std::move(handler), nullptr, {}); }

  template <typename T, typename R, typename... P>
  Token Add(T* target, R (T::*method)(P...)) {
    return Insert([target, method](Args... a) { (target->*method)(std::forward<Args>(a)...); }, target,
                  KeyOf(method));
  }

  bool Remove(Token token) {
    if (!state_) return false;
    auto& l = state_->list;
    auto it = std::find_if(l.begin(), l.end(), [&](const Entry& e) { return e.token == token; });
    if (it == l.end()) return false;
    Erase(it);
    return true;
  }

  template <typename T, typename R, typename... P>
  bool Remove(T* target, R (T::*method)(P...)) {
    if (!state_) return false;
    auto key = KeyOf(method);
    auto& l = state_->list;
    auto it = std::find_if(l.begin(), l.end(),
                           [&](const Entry& e) { return e.target == target && e.method == key; });
    if (it == l.end()) return false;
    Erase(it);
    return true;
  }

  void Clear() {
    if (state_) state_->list.clear();
  }
  bool Empty() const { return !state_ || state_->list.empty(); }
  size_t Count() const { return state_ ? state_->list.size() : 0; }

  void Raise(Args... args) const {
    ForEachHandler([&](const Handler& h) { h(args...); });
  }
  // As Raise, but every handler call goes through `guard(call)`, `call` taking no
  // arguments: the engine raises its own events this way so that a throwing
  // handler is logged and the others still run.
  template <typename Guard>
  void RaiseGuarded(Guard&& guard, Args... args) const {
    ForEachHandler([&](const Handler& h) { guard([&] { h(args...); }); });
  }
  void operator()(Args... args) const { Raise(std::forward<Args>(args)...); }

 private:
  struct MethodKey {
    unsigned char bytes[sizeof(void (Event::*)())] = {};
    bool operator==(const MethodKey& o) const { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }
  };
  struct Entry {
    Token token;
    Handler handler;
    const void* target;
    MethodKey method;
  };
  struct State {
    std::vector<Entry> list;
    Token next = 1;
  };

  template <typename M>
  static MethodKey KeyOf(M method) {
    static_assert(sizeof(M) <= sizeof(MethodKey::bytes));
    MethodKey k;
    std::memcpy(k.bytes, &method, sizeof(M));
    return k;
  }

  template <typename Each>
  void ForEachHandler(Each&& each) const {
    auto keep = state_;  // the owner may die inside a handler
    if (!keep || keep->list.empty()) return;
    auto& l = keep->list;
    if (l.size() == 1) {  // the common case: no snapshot needed
      Handler h = l.front().handler;
      each(h);
      return;
    }
    std::vector<Token> tokens;
    tokens.reserve(l.size());
    for (auto& e : l) tokens.push_back(e.token);
    size_t hint = 0;
    for (Token t : tokens) {
      // Tokens only grow, so the entry, when still present, is at or after the hint.
      while (hint < l.size() && l[hint].token < t) ++hint;
      if (hint == l.size() || l[hint].token != t) continue;
      Handler h = l[hint].handler;  // the handler may remove itself
      each(h);
    }
  }

  Token Insert(Handler h, const void* target, MethodKey key) {
    if (!state_) state_ = std::make_shared<State>();  // a moved-from event takes handlers again
    Token t = state_->next++;
    state_->list.push_back(Entry{t, std::move(h), target, key});
    return t;
  }

  void Erase(typename std::vector<Entry>::iterator it) { state_->list.erase(it); }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kt
#pragma GCC visibility pop
