// A multicast event whose handler list is swapped by compare-and-swap, so that
// subscribing and unsubscribing may come from any thread while the main thread
// raises it.
//
// Guarantees:
//  - Raise calls the handlers present when it began, in the order they were
//    added; changes made during a raise apply from the next one.
//  - Add and Remove never block and never lose a concurrent change: each retries
//    its swap until it applies to the list as it is.
//  - Exceptions from a handler propagate to the raiser and end that raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#pragma GCC visibility push(default)

namespace Kelto {

template <typename Signature>
class AtomicEvent;

template <typename... Args>
class AtomicEvent<void(Args...)> {
 public:
  using Handler = std::function<void(Args...)>;
  using Token = std::uint64_t;

  AtomicEvent() : list_(std::make_shared<const List>()) {}
  AtomicEvent(const AtomicEvent&) = delete;
  AtomicEvent& operator=(const AtomicEvent&) = delete;

  Token Add(Handler handler) {
    const Token token = next_.fetch_add(1, std::memory_order_relaxed);
    Update([&](List& l) { l.push_back({token, handler}); });
    return token;
  }

  // False when no handler has this token.
  bool Remove(Token token) {
    bool found = false;
    Update([&](List& l) {
      found = false;
      for (auto it = l.begin(); it != l.end(); ++it)
        if (it->token == token) {
          l.erase(it);
          found = true;
          break;
        }
    });
    return found;
  }

  void Clear() {
    Update([](List& l) { l.clear(); });
  }

  size_t Count() const { return list_.load()->size(); }

  void Raise(Args... args) const {
    std::shared_ptr<const List> snapshot = list_.load();
    for (const Entry& e : *snapshot) e.handler(args...);
  }

 private:
  struct Entry {
    Token token;
    Handler handler;
  };
  using List = std::vector<Entry>;

  template <typename F>
  void Update(F&& change) {
    std::shared_ptr<const List> old = list_.load();
    for (;;) {
      auto next = std::make_shared<List>(*old);
      change(*next);
      if (list_.compare_exchange_weak(old, std::shared_ptr<const List>(std::move(next)))) return;
    }
  }

  std::atomic<std::shared_ptr<const List>> list_;
  std::atomic<Token> next_{1};
};

}  // namespace Kelto
#pragma GCC visibility pop
