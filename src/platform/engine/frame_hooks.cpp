#include "platform/engine/frame_hooks.h"

#include "platform/engine/log.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kt {
namespace {
struct Hooks {
  std::vector<std::pair<FrameHooks::Id, std::function<void()>>> list;
  FrameHooks::Id next = 1;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
}  // namespace

FrameHooks::Id FrameHooks::AddPoll(std::function<void()> hook) {
  auto& h = hooks();
  h.list.emplace_back(h.next, std::move(hook));
  return h.next++;
}

void FrameHooks::Remove(Id id) {
  auto& l = hooks().list;
  l.erase(std::remove_if(l.begin(), l.end(), [id](auto& p) { return p.first == id; }), l.end());
}

void FrameHooks::RunPolls() {
  auto& l = hooks().list;
  std::vector<Id> ids;
  ids.reserve(l.size());
  for (auto& p : l) ids.push_back(p.first);
  for (Id id : ids) {
    auto it = std::find_if(l.begin(), l.end(), [id](auto& p) { return p.first == id; });
    if (it == l.end()) continue;
    auto fn = it->second;
    // A network event handler that throws is reported and the frame goes on;
    // the layer keeps what it has not delivered yet for its next poll.
    CallLogged(fn, "in a frame hook");
  }
}

}  // namespace kt
