// Test helper: records every library-wide 1.x event as one line per event,
// prefixed by the name given to the client that raised it, and pumps the net loop
// (draining queue-mode clients) until a wanted line shows up.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sfs1x/client.h"
#include "platform/sockets/net_loop.h"

namespace kt::sfs1x::testing {

// Subscribes to the library-wide hooks on construction and turns each event into text, so a test
// can assert on plain strings. Put prefixes the client's given name and appends to one shared
// list, which WaitFor scans while it pumps the net loop. The hooks are global, so events from
// every client in the process land here, named or not. Clients in queue mode deliver nothing until
// they are registered through Drain, because the pump calls ProcessEvents on those only. Clients
// are held as raw pointers and must outlive any later pumping.
class EventLog {
 public:
  EventLog() {
    using H = Hooks;
    // The error is quoted so that an empty one stays visible: a client named "a" that connects
    // cleanly gives "a: connection true ''".
    tokens_.push_back(H::OnConnection.Add([this](Client& c, bool ok, const std::string& e) {
      Put(c, fmt::format("connection {} '{}'", ok, e));
    }));
    tokens_.push_back(H::OnConnectionLost.Add([this](Client& c) { Put(c, "lost"); }));
    tokens_.push_back(H::OnRandomKey.Add([this](Client& c, const std::string& k) {
      keys_[&c] = k;
      Put(c, "key");
    }));
    // The body is whichever of the three reply forms arrived. The first two are dumped as JSON,
    // whose object keys come out sorted, so expected lines must list keys in that order and not in
    // the order sent.
    tokens_.push_back(H::OnExtensionResponse.Add([this](Client& c, const ExtensionData& d, const std::string& t) {
      std::string body;
      if (auto o = std::get_if<DataObject>(&d)) body = o->Table().dump();
      else if (auto j = std::get_if<nlohmann::json>(&d)) body = j->dump();
      else body = std::get<StringReply>(d).text;
      Put(c, fmt::format("xt {} {}", t, body));
    }));
    tokens_.push_back(H::OnLogin.Add([this](Client& c, bool ok, const std::string& n, const std::string& e) {
      Put(c, fmt::format("login {} {} '{}'", ok, n, e));
    }));
    tokens_.push_back(H::OnLogout.Add([this](Client& c) { Put(c, "logout"); }));
    tokens_.push_back(H::OnRoomListUpdate.Add([this](Client& c, const std::map<int, Room>& r) {
      Put(c, fmt::format("rooms {}", r.size()));
    }));
    tokens_.push_back(H::OnJoinRoom.Add([this](Client& c, const Room& r) {
      Put(c, fmt::format("join {} users={}", r.id, r.users.size()));
    }));
    // A missing error reads as bare none, while a present one is quoted, so an error whose text is
    // "none" or empty can still be told apart from no error.
    tokens_.push_back(H::OnJoinRoomError.Add([this](Client& c, const std::optional<std::string>& e) {
      Put(c, fmt::format("join error {}", e ? "'" + *e + "'" : "none"));
    }));
    tokens_.push_back(H::OnRoomLeft.Add([this](Client& c, int id) { Put(c, fmt::format("left {}", id)); }));
    tokens_.push_back(H::OnSpectatorSwitched.Add([this](Client& c, bool ok, int pid, const Room& r) {
      Put(c, fmt::format("to player {} {} room {}", ok, pid, r.id));
    }));
    tokens_.push_back(H::OnPlayerSwitched.Add([this](Client& c, bool ok, int pid, const Room& r) {
      Put(c, fmt::format("to spectator {} {} room {}", ok, pid, r.id));
    }));
    tokens_.push_back(H::OnUserCountChange.Add([this](Client& c, const Room& r) {
      Put(c, fmt::format("count {} {}/{}", r.id, r.user_count, r.spectator_count));
    }));
    tokens_.push_back(H::OnUserEnterRoom.Add([this](Client& c, int id, const User& u) {
      Put(c, fmt::format("enter {} {}", id, u.name));
    }));
    tokens_.push_back(H::OnUserLeaveRoom.Add([this](Client& c, int id, int, const std::string& n) {
      Put(c, fmt::format("leave {} {}", id, n));
    }));
    tokens_.push_back(H::OnPublicMessage.Add([this](Client& c, const std::string& t, const User& u, int id) {
      Put(c, fmt::format("pub {} {} [{}]", id, u.name, t));
    }));
    tokens_.push_back(H::OnPrivateMessage.Add([this](Client& c, const std::string& t, const User& u, int, int) {
      Put(c, fmt::format("prv {} [{}]", u.name, t));
    }));
    // Debug text goes to its own list without a client name. WaitFor, Has and Clear therefore do
    // not touch it.
    tokens_.push_back(H::OnDebugMessage.Add([this](Client& c, const std::string& t) {
      debug_.push_back(t);
      (void)c;
    }));
  }

  ~EventLog() {
    using H = Hooks;
    // Tokens are matched to hooks purely by position, so these calls must follow the order of the
    // Add calls in the constructor. A new hook needs its line at the same place in both.
    size_t i = 0;
    H::OnConnection.Remove(tokens_[i++]);
    H::OnConnectionLost.Remove(tokens_[i++]);
    H::OnRandomKey.Remove(tokens_[i++]);
    H::OnExtensionResponse.Remove(tokens_[i++]);
    H::OnLogin.Remove(tokens_[i++]);
    H::OnLogout.Remove(tokens_[i++]);
    H::OnRoomListUpdate.Remove(tokens_[i++]);
    H::OnJoinRoom.Remove(tokens_[i++]);
    H::OnJoinRoomError.Remove(tokens_[i++]);
    H::OnRoomLeft.Remove(tokens_[i++]);
    H::OnSpectatorSwitched.Remove(tokens_[i++]);
    H::OnPlayerSwitched.Remove(tokens_[i++]);
    H::OnUserCountChange.Remove(tokens_[i++]);
    H::OnUserEnterRoom.Remove(tokens_[i++]);
    H::OnUserLeaveRoom.Remove(tokens_[i++]);
    H::OnPublicMessage.Remove(tokens_[i++]);
    H::OnPrivateMessage.Remove(tokens_[i++]);
    H::OnDebugMessage.Remove(tokens_[i++]);
  }

  void Name(Client& c, std::string name) { names_[&c] = std::move(name); }
  void Drain(Client& c) { drain_.push_back(&c); }

  // Pumps until `line` has been recorded (counting from the start of the log).
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Delivery comes before the scan, so lines recorded by this very pass count. A line logged
    // earlier matches at once; call Clear first to wait for a fresh occurrence.
    return NetLoop::PumpUntil(
        [&] {
          for (auto* c : drain_) c->ProcessEvents();
          for (auto& l : lines_)
            if (l == line) return true;
          return false;
        },
        timeout);
  }
  // Pumps for a while with no expectation (to show that nothing arrives).
  void Settle(std::chrono::milliseconds t = std::chrono::milliseconds(150)) {
    NetLoop::PumpUntil(
        [&] {
          // Handlers run inside this loop, so none of them may call Drain, which could reallocate
          // the list being walked.
          for (auto* c : drain_) c->ProcessEvents();
          return false;
        },
        t);
  }

  bool Has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<std::string>& debug() const { return debug_; }
  // Returns an empty string for a client that has received no key; a later key replaces the
  // earlier one.
  std::string KeyOf(Client& c) const { return keys_.count(&c) ? keys_.at(&c) : ""; }
  void Clear() { lines_.clear(); }

 private:
  void Put(Client& c, const std::string& what) {
    // Looked up when the event fires, so a client should be named before it connects; until then
    // its lines start with "?: ".
    auto it = names_.find(&c);
    lines_.push_back((it == names_.end() ? std::string("?") : it->second) + ": " + what);
  }

  std::vector<uint64_t> tokens_;
  std::map<Client*, std::string> names_;
  std::map<Client*, std::string> keys_;
  std::vector<Client*> drain_;
  std::vector<std::string> lines_;
  std::vector<std::string> debug_;
};

}  // namespace kt::sfs1x::testing
