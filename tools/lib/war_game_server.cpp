#include "tools/lib/war_game_server.h"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/engine/owner_life.h"
#include "platform/io/crypto.h"
#include "platform/sfs2x/data_object.h"
#include "platform/sockets/host.h"
#include "testing/sfs2x/loopback_server.h"
#include "platform/sockets/net_loop.h"

namespace kt::tools {

namespace asio = boost::asio;
using kt::sfs2x::DataArray;
using kt::sfs2x::DataObject;
using kt::sfs2x::DataObjectPtr;
using kt::sfs2x::ExtensionCall;
using kt::sfs2x::LoopbackServer;

// Card numbers run 0-51 in four suits of 13, so card 0 ranks 2, card 12 ranks 14 (the ace) and
// card 13 starts again at 2.
int WarCardRank(int card) { return card % 13 + 2; }

// Card 25 gives 25 % 13 = 12 and 25 / 13 = 1, the ace of hearts. Numbers outside 0-51 would index
// past the arrays and give "?" instead.
std::string WarCardName(int card) {
  static const char* kRanks[] = {"2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K", "A"};
  static const char* kSuits[] = {"\u2660", "\u2665", "\u2663", "\u2666"};
  if (card < 0 || card > 51) return "?";
  return std::string(kRanks[card % 13]) + kSuits[card / 13];
}

struct WarGameServer::State : std::enable_shared_from_this<WarGameServer::State> {
  struct Seat {
    std::string user;  // "" = free
    // A stake above 0 has already been taken from the user's balance, so clearing it must go with
    // a payout, a loss or a refund.
    std::int64_t bet = 0;
  };
  struct Table {
    WarTableConfig config;
    int index = 0;
    int round = 1;
    // True from the last missing bet until Settle; bets are refused meanwhile.
    bool dealing = false;
    std::vector<Seat> seats;
    std::unique_ptr<asio::steady_timer> timer;
  };

  explicit State(WarServerOptions o) : options(std::move(o)) {}

  WarServerOptions options;
  mutable std::mutex mutex;
  std::unique_ptr<LoopbackServer> server;
  int port = 0;
  int generation = 0;  // counts listenings: session ids start again with each one
  // The present listening's life, renewed by Drop (a restart or a stop): deal
  // timers and a pending restart of an earlier one stand down. Taken, checked
  // and renewed on the io thread under `mutex`.
  kt::OwnerLife life;
  std::map<std::string, std::string> tokens;  // user -> token
  std::map<std::string, Table> tables;
  std::map<std::string, std::int64_t> balances;
  std::map<std::string, int> session_of;  // user -> latest session
  std::set<std::pair<int, int>> sessions_seen;  // (generation, session)
  int malformed_lists_sent = 0;
  std::vector<WarSettlement> settled;
  int rounds_settled = 0;
  std::unique_ptr<asio::steady_timer> restart_timer;

  // Opens the account with the starting balance on first use. The reference stays valid while
  // other users are added, since std::map does not move its nodes.
  std::int64_t& BalanceOf(const std::string& user) {
    auto it = balances.find(user);
    if (it == balances.end()) it = balances.emplace(user, options.start_balance).first;
    return it->second;
  }

  // --- the loopback server's lifetime (io thread) ----------------------------------

  void Listen(int at_port) {
    kt::sfs2x::LoopbackConfig config;
    config.zones = {options.zone};
    config.host = options.host;
    config.max_connections = options.max_connections;
    config.max_queued_bytes = options.max_queued_bytes;
    config.handshake_timeout = options.handshake_timeout;
    config.login_timeout = options.login_timeout;
    config.rooms.clear();
    config.rooms.push_back({.name = "Lobby"});
    for (const auto& t : options.tables)
      config.rooms.push_back({.name = t.name, .is_game = true, .max_users = t.seats + 5, .max_spectators = 20});
    for (const auto& [user, token] : tokens) config.accounts[user] = token;
    server = std::make_unique<LoopbackServer>(std::move(config));
    ++generation;
    std::weak_ptr<State> weak = weak_from_this();
    server->SetExtensionHandler([weak](LoopbackServer&, const ExtensionCall& call) {
      if (auto self = weak.lock()) self->OnCall(call);
    });
    port = server->Start(static_cast<std::uint16_t>(at_port));
  }

  void Drop() {
    life.Renew();
    if (!server) return;
    server->Stop();
    server.reset();
    // Rounds not settled are called off: the server never dealt them.
    for (auto& [name, t] : tables) {
      if (t.timer) t.timer->cancel();
      t.timer.reset();
      t.dealing = false;
      for (auto& s : t.seats) {
        if (s.bet > 0) BalanceOf(s.user) += s.bet;
        s.bet = 0;
      }
    }
    session_of.clear();
  }

  // --- requests (io thread) -----------------------------------------------------------

  void Error(const ExtensionCall& call, WarError code, const std::string& message) {
    auto p = DataObject::Create();
    p->PutInt("code", static_cast<int>(code));
    p->PutUtfString("message", message);
    p->PutUtfString("command", call.command);
    server->Reply(call.session, "war.error", p, call.room);
  }

  void OnCall(const ExtensionCall& call) {
    std::lock_guard lock(mutex);
    if (!server) return;
    sessions_seen.insert({generation, call.session});
    // The session that spoke last wins: a user with two sessions gets table messages only on the
    // one that sent the latest request.
    session_of[call.user] = call.session;
    try {
      if (call.command == "war.tables") return SendTables(call);
      if (call.command != "war.state" && call.command != "war.sit" && call.command != "war.bet")
        return Error(call, WarError::UnknownCommand, "unknown command \"" + call.command + "\"");
      const std::string name = call.params->GetUtfString("table");
      auto it = tables.find(name);
      if (it == tables.end()) return Error(call, WarError::UnknownTable, "no table \"" + name + "\"");
      Table& t = it->second;
      // One snapshot of the room serves the membership check and the clearing of seats. Clearing
      // comes before the dispatch, so a player who left without betting cannot hold up the deal
      // when someone else bets.
      auto users = server->RoomUsers(name);
      if (std::find(users.begin(), users.end(), call.user) == users.end())
        return Error(call, WarError::NotAtTable, "join the table's room first");
      // Players who left the room give up their seats, unless a bet of theirs waits for the deal.
      for (auto& seat : t.seats)
        if (!seat.user.empty() && seat.bet == 0 && std::find(users.begin(), users.end(), seat.user) == users.end())
          seat.user.clear();
      if (call.command == "war.state") return SendState(t, call.user, call.room);
      if (call.command == "war.sit") return Sit(t, call);
      return Bet(t, call);
    } catch (const std::exception& e) {
      Error(call, WarError::Malformed, std::string("malformed request: ") + e.what());
    }
  }

  void SendTables(const ExtensionCall& call) {
    if (malformed_lists_sent < options.malformed_table_lists) {
      ++malformed_lists_sent;
      auto p = DataObject::Create();
      p->PutInt("tables", static_cast<int>(options.tables.size()));
      return server->Reply(call.session, "war.tables", p, call.room);
    }
    auto list = DataArray::Create();
    for (const auto& tc : options.tables) {
      const Table& t = tables.at(tc.name);
      auto o = DataObject::Create();
      o->PutUtfString("name", tc.name);
      o->PutInt("seats", tc.seats);
      o->PutInt("seated", static_cast<int>(std::count_if(t.seats.begin(), t.seats.end(),
                                                         [](const Seat& s) { return !s.user.empty(); })));
      o->PutInt("minBet", tc.min_bet);
      list->AddDataObject(o);
    }
    auto p = DataObject::Create();
    p->PutDataArray("tables", list);
    server->Reply(call.session, "war.tables", p, call.room);
  }

  // Seats are numbered from 1 toward the client, which leaves 0 free to mean not seated.
  int SeatOf(const Table& t, const std::string& user) const {
    for (size_t i = 0; i < t.seats.size(); ++i)
      if (t.seats[i].user == user) return static_cast<int>(i) + 1;
    return 0;
  }

  // The seat list is the same for everyone, but balance and seat are the asking user's own, so a
  // state is built anew for each recipient.
  DataObjectPtr StateFor(const Table& t, const std::string& user) {
    auto p = DataObject::Create();
    p->PutUtfString("table", t.config.name);
    p->PutInt("round", t.round);
    p->PutUtfString("phase", t.dealing ? "dealing" : "betting");
    p->PutLong("balance", BalanceOf(user));
    p->PutInt("seat", SeatOf(t, user));
    p->PutInt("minBet", t.config.min_bet);
    auto seats = DataArray::Create();
    for (size_t i = 0; i < t.seats.size(); ++i) {
      // Free seats are left out, so the client must go by the seat number and not by the position
      // in the array.
      if (t.seats[i].user.empty()) continue;
      auto s = DataObject::Create();
      s->PutInt("seat", static_cast<int>(i) + 1);
      s->PutUtfString("user", t.seats[i].user);
      s->PutLong("bet", t.seats[i].bet);
      seats->AddDataObject(s);
    }
    p->PutDataArray("seats", seats);
    return p;
  }

  void SendState(const Table& t, const std::string& user, std::int32_t room) {
    auto it = session_of.find(user);
    if (it != session_of.end()) server->Reply(it->second, "war.state", StateFor(t, user), room);
  }

  // Reaches users who are in the room and have sent at least one request to this server; without a
  // request there is no known session, and the user is skipped.
  void Broadcast(const Table& t, const std::string& command, const std::function<DataObjectPtr(const std::string&)>& make) {
    for (const auto& user : server->RoomUsers(t.config.name)) {
      auto it = session_of.find(user);
      if (it != session_of.end()) server->Reply(it->second, command, make(user), -1);
    }
  }

  void BroadcastState(Table& t) {
    Broadcast(t, "war.state", [&](const std::string& user) { return StateFor(t, user); });
  }

  void Sit(Table& t, const ExtensionCall& call) {
    int seat = call.params->GetInt("seat");
    if (seat < 1 || seat > t.config.seats)
      return Error(call, WarError::UnknownSeat,
                   "seat " + std::to_string(seat) + " does not exist at " + t.config.name + " (seats 1-" +
                       std::to_string(t.config.seats) + ")");
    Seat& s = t.seats[static_cast<size_t>(seat) - 1];
    // Asking for one's own seat again changes nothing and only sends the state, so a repeated
    // request does no harm even with a bet placed.
    if (s.user == call.user) return SendState(t, call.user, call.room);
    if (!s.user.empty()) return Error(call, WarError::SeatTaken, "seat " + std::to_string(seat) + " is taken");
    // Moving frees the old seat, which keeps each user on at most one seat per table. The new seat
    // is already known to be free here, so a refused move leaves the old one in place.
    if (int old = SeatOf(t, call.user); old > 0) {
      if (t.seats[static_cast<size_t>(old) - 1].bet > 0)
        return Error(call, WarError::NotBetting, "a seat with a bet on it cannot be left before the deal");
      t.seats[static_cast<size_t>(old) - 1].user.clear();
    }
    s.user = call.user;
    BroadcastState(t);
  }

  void Bet(Table& t, const ExtensionCall& call) {
    std::int64_t amount = call.params->GetLong("amount");
    int seat = SeatOf(t, call.user);
    if (seat == 0) return Error(call, WarError::NotSeated, "take a seat before betting");
    if (t.dealing) return Error(call, WarError::NotBetting, "bets are closed: the cards are being dealt");
    Seat& s = t.seats[static_cast<size_t>(seat) - 1];
    if (s.bet > 0) return Error(call, WarError::NotBetting, "the bet for this round is placed already");
    if (amount < t.config.min_bet)
      return Error(call, WarError::BelowMinimum, "the minimum bet here is " + std::to_string(t.config.min_bet));
    std::int64_t& balance = BalanceOf(call.user);
    if (amount > balance)
      return Error(call, WarError::AboveBalance,
                   "a bet of " + std::to_string(amount) + " is above the balance of " + std::to_string(balance));
    balance -= amount;
    s.bet = amount;
    bool all = std::all_of(t.seats.begin(), t.seats.end(), [](const Seat& x) { return x.user.empty() || x.bet > 0; });
    if (all) t.dealing = true;
    BroadcastState(t);
    if (!all) return;
    t.timer = std::make_unique<asio::steady_timer>(kt::NetLoop::Context(), options.deal_delay);
    std::weak_ptr<State> weak = weak_from_this();
    std::string name = t.config.name;
    t.timer->async_wait([weak, name, alive = life.Watch()](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      if (!alive) return;
      self->Settle(self->tables.at(name));
    });
  }

  // The deck depends only on the seed, the table's index and the round, so a given round can be
  // dealt again card for card.
  std::vector<int> Shuffle(const Table& t) const {
    std::vector<int> deck(52);
    for (int i = 0; i < 52; ++i) deck[static_cast<size_t>(i)] = i;
    // Fisher-Yates over mt19937_64 (fully specified by the standard), so a seed
    // deals the same cards with every standard library.
    std::mt19937_64 rng(options.seed * 1000003u + static_cast<std::uint64_t>(t.index) * 7919u +
                        static_cast<std::uint64_t>(t.round));
    for (size_t i = deck.size() - 1; i > 0; --i) {
      // Draws at or above the largest usable multiple of span are thrown away, which keeps the
      // remainder even. For span 52, UINT64_MAX % 52 is 15, so the limit is UINT64_MAX - 15, a
      // multiple of 52.
      const std::uint64_t span = i + 1, limit = UINT64_MAX - UINT64_MAX % span;
      std::uint64_t r;
      do r = rng();
      while (r >= limit);
      std::swap(deck[i], deck[static_cast<size_t>(r % span)]);
    }
    return deck;
  }

  void Settle(Table& t) {
    // The wait has completed by now, so destroying the timer cancels nothing.
    t.timer.reset();
    auto deck = Shuffle(t);
    size_t next = 0;
    // The dealer takes the first card and the betting seats follow in seat order. With bets on
    // seats 2 and 5 only, they get the second and third card; seats without a bet use up none.
    const int dealer = deck[next++];
    auto seats = DataArray::Create();
    for (size_t i = 0; i < t.seats.size(); ++i) {
      Seat& s = t.seats[i];
      if (s.user.empty() || s.bet <= 0) continue;
      const int card = deck[next++];
      const int diff = WarCardRank(card) - WarCardRank(dealer);
      const char* result = diff > 0 ? "win" : diff < 0 ? "lose" : "tie";
      // The stake left the balance when the bet was made, so a win returns it doubled. From 1000
      // with a bet of 100 the balance stands at 900, and ends at 1100 for a win, 1000 for a tie
      // and 900 for a loss.
      const std::int64_t payout = diff > 0 ? 2 * s.bet : diff == 0 ? s.bet : 0;
      std::int64_t& balance = BalanceOf(s.user);
      balance += payout;
      settled.push_back({t.config.name, t.round, s.user, static_cast<int>(i) + 1, s.bet, card, dealer, result, balance});
      auto o = DataObject::Create();
      o->PutInt("seat", static_cast<int>(i) + 1);
      o->PutUtfString("user", s.user);
      o->PutInt("card", card);
      o->PutLong("bet", s.bet);
      o->PutUtfString("result", result);
      o->PutLong("payout", payout);
      o->PutLong("balance", balance);
      seats->AddDataObject(o);
      s.bet = 0;
    }
    ++rounds_settled;
    auto p = DataObject::Create();
    p->PutUtfString("table", t.config.name);
    p->PutInt("round", t.round);
    p->PutInt("dealer", dealer);
    p->PutDataArray("seats", seats);
    // The deal message above has the number of the round just settled; the state sent after it
    // shows the next round, open for bets.
    ++t.round;
    t.dealing = false;
    Broadcast(t, "war.deal", [&](const std::string&) { return p; });
    BroadcastState(t);
  }
};

namespace {

// Runs `f` on the io thread and waits for it.
template <typename F>
auto OnIo(F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto done = task.get_future();
  asio::post(kt::NetLoop::Context(), [&task] { task(); });
  return done.get();
}

// One thread runs the shared network context for all game servers in the process: the first
// Acquire starts it and the last Release stops and joins it.
struct IoThread {
  std::mutex mutex;
  int users = 0;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  void Acquire() {
    std::lock_guard lock(mutex);
    if (users++ > 0) return;
    auto& ctx = kt::NetLoop::Context();
    // A context that was stopped stays stopped, and run() would return at once without this.
    ctx.restart();
    // Keeps run() from returning while no work is pending.
    guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ctx.get_executor());
    thread = std::thread([&ctx] { ctx.run(); });
  }
  void Release() {
    std::lock_guard lock(mutex);
    if (--users > 0) return;
    guard.reset();
    kt::NetLoop::Context().stop();
    if (thread.joinable()) thread.join();
  }
};

IoThread& Io() {
  static IoThread io;
  return io;
}

}  // namespace

namespace {
// Equal digests, compared without an early exit: the time taken says nothing
// about how much of the text matched, nor its length.
bool SameSecret(const std::string& a, const std::string& b) {
  const std::string da = kt::crypto::Sha256Hex(a), db = kt::crypto::Sha256Hex(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < da.size(); ++i) diff |= static_cast<unsigned char>(da[i] ^ db[i]);
  return diff == 0;
}
}  // namespace

std::vector<WarAccount> GeneratedWarAccounts(int count) {
  std::vector<WarAccount> out;
  for (int n = 1; n <= count; ++n)
    out.push_back({"player" + std::to_string(n), kt::crypto::ToHex(kt::crypto::RandomBytes(12))});
  return out;
}

WarGameServer::WarGameServer(WarServerOptions options) : options_(std::move(options)) {
  if (options_.accounts.empty()) options_.accounts = GeneratedWarAccounts();
  state_ = std::make_shared<State>(options_);
  int i = 0;
  for (const auto& t : options_.tables) {
    State::Table table;
    table.config = t;
    table.index = i++;
    table.seats.resize(static_cast<size_t>(std::max(1, t.seats)));
    state_->tables.emplace(t.name, std::move(table));
  }
  for (const auto& a : options_.accounts) state_->tokens[a.user] = kt::crypto::ToHex(kt::crypto::RandomBytes(16));
}

WarGameServer::~WarGameServer() { Stop(); }

void WarGameServer::Start() {
  if (started_) return;
  Io().Acquire();
  std::string error = OnIo([s = state_, port = options_.port]() -> std::string {
    std::lock_guard lock(s->mutex);
    try {
      s->Listen(port);
      return {};
    } catch (const std::exception& e) {
      s->server.reset();
      return e.what();
    }
  });
  if (!error.empty()) {
    Io().Release();
    throw std::runtime_error("game server: cannot listen on " + kt::HostForUrl(options_.host) + ":" +
                             std::to_string(options_.port) + ": " + error);
  }
  started_ = true;
}

void WarGameServer::Stop() {
  if (!started_) return;
  OnIo([s = state_] {
    std::lock_guard lock(s->mutex);
    // Cancelled before the drop, since a pending restart would open the server again.
    if (s->restart_timer) s->restart_timer->cancel();
    s->restart_timer.reset();
    s->Drop();
  });
  Io().Release();
  started_ = false;
}

void WarGameServer::Restart(std::chrono::milliseconds down) {
  if (!started_) return;
  OnIo([s = state_, down] {
    std::lock_guard lock(s->mutex);
    if (!s->server) return;
    const int port = s->port;
    s->Drop();
    if (down.count() <= 0) return s->Listen(port);
    s->restart_timer = std::make_unique<asio::steady_timer>(kt::NetLoop::Context(), down);
    std::weak_ptr<State> weak = s;
    // A Stop in the meantime renews the life: a wait that has already ended
    // must not listen again.
    s->restart_timer->async_wait([weak, port, alive = s->life.Watch()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      std::lock_guard lock(self->mutex);
      if (alive && !self->server) self->Listen(port);
    });
  });
}

int WarGameServer::Port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

std::optional<std::string> WarGameServer::Token(const std::string& user, const std::string& password) const {
  // Every account is compared, in constant time, so the answer's timing tells
  // neither which accounts exist nor how much of a password was right.
  bool found = false;
  for (const auto& a : options_.accounts) {
    const bool same_user = SameSecret(a.user, user);
    const bool same_password = SameSecret(a.password, password);
    found |= same_user & same_password;
  }
  if (!found || user.empty()) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  auto it = state_->tokens.find(user);
  if (it == state_->tokens.end()) return std::nullopt;
  return it->second;
}

// Counts distinct sessions that have sent a request, so a reconnect counts again once it sends
// one.
int WarGameServer::Logins() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->sessions_seen.size());
}

int WarGameServer::RoundsSettled() const {
  std::lock_guard lock(state_->mutex);
  return state_->rounds_settled;
}

std::vector<WarSettlement> WarGameServer::Settlements() const {
  std::lock_guard lock(state_->mutex);
  return state_->settled;
}

std::int64_t WarGameServer::Balance(const std::string& user) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->balances.find(user);
  // A user without an entry is shown the starting balance, and no account is opened by asking.
  return it == state_->balances.end() ? options_.start_balance : it->second;
}

int WarGameServer::OpenBets() const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  for (const auto& [name, t] : state_->tables)
    for (const auto& s : t.seats) n += s.bet > 0;
  return n;
}

std::vector<std::string> WarGameServer::UsersAt(const std::string& table) const {
  if (!started_) return {};
  return OnIo([s = state_, table] {
    std::lock_guard lock(s->mutex);
    return s->server ? s->server->RoomUsers(table) : std::vector<std::string>{};
  });
}

// Sends the same object to every reachable user in the table's room; an unknown table or a server
// that is down drops the message silently.
void WarGameServer::Push(const std::string& table, const std::string& command, std::shared_ptr<DataObject> params) {
  if (!started_) return;
  OnIo([s = state_, table, command, params] {
    std::lock_guard lock(s->mutex);
    auto it = s->tables.find(table);
    if (!s->server || it == s->tables.end()) return;
    s->Broadcast(it->second, command, [&](const std::string&) { return params; });
  });
}

}  // namespace kt::tools
