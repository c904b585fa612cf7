// The game-server side of the example: where the server is (the operator's
// connection list), who the player is (the settings folder's GameLogin.asset,
// exchanged at the operator's session endpoint for a game-server token), the
// login through SmartfoxConnector.ChangeServerYield, the rooms, the table
// extension's requests and replies, and the way back after a lost connection.
// Replies are checked field by field: one that does not have the expected shape
// is logged and dropped, never shown half-read.
#include <nlohmann/json.hpp>

#include "boot/core/singleton.h"
#include "content/kt_asset_loader_manager.h"
#include "net/smartfox/smartfox_connector.h"
#include "net/smartfox/smartfox_requests.h"
#include "platform/engine/resources.h"
#include "platform/engine/time.h"
#include "platform/web/web_request.h"
#include "war.h"

namespace Orvik::War {

using SmartFox::SmartfoxConnector;

namespace {

// Seconds a login may take before it is given up and tried again.
constexpr double kLoginWait = 20;
// Attempts of a reconnect, one second apart.
constexpr int kReconnectAttempts = 30;

// Without a loader or its settings the defaults stay, so the query ends in "?app=war&version="
// with an empty version.
std::string ApiAddress() {
  std::string suffix, app = "war", version;
  if (auto* loader = kt::FindObjectOfType<AssetManager::KTAssetLoaderManager>(); loader && loader->m_NetworkSettings) {
    suffix = loader->m_NetworkSettings->surfixWebServerUrl;
    app = loader->m_NetworkSettings->serverInputType;
    version = loader->m_NetworkSettings->version;
  }
  return AssetManager::KTAssetLoaderManager::APIServerURL() + suffix + "/flash_connection.php?app=" + app +
         "&version=" + version;
}

// Cards are numbered 0..51, thirteen to a suit, and table.cpp divides by 13 to get suit and rank.
// The exception ends in OnExtension, which drops the whole reply.
int CheckedCard(int card) {
  if (card < 0 || card > 51) throw kt::FormatError("card " + std::to_string(card) + " is not one of 0..51");
  return card;
}

// Keep the range in step with kSeats in table.cpp, which builds node paths from these numbers.
int CheckedSeat(int seat) {
  if (seat < 1 || seat > 5) throw kt::FormatError("seat " + std::to_string(seat) + " is not one of 1..5");
  return seat;
}

// A missing list or an entry that is no object throws, while an empty list is accepted and gives
// an empty vector.
std::vector<kt::sfs2x::DataObjectPtr> Objects(const kt::sfs2x::DataObject& data, const char* key) {
  std::vector<kt::sfs2x::DataObjectPtr> out;
  auto array = data.GetDataArray(key);
  if (!array) throw kt::FormatError(std::string("no \"") + key + "\" list");
  for (size_t i = 0; i < array->Size(); ++i) {
    auto o = array->GetDataObject(i);
    if (!o) throw kt::FormatError(std::string("an entry of \"") + key + "\" is not an object");
    out.push_back(o);
  }
  return out;
}

TableState ParseState(const kt::sfs2x::DataObject& d) {
  TableState s;
  s.table = d.GetUtfString("table");
  s.round = d.GetInt("round");
  s.phase = d.GetUtfString("phase");
  s.balance = d.GetLong("balance");
  s.seat = d.GetInt("seat");
  // Seat 0 means that this player has no seat, so only other values are checked against 1..5. The
  // entries of the list below must have a real seat.
  if (s.seat != 0) CheckedSeat(s.seat);
  s.minBet = d.GetInt("minBet");
  for (const auto& o : Objects(d, "seats")) s.seats.push_back({CheckedSeat(o->GetInt("seat")), o->GetUtfString("user"), o->GetLong("bet")});
  return s;
}

Deal ParseDeal(const kt::sfs2x::DataObject& d) {
  Deal deal;
  deal.table = d.GetUtfString("table");
  deal.round = d.GetInt("round");
  deal.dealer = CheckedCard(d.GetInt("dealer"));
  for (const auto& o : Objects(d, "seats")) {
    DealSeat s;
    s.seat = CheckedSeat(o->GetInt("seat"));
    s.user = o->GetUtfString("user");
    s.card = CheckedCard(o->GetInt("card"));
    s.bet = o->GetLong("bet");
    s.result = o->GetUtfString("result");
    // The table scene treats whatever is not "lose" or "win" as a tie, so an unknown result is
    // refused here, along with the whole deal.
    if (s.result != "win" && s.result != "lose" && s.result != "tie") throw kt::FormatError("result \"" + s.result + "\"");
    s.payout = o->GetLong("payout");
    s.balance = o->GetLong("balance");
    deal.seats.push_back(s);
  }
  return deal;
}

}  // namespace

// The one session is created on first use and outlives the scenes; that is how the lobby's chosen
// table reaches the table scene.
Session& Session::Get() {
  static Session session;
  return session;
}

bool Session::online() const {
  // Not Instantiated(): that reads false once a scene's duplicate connector has
  // been removed, while the kept one is still connected.
  auto* c = SmartfoxConnector::Instance();
  return c && c->IsConnected() && c->IsLoggedIn();
}

// The key is stored even when no screen is set; a screen shown later reads it in its own Start.
void Session::SetStatus(const std::string& key) {
  status_ = key;
  if (screen_) screen_->OnStatus(key);
}

// The connection routine is started once. On later visits to the lobby only the table list is
// requested; if the login is still under way, Connect requests it itself when done.
void Session::Start() {
  if (started_) {
    if (online()) RequestTables();
    return;
  }
  started_ = true;
  Kelto::StaticRoutineRunner::StartRoutine(Connect());
}

kt::Routine Session::Connect() {
  SetStatus("status.connecting");
  auto list = kt::WebRequest::Get(ApiAddress());
  co_await *list;
  std::string session_url;
  try {
    if (!list->Error().empty() || list->StatusCode() != 200)
      throw std::runtime_error("status " + std::to_string(list->StatusCode()) + " " + list->Error());
    auto j = nlohmann::json::parse(list->Text());
    const auto& g = j.at("gameServer");
    host_ = g.at("host").get<std::string>();
    port_ = g.at("port").get<int>();
    zone_ = g.at("zone").get<std::string>();
    session_url = g.at("session").get<std::string>();
  } catch (const std::exception& e) {
    Say(std::string("the connection list names no game server: ") + e.what());
    SetStatus("status.offline");
    co_return;
  }
  // The development login of the settings folder; its password goes to the
  // operator only, in a POST body, and is never logged.
  std::string password;
  try {
    auto text = kt::Resources::LoadText("GameLogin.asset");
    if (!text) throw std::runtime_error("the settings folder has no GameLogin.asset (kt serve --settings-out writes one)");
    auto j = nlohmann::json::parse(*text);
    user_ = j.at("user").get<std::string>();
    password = j.at("password").get<std::string>();
  } catch (const std::exception& e) {
    Say(std::string("no game login: ") + e.what());
    SetStatus("status.offline");
    co_return;
  }
  kt::WebForm form;
  form.AddField("user", user_);
  form.AddField("password", std::move(password));
  auto id = kt::WebRequest::Post(session_url, form);
  co_await *id;
  try {
    if (id->StatusCode() >= 400) {
      auto refusal = nlohmann::json::parse(id->Text(), nullptr, false);
      throw std::runtime_error("status " + std::to_string(id->StatusCode()) + ": " +
                               (refusal.is_object() && refusal.contains("error") && refusal["error"].is_string()
                                    ? refusal["error"].get<std::string>()
                                    : id->Error()));
    }
    if (!id->Error().empty() || id->StatusCode() != 200)
      throw std::runtime_error("status " + std::to_string(id->StatusCode()) + " " + id->Error());
    auto j = nlohmann::json::parse(id->Text());
    if (j.at("user").get<std::string>() != user_) throw std::runtime_error("the token is for another account");
    token_ = j.at("token").get<std::string>();
  } catch (const std::exception& e) {
    Say(std::string("no player session: ") + e.what());
    SetStatus("status.offline");
    co_return;
  }
  Say("game server " + host_ + ":" + std::to_string(port_) + " zone " + zone_ + ", playing as " + user_);
  co_await Login(3);
  if (!online()) {
    Say("login failed");
    SetStatus("status.offline");
    co_return;
  }
  Say("logged in as " + user_);
  SetStatus("status.online");
  RequestTables();
}

// Makes up to the given number of attempts and stops at the first that gets online. Connect and
// Reconnect both use it; the handlers are hooked before the first attempt so its events are not
// missed.
kt::Routine Session::Login(int attempts) {
  SmartfoxConnector* c = SmartfoxConnector::Instance();
  Hook();
  for (int i = 0; i < attempts && !online(); ++i) {
    c->Reset();
    // Started as a routine of its own rather than awaited, so the loop below can give up after
    // kLoginWait even if it has not finished.
    c->StartRoutine(c->ChangeServerYield(SmartFox::SFSInterface::SFS2X, host_, port_, zone_, user_, token_, {}));
    const double until = kt::Time::unscaledTime() + kLoginWait;
    while (!online() && c->IsChangingServer() && kt::Time::unscaledTime() < until) co_await kt::WaitRealSeconds{0.05f};
    // Pauses only between attempts. Login(1) therefore ends without a pause, and Reconnect adds
    // its own second.
    if (!online() && i + 1 < attempts) co_await kt::WaitRealSeconds{1};
  }
}

// The flag is set before the first wait, so a further loss reported during the attempts does not
// start a second routine. With 30 attempts of up to 20 seconds and a second after each, giving up
// can take about 630 seconds.
kt::Routine Session::Reconnect() {
  if (reconnecting_) co_return;
  reconnecting_ = true;
  SetStatus("status.reconnecting");
  Say("connection lost; reconnecting");
  for (int attempt = 1; attempt <= kReconnectAttempts && !online(); ++attempt) {
    co_await Login(1);
    if (!online()) co_await kt::WaitRealSeconds{1};
  }
  // Cleared on success and failure alike, so a later loss can start a new round.
  reconnecting_ = false;
  if (!online()) {
    Say("could not reconnect");
    SetStatus("status.offline");
    co_return;
  }
  Say("reconnected");
  SetStatus("status.online");
  if (!table_.empty()) {
    // Tells the join handler to ask for the table's state instead of calling OnJoined. The saved
    // spectator flag brings the player back in the same role; without a table the lobby's list is
    // refreshed.
    rejoining_ = true;
    SmartfoxConnector::Instance()->JoinRoom(table_, "", spectator_);
  } else {
    RequestTables();
  }
}

// Login calls this each time, but the handlers are added once; a second set would handle every
// reply twice. They go through Get() and capture nothing, as the session outlives the screens.
void Session::Hook() {
  if (hooked_) return;
  hooked_ = true;
  SmartfoxConnector* c = SmartfoxConnector::Instance();
  c->On2XExtensionResponse.Add([](const std::string& cmd, const SmartFox::Room2XPtr&,
                                  const kt::sfs2x::DataObjectPtr& data, std::int64_t) { Get().OnExtension(cmd, data); });
  c->OnConnectionLost.Add([](const std::string& reason) {
    Session& s = Get();
    Say("connection lost (" + reason + ")");
    if (!s.reconnecting_) Kelto::StaticRoutineRunner::StartRoutine(s.Reconnect());
  });
  c->OnJoinRoom.Add([](bool success, const std::string& error, std::int32_t code, std::int32_t) {
    Session& s = Get();
    if (!success) {
      Say("joining " + s.table_ + " failed: " + error);
      if (s.screen_) s.screen_->OnError(code, error);
      // A refused first join forgets the table, so later requests do not name it. A refused rejoin
      // keeps it, and the next reconnect tries it again.
      if (!s.rejoining_) s.table_.clear();
      s.rejoining_ = false;
      return;
    }
    if (s.rejoining_) {
      s.rejoining_ = false;
      Say("rejoined " + s.table_);
      s.RequestState();
      return;
    }
    Say("joined " + s.table_ + (s.spectator_ ? " as a spectator" : ""));
    if (s.screen_) s.screen_->OnJoined(s.table_, s.spectator_);
  });
}

void Session::RequestTables() {
  Send("war.tables", [](kt::sfs2x::DataObject&) {});
}

// The name and the role are stored before the request because the join handler reads them when the
// answer comes; the answer's own values are not used for that.
void Session::JoinTable(const std::string& table, bool spectator) {
  if (!online()) {
    if (screen_) screen_->OnError(0, T("error.offline"));
    return;
  }
  table_ = table;
  spectator_ = spectator;
  SmartfoxConnector::Instance()->JoinRoom(table, "", spectator);
}

// The name is cleared even when offline. Reconnect then does not rejoin the table, and late state
// or deal replies for it fail the name check in OnExtension.
void Session::LeaveTable() {
  if (table_.empty()) return;
  if (online()) SmartfoxConnector::Instance()->LeaveRoom(SmartfoxConnector::Instance()->GetCurrentActiveRoomId());
  table_.clear();
}

void Session::RequestState() {
  Send("war.state", [this](kt::sfs2x::DataObject& d) { d.PutUtfString("table", table_); });
}

void Session::Sit(int seat) {
  Send("war.sit", [this, seat](kt::sfs2x::DataObject& d) {
    d.PutUtfString("table", table_);
    d.PutInt("seat", seat);
  });
}

void Session::Bet(std::int64_t amount) {
  Send("war.bet", [this, amount](kt::sfs2x::DataObject& d) {
    d.PutUtfString("table", table_);
    d.PutLong("amount", amount);
  });
}

// Every table-extension request goes through here. The fill function runs before Send returns, so
// the callers' lambdas may capture this. When offline nothing is sent and the screen gets the
// error with code 0.
void Session::Send(const std::string& command, const std::function<void(kt::sfs2x::DataObject&)>& fill) {
  if (!online()) {
    if (screen_) screen_->OnError(0, T("error.offline"));
    return;
  }
  auto data = kt::sfs2x::DataObject::Create();
  fill(*data);
  auto request = SmartFox::V2X::SmartFox2XRequest::Create(command, data);
  SmartfoxConnector* c = SmartfoxConnector::Instance();
  // Addressed to the room only when a table is chosen and a room is active; otherwise, as for the
  // lobby's list, it goes without one.
  if (!table_.empty() && c->GetCurrentActiveRoomId() >= 0) request->ToRoom(c->GetCurrentActiveRoomId());
  try {
    // A failed send is logged and goes no further, so a button press does not throw into the UI.
    c->Send(request);
  } catch (const std::exception& e) {
    Say("request " + command + " not sent: " + e.what());
  }
}

void Session::OnExtension(const std::string& command, const kt::sfs2x::DataObjectPtr& data) {
  if (!data) return;
  try {
    if (command == "war.tables") {
      std::vector<TableInfo> tables;
      try {
        for (const auto& o : Objects(*data, "tables"))
          tables.push_back({o->GetUtfString("name"), o->GetInt("seats"), o->GetInt("seated"), o->GetInt("minBet")});
      } catch (const std::exception&) {
        if (screen_) screen_->OnTablesUnavailable();
        throw;
      }
      if (screen_) screen_->OnTables(tables);
    } else if (command == "war.state") {
      TableState state = ParseState(*data);
      if (state.table != table_) return;  // a table this client has left
      if (screen_) screen_->OnState(state);
    } else if (command == "war.deal") {
      Deal deal = ParseDeal(*data);
      if (deal.table != table_) return;
      if (screen_) screen_->OnDeal(deal);
    } else if (command == "war.error") {
      const int code = data->GetInt("code");
      const std::string message = data->GetUtfString("message");
      Say("server refused " + data->GetUtfString("command") + ": " + message);
      if (screen_) screen_->OnError(code, message);
    } else {
      Say("ignored the reply " + command);
    }
  } catch (const std::exception& e) {
    Say("ignored a malformed " + command + " reply: " + e.what());
  }
}

}  // namespace Orvik::War
