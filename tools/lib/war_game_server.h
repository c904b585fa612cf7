// The local operator's game server: the project's 2X loopback server with a
// casino-war table extension, for the example game (examples/war).
//
// Tables are rooms of the zone (players and spectators join them as the 2X
// protocol does); the extension adds seats, bets, a seeded shuffle per round,
// settlement and one balance per user, which it keeps across restarts of the
// server. The server is authoritative: clients send requests, it answers with
// the state and the results.
//
// Requests (extension commands, params as 2X data objects; "table" names the room):
//   war.tables {}                       -> war.tables {tables: [{name, seats, seated, minBet}]}
//   war.state  {table}                  -> war.state  (to the caller)
//   war.sit    {table, seat}            -> war.state  (to the room)
//   war.bet    {table, amount}          -> war.state  (to the room); when every seated
//                                          player has bet, war.deal follows
// Replies and pushes:
//   war.state {table, round, phase ("betting" | "dealing"), balance (the
//              recipient's), seat (the recipient's, 0: none), seats: [{seat, user, bet}]}
//   war.deal  {table, round, dealer, seats: [{seat, user, card, bet, result, payout, balance}]}
//   war.error {code, message, command}
// Cards are 0..51: rank = card % 13 + 2 (14 is the ace), suit = card / 13
// (spade, heart, club, diamond). A round deals the dealer the first card of its
// shuffle and the seats, in seat order, the next ones.
//
// Identities: the server knows a roster of accounts, each with a password (the
// operator's development login) and a random token made at construction; the
// operator hands an account's token to whoever names the account with its
// password (Token), and the client logs in with the token (the protocol hashes
// it with the session key, so it never crosses the wire in the clear).
//
// Threads: the loopback server lives on kt::NetLoop's io_context, which this
// class runs on a thread of its own; it takes that context over for the
// process. Every public method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt::sfs2x {
class DataObject;
}

namespace kt::tools {

struct WarAccount {
  std::string user;
  std::string password;
};

// player1 ... player<count>, each with a random password.
std::vector<WarAccount> GeneratedWarAccounts(int count = 8);

struct WarTableConfig {
  std::string name;
  int seats = 5;
  int min_bet = 50;
};

struct WarServerOptions {
  int port = 0;  // 0: any free port
  // An IPv4 or IPv6 literal; "::" listens on both families.
  std::string host = "127.0.0.1";
  // Connections at once (0: no limit); each may have this much waiting to go
  // out before it is dropped as a client that does not read.
  size_t max_connections = 4096;
  size_t max_queued_bytes = size_t{1} << 20;
  // From accept to the handshake, and to the login.
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds login_timeout{30000};
  std::string zone = "War";
  std::vector<WarTableConfig> tables = {{"Table 1", 5, 50}, {"Table 2", 5, 100}, {"Table 3", 3, 50}};
  std::int64_t start_balance = 1000;
  std::uint64_t seed = 3;
  // Empty: GeneratedWarAccounts().
  std::vector<WarAccount> accounts;
  // Time between the last bet of a round and the deal, during which bets are refused.
  std::chrono::milliseconds deal_delay{400};
  // The first this many war.tables replies carry a number where the list belongs
  // (tests: a lobby that must say so and ask again).
  int malformed_table_lists = 0;
};

// One seat's share of a settled round.
struct WarSettlement {
  std::string table;
  int round = 0;
  std::string user;
  int seat = 0;
  std::int64_t bet = 0;
  int card = 0;
  int dealer = 0;
  std::string result;  // "win", "lose", "tie"
  std::int64_t balance = 0;
};

// Error codes of war.error.
enum class WarError : int {
  NotAtTable = 1,
  UnknownSeat = 2,
  SeatTaken = 3,
  NotSeated = 4,
  NotBetting = 5,
  AboveBalance = 6,
  BelowMinimum = 7,
  UnknownTable = 8,
  Malformed = 9,
  UnknownCommand = 10,
};

// "K♠", "10♥", "A♦".
std::string WarCardName(int card);
// 2..14.
int WarCardRank(int card);

class WarGameServer {
 public:
  explicit WarGameServer(WarServerOptions options = {});
  ~WarGameServer();
  WarGameServer(const WarGameServer&) = delete;
  WarGameServer& operator=(const WarGameServer&) = delete;

  // Listens on options.host; throws std::runtime_error when the port is taken.
  void Start();
  void Stop();
  // Drops every connection and stops listening for `down`, then listens on the
  // same port again. Rounds not yet settled are called off and their bets go
  // back to the balances; seats are kept free for the returning players.
  void Restart(std::chrono::milliseconds down = std::chrono::milliseconds(0));

  int Port() const;
  const std::string& Zone() const { return options_.zone; }

  // The roster with its passwords (never log them).
  const std::vector<WarAccount>& Accounts() const { return options_.accounts; }
  // The game-server token of `user` when `password` is its password; none for
  // an unknown account or a wrong password (told apart by no one).
  std::optional<std::string> Token(const std::string& user, const std::string& password) const;

  // Sessions that logged in and spoke to the table extension.
  int Logins() const;
  int RoundsSettled() const;
  std::vector<WarSettlement> Settlements() const;
  std::int64_t Balance(const std::string& user) const;
  // Bets placed in rounds not yet settled.
  int OpenBets() const;
  // The users in the table's room (players and spectators).
  std::vector<std::string> UsersAt(const std::string& table) const;

  // Sends a push to every user at `table` (tests: replies a client must survive).
  void Push(const std::string& table, const std::string& command, std::shared_ptr<kt::sfs2x::DataObject> params);

  struct State;

 private:
  WarServerOptions options_;
  std::shared_ptr<State> state_;
  bool started_ = false;  // Start and Stop come from the owner's thread
};

}  // namespace kt::tools
