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
//  - Exceptions from a handler propagate to the raiser and end that raise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;

  Token Add(Handler handler) { return Insert(std::move(handler), nullptr, {}); }

  template <typename T, typename R, typename... P>
  Token Add(T* target, R (T::*method)(P...)) {
    return Insert([target, method](Args... a) { (target->*method)(std::forward<Args>(a)...); }, target,
                  KeyOf(method));
  }

  bool Remove(Token token) {
    auto& l = state_->list;
    auto it = std::find_if(l.begin(), l.end(), [&](const Entry& e) { return e.token == token; });
    if (it == l.end()) return false;
    Erase(it);
    return true;
  }

  template <typename T, typename R, typename... P>
  bool Remove(T* target, R (T::*method)(P...)) {
    auto key = KeyOf(method);
    auto& l = state_->list;
    auto it = std::find_if(l.begin(), l.end(),
                           [&](const Entry& e) { return e.target == target && e.method == key; });
    if (it == l.end()) return false;
    Erase(it);
    return true;
  }

  void Clear() { state_->list.clear(); }
  bool Empty() const { return state_->list.empty(); }
  size_t Count() const { return state_->list.size(); }

  void Raise(Args... args) const {
    auto keep = state_;  // the owner may die inside a handler
    auto& l = keep->list;
    if (l.empty()) return;
    if (l.size() == 1) {  // the common case: no snapshot needed
      Handler h = l.front().handler;
      h(args...);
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
      h(args...);
    }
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

  Token Insert(Handler h, const void* target, MethodKey key) {
    Token t = state_->next++;
    state_->list.push_back(Entry{t, std::move(h), target, key});
    return t;
  }

  void Erase(typename std::vector<Entry>::iterator it) { state_->list.erase(it); }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kt
