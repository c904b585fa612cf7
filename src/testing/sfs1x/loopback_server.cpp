// The loopback 1.x server; see loopback_server.h.
#include "testing/sfs1x/loopback_server.h"

#include <utility>  // before asio with g++ 12

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/engine/owner_life.h"
#include "platform/sfs1x/data_object.h"
#include "platform/sfs1x/wire.h"
#include "platform/sockets/net_loop.h"

namespace kt::sfs1x {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<LoopbackServer::RoomConfig> LoopbackServer::DefaultRooms() {
  return {
      {1, "Lobby", 50, 0, false, ""},
      {2, "Table 1", 2, 2, true, ""},
      {3, "Private", 10, 0, false, "door"},
  };
}

namespace {

struct Member {
  bool spectator = false;
  int player_id = 0;
};

struct RoomState {
  LoopbackServer::RoomConfig config;
  std::map<int, Member> members;  // by user id
  int Players() const {
    return static_cast<int>(std::count_if(members.begin(), members.end(), [](auto& m) { return !m.second.spectator; }));
  }
  int Spectators() const { return static_cast<int>(members.size()) - Players(); }
  int FreePlayerId() const {
    std::set<int> used;
    for (auto& [id, m] : members)
      if (!m.spectator) used.insert(m.player_id);
    for (int p = 1;; ++p)
      if (!used.count(p)) return p;
  }
};

std::string Text(const pugi::xml_node& n) {
  std::string s;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

std::string Terminated(std::string_view m) {
  std::string s(m);
  s.push_back('\0');
  return s;
}

int IntAttr(const pugi::xml_node& n, const char* name, int fallback) {
  auto v = ParseInt(n.attribute(name).value());
  return v ? *v : fallback;
}

}  // namespace

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(Impl* s) : socket(NetLoop::Context()), framer(1 << 20), server(life.Watch(s)) {}
    tcp::socket socket;
    Framer framer;
    std::array<char, 16 * 1024> buffer{};
    std::deque<std::string> outbox;
    bool writing = false;
    bool closing = false;  // close once the outbox is written
    // Renewed when the session or the server is closed: `server` reads null then.
    OwnerLife life;
    OwnerLife::Ref<Impl> server;
    int user_id = -1;
    std::string name;
    bool logged_in = false;
  };

  explicit Impl(Options o) : options(std::move(o)), acceptor(NetLoop::Context()) {
    for (auto& r : options.rooms) rooms[r.id].config = r;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  }

  void Accept() {
    auto self = shared_from_this();
    auto session = std::make_shared<Session>(this);
    acceptor.async_accept(session->socket, [self, session, alive = life.Watch()](const boost::system::error_code& ec) {
      if (!alive) return;
      if (!ec) {
        boost::system::error_code ignored;
        session->socket.set_option(tcp::no_delay(true), ignored);
        self->sessions.push_back(session);
        self->Read(session);
      }
      self->Accept();
    });
  }

  void Shutdown() {
    life.Renew();
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& s : sessions) {
      s->life.Renew();
      s->socket.close(ec);
    }
    sessions.clear();
  }

  // --- I/O ---------------------------------------------------------------

  void Read(const std::shared_ptr<Session>& s) {
    s->socket.async_read_some(asio::buffer(s->buffer), [s](const boost::system::error_code& ec, size_t n) {
      if (!s->server) return;
      Impl* self = s->server.Get();
      if (ec) {
        self->Close(s);
        return;
      }
      std::vector<std::string> messages;
      try {
        s->framer.Feed(std::string_view(s->buffer.data(), n), messages);
      } catch (const ProtocolError&) {
        self->Close(s);
        return;
      }
      for (auto& m : messages) {
        if (!s->server) return;
        self->Handle(s, m);
      }
      if (s->server) self->Read(s);
    });
  }

  void Write(const std::shared_ptr<Session>& s, std::string message, bool terminate = true) {
    if (!s->server || s->closing) return;
    if (terminate) message.push_back('\0');
    s->outbox.push_back(std::move(message));
    Flush(s);
  }

  void Flush(const std::shared_ptr<Session>& s) {
    if (s->writing) return;
    if (s->outbox.empty()) {
      if (s->closing) Close(s);
      return;
    }
    s->writing = true;
    asio::async_write(s->socket, asio::buffer(s->outbox.front()), [s](const boost::system::error_code& ec, size_t) {
      s->writing = false;
      if (!s->server) return;
      if (ec) {
        s->server->Close(s);
        return;
      }
      s->outbox.pop_front();
      s->server->Flush(s);
    });
  }

  void Close(const std::shared_ptr<Session>& s) {
    if (!s->server) return;
    if (s->logged_in) LeaveAll(s);
    s->logged_in = false;
    s->life.Renew();
    boost::system::error_code ec;
    s->socket.shutdown(tcp::socket::shutdown_both, ec);
    s->socket.close(ec);
    sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
  }

  void CloseAfterWrite(const std::shared_ptr<Session>& s) {
    s->closing = true;
    Flush(s);
  }

  // --- messages ----------------------------------------------------------

  static std::string Sys(std::string_view action, int r, std::string_view inner = {}) {
    return SysRequest(action, r, inner);
  }

  std::string UserXml(const Session& s, const Member& m) const {
    return fmt::format("<u i='{}' m='0' s='{}' p='{}'><n>{}</n><vars></vars></u>", s.user_id, m.spectator ? 1 : 0,
                       m.player_id, Cdata(s.name));
  }

  std::shared_ptr<Session> ById(int user_id) const {
    for (auto& s : sessions)
      if (s->logged_in && s->user_id == user_id) return s;
    return nullptr;
  }

  void ToRoom(const RoomState& room, const std::string& message, int except_user = -1) {
    for (auto& [uid, m] : room.members)
      if (uid != except_user)
        if (auto s = ById(uid)) Write(s, message);
  }

  void BroadcastCount(const RoomState& room) {
    auto m = fmt::format("<msg t='sys'><body action='uCount' r='{}' u='{}' s='{}'></body></msg>", room.config.id,
                         room.Players(), room.Spectators());
    for (auto& s : std::vector(sessions))
      if (s->logged_in) Write(s, m);
  }

  void Remember(const std::string& m) {
    received.push_back(m);
    if (received.size() > 1000) received.erase(received.begin());
  }

  void Handle(const std::shared_ptr<Session>& s, const std::string& m) {
    Remember(m);
    if (stalled || m.empty()) return;
    try {
      if (m[0] == '<') HandleXml(s, m);
      else if (m[0] == '{') HandleJson(s, m);
      else if (m[0] == '%') HandleStr(s, m);
    } catch (const std::exception&) {
      Close(s);  // a client we cannot read is a client we do not keep
    }
  }

  void HandleXml(const std::shared_ptr<Session>& s, const std::string& m) {
    pugi::xml_document doc;
    if (!doc.load_buffer(m.data(), m.size())) throw ProtocolError("bad XML");
    auto root = doc.document_element();
    if (std::string_view(root.name()) == "policy-file-request") {
      Write(s, "<cross-domain-policy><allow-access-from domain='*' to-ports='9339' /></cross-domain-policy>");
      return;
    }
    auto body = root.child("body");
    std::string_view t = root.attribute("t").value();
    std::string_view action = body.attribute("action").value();
    int r = IntAttr(body, "r", -1);
    if (t == "xt") {
      if (action != "xtReq") return;
      auto data = ParseDataObj(Text(body));
      ExtensionCall call{s->name, "xml", data.GetString("name"), data.GetString("cmd"), r,
                         data.Table().value("param", nlohmann::json::object())};
      OnExtension(s, std::move(call));
      return;
    }
    if (t != "sys") return;
    if (action == "verChk") {
      Write(s, Sys(options.accept_version && IntAttr(body.child("ver"), "v", 0) >= 100 ? "apiOK" : "apiKO", 0));
    } else if (action == "login") {
      auto login = body.child("login");
      OnLogin(s, login.attribute("z").value(), Text(login.child("nick")), Text(login.child("pword")));
    } else if (action == "logout") {
      if (s->logged_in) LeaveAll(s);
      s->logged_in = false;
      s->name.clear();
      Write(s, Sys("logout", 0));
    } else if (action == "rndK") {
      static std::mt19937_64 rng{std::random_device{}()};
      Write(s, Sys("rndK", -1, fmt::format("<k>{:016x}</k>", rng())));
    } else if (action == "getRmList") {
      std::string list;
      for (auto& [id, room] : rooms)
        list += fmt::format(
            "<rm id='{}' priv='{}' temp='0' game='{}' ucnt='{}' maxu='{}' maxs='{}' scnt='{}' lmb='0'><n>{}</n></rm>",
            id, room.config.password.empty() ? 0 : 1, room.config.is_game ? 1 : 0, room.Players(),
            room.config.max_users, room.config.max_spectators, room.Spectators(), Cdata(room.config.name));
      Write(s, Sys("rmList", r, "<rmList>" + list + "</rmList>"));
    } else if (action == "joinRoom") {
      auto rm = body.child("room");
      OnJoin(s, IntAttr(rm, "id", -1), rm.attribute("pwd").value(), IntAttr(rm, "spec", 0) == 1,
             IntAttr(rm, "leave", 0) == 1 ? IntAttr(rm, "old", -1) : -1);
    } else if (action == "leaveRoom") {
      int id = IntAttr(body.child("rm"), "id", r);
      if (Leave(s, id)) Write(s, Sys("leaveRoom", id, fmt::format("<rm id='{}' />", id)));
    } else if (action == "pubMsg" || action == "prvMsg") {
      OnChat(s, action == "pubMsg", r, body.child("txt"));
    } else if (action == "swSpec" || action == "swPl") {
      OnSwitch(s, action == "swSpec", r);
    } else if (action == "roundTrip") {
      Write(s, Sys("roundTripRes", r));
    }
  }

  void HandleJson(const std::shared_ptr<Session>& s, const std::string& m) {
    auto j = nlohmann::json::parse(m);
    if (j.value("t", "") != "xt") return;
    const auto& b = j.at("b");
    OnExtension(s, ExtensionCall{s->name, "json", b.value("x", ""), b.value("c", ""), b.value("r", -1),
                                 b.value("p", nlohmann::json())});
  }

  void HandleStr(const std::shared_ptr<Session>& s, const std::string& m) {
    if (m.size() < 2 || m.back() != '%') throw ProtocolError("bad str");
    std::vector<std::string> f;
    std::string_view inner(m.data() + 1, m.size() - 2);
    for (size_t start = 0;;) {
      size_t p = inner.find('%', start);
      f.emplace_back(inner.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    if (f.size() < 4 || f[0] != "xt") return;
    nlohmann::json params = nlohmann::json::array();
    for (size_t i = 4; i < f.size(); ++i) params.push_back(f[i]);
    OnExtension(s, ExtensionCall{s->name, "str", f[1], f[2], ParseInt(f[3]).value_or(-1), std::move(params)});
  }

  // --- behaviour ---------------------------------------------------------

  void OnLogin(const std::shared_ptr<Session>& s, const std::string& zone, const std::string& name,
               const std::string& password) {
    std::string error;
    if (s->logged_in) error = "You are already logged in";
    else if (zone != options.zone) error = fmt::format("Zone {} does not exist", zone);
    else if (name.empty()) error = "The user name is empty";
    else if (!options.accounts.empty()) {
      auto it = options.accounts.find(name);
      if (it == options.accounts.end() || it->second != password) error = "Wrong user name or password";
    }
    if (error.empty())
      for (auto& o : sessions)
        if (o->logged_in && o->name == name) error = "This user name is already taken";
    if (error.empty()) {
      s->logged_in = true;
      s->name = name;
      s->user_id = next_user_id++;
    }
    if (options.custom_login) {
      nlohmann::json d = {{"_cmd", error.empty() ? "logOK" : "logKO"}};
      if (error.empty()) {
        d["name"] = name;
        d["id"] = s->user_id;
      } else {
        d["_err"] = error;
      }
      Write(s, fmt::format("<msg t='xt'><body action='xtRes' r='-1'>{}</body></msg>", Cdata(WriteDataObj(d))));
      return;
    }
    if (error.empty())
      Write(s, Sys("logOK", 0, fmt::format("<login n='{}' id='{}' mod='0'/>", XmlEscape(name), s->user_id)));
    else
      Write(s, Sys("logKO", 0, fmt::format("<login e='{}' />", XmlEscape(error))));
  }

  void JoinKo(const std::shared_ptr<Session>& s, const std::string& error) {
    Write(s, Sys("joinKO", -1, fmt::format("<error msg='{}' />", XmlEscape(error))));
  }

  void OnJoin(const std::shared_ptr<Session>& s, int id, const std::string& password, bool spectator, int leave) {
    if (!s->logged_in) return JoinKo(s, "You must log in before joining a room");
    auto it = rooms.find(id);
    if (it == rooms.end()) return JoinKo(s, fmt::format("Room {} does not exist", id));
    RoomState& room = it->second;
    if (room.members.count(s->user_id)) return JoinKo(s, "You are already in this room");
    if (room.config.password != password) return JoinKo(s, "Wrong room password");
    spectator = spectator && room.config.is_game;
    if (spectator && room.Spectators() >= room.config.max_spectators) return JoinKo(s, "No spectator places are free");
    if (!spectator && room.Players() >= room.config.max_users) return JoinKo(s, "Room is full");
    if (leave >= 0 && leave != id) Leave(s, leave);
    Member me{spectator, spectator ? -1 : (room.config.is_game ? room.FreePlayerId() : 0)};
    std::string users = UserXml(*s, me);
    for (auto& [uid, m] : room.members)
      if (auto o = ById(uid)) users += UserXml(*o, m);
    room.members[s->user_id] = me;
    Write(s, fmt::format("<msg t='sys'><body action='joinOK' r='{}'><pid id='{}'/><vars /><uLs r='{}'>{}</uLs></body></msg>",
                         id, me.player_id, id, users));
    ToRoom(room, Sys("uER", id, UserXml(*s, me)), s->user_id);
    BroadcastCount(room);
  }

  bool Leave(const std::shared_ptr<Session>& s, int id) {
    auto it = rooms.find(id);
    if (it == rooms.end() || !it->second.members.erase(s->user_id)) return false;
    ToRoom(it->second, Sys("userGone", id, fmt::format("<user id='{}' />", s->user_id)));
    BroadcastCount(it->second);
    return true;
  }

  void LeaveAll(const std::shared_ptr<Session>& s) {
    for (auto& [id, room] : rooms)
      if (room.members.count(s->user_id)) Leave(s, id);
  }

  void OnChat(const std::shared_ptr<Session>& s, bool is_public, int r, const pugi::xml_node& txt) {
    auto it = rooms.find(r);
    if (!s->logged_in) return;
    // The sender's entity encoding inside CDATA travels on unchanged.
    std::string text;
    for (auto c : txt.children()) {
      if (c.type() == pugi::node_cdata) text += c.value();
      else if (c.type() == pugi::node_pcdata) text += XmlEscape(c.value());
    }
    auto out = Sys(is_public ? "pubMsg" : "prvMsg", r,
                   fmt::format("<user id='{}' /><txt>{}</txt>", s->user_id, Cdata(text)));
    if (is_public) {
      if (it == rooms.end() || !it->second.members.count(s->user_id)) return;
      ToRoom(it->second, out);
      return;
    }
    auto to = ById(IntAttr(txt, "rcp", -1));
    if (!to) return;
    Write(to, out);
    if (to != s) Write(s, out);
  }

  void OnSwitch(const std::shared_ptr<Session>& s, bool to_player, int r) {
    auto it = rooms.find(r);
    if (it == rooms.end()) return;
    RoomState& room = it->second;
    auto m = room.members.find(s->user_id);
    if (m == room.members.end()) return;
    bool ok;
    if (to_player) ok = m->second.spectator && room.Players() < room.config.max_users;
    else ok = !m->second.spectator && room.config.is_game && room.Spectators() < room.config.max_spectators;
    const char* action = to_player ? "swSpec" : "swPl";
    if (!ok) {
      // swPl succeeds with -1, so a refusal must carry something else
      int pid = to_player ? -1 : (m->second.spectator ? 0 : m->second.player_id);
      Write(s, Sys(action, r, fmt::format("<pid id='{}' />", pid)));
      return;
    }
    m->second.spectator = !to_player;
    m->second.player_id = to_player ? room.FreePlayerId() : -1;
    int pid = m->second.player_id;
    Write(s, Sys(action, r, fmt::format("<pid id='{}' />", pid)));
    ToRoom(room, Sys(action, r, fmt::format("<pid id='{}' u='{}' />", pid, s->user_id)), s->user_id);
    BroadcastCount(room);
  }

  void OnExtension(const std::shared_ptr<Session>& s, ExtensionCall call) {
    calls.push_back(call);
    if (call.format == "xml") {
      nlohmann::json d = call.params.is_object() ? call.params : nlohmann::json::object();
      d["_cmd"] = call.command;
      Write(s, fmt::format("<msg t='xt'><body action='xtRes' r='{}'>{}</body></msg>", call.room,
                           Cdata(WriteDataObj(d))));
    } else if (call.format == "json") {
      nlohmann::json o = call.params.is_object() ? call.params : nlohmann::json{{"p", call.params}};
      o["_cmd"] = call.command;
      nlohmann::json reply = {{"t", "xt"}, {"b", {{"r", call.room}, {"o", o}}}};
      Write(s, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      std::string out = fmt::format("%xt%{}%{}%", call.command, call.room);
      for (auto& p : call.params) out += p.get<std::string>() + "%";
      Write(s, out);
    }
  }

  Options options;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<Session>> sessions;
  std::map<int, RoomState> rooms;
  std::vector<ExtensionCall> calls;
  std::vector<std::string> received;
  int next_user_id = 1;
  bool stalled = false;
  OwnerLife life;  // renewed by Shutdown: the accept loop stands down
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->Accept();
}

LoopbackServer::~LoopbackServer() { impl_->Shutdown(); }

unsigned short LoopbackServer::Port() const { return impl_->acceptor.local_endpoint().port(); }
const LoopbackServer::Options& LoopbackServer::options() const { return impl_->options; }

void LoopbackServer::SetStalled(bool stalled) { impl_->stalled = stalled; }

void LoopbackServer::DropAll() {
  for (auto& s : std::vector(impl_->sessions)) impl_->Close(s);
}

void LoopbackServer::Drop(const std::string& user_name) {
  for (auto& s : std::vector(impl_->sessions))
    if (s->logged_in && s->name == user_name) impl_->Close(s);
}

void LoopbackServer::SendRawToAll(std::string_view bytes) {
  for (auto& s : impl_->sessions) impl_->Write(s, std::string(bytes), false);
}

void LoopbackServer::SendFault(Fault fault, size_t oversized_bytes) {
  switch (fault) {
    case Fault::BadXml: SendRawToAll(Terminated("<msg t='sys'><body")); break;
    case Fault::BadJson: SendRawToAll(Terminated("{\"t\":")); break;
    case Fault::WrongType:
      SendRawToAll(Terminated("<msg t='sys'><body action='uCount' r='seven' u='1'></body></msg>"));
      break;
    case Fault::Truncated:
      for (auto& s : std::vector(impl_->sessions)) {
        impl_->Write(s, "<msg t='sys'><body action='joinOK' r='1'><pid id='0'/><uLs>", false);
        impl_->CloseAfterWrite(s);
      }
      break;
    case Fault::Oversized: SendRawToAll(std::string(oversized_bytes, 'a')); break;
  }
}

size_t LoopbackServer::ConnectionCount() const { return impl_->sessions.size(); }

std::vector<std::string> LoopbackServer::Users() const {
  std::vector<std::string> names;
  for (auto& s : impl_->sessions)
    if (s->logged_in) names.push_back(s->name);
  return names;
}

const std::vector<LoopbackServer::ExtensionCall>& LoopbackServer::ExtensionCalls() const { return impl_->calls; }
const std::vector<std::string>& LoopbackServer::Received() const { return impl_->received; }

}  // namespace kt::sfs1x
