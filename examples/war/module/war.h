// Casino war, the example table game. Every class here is one a studio writes for
// its own game; everything else comes from the shell.
//
//   Orvik.War.GameEntry        entry class of the preload scene: settings,
//                              language, then the lobby scene
//   Orvik.War.LobbyController  receives the lobby's notifications (KTLobby): the
//                              table list (MVCVelaScroll), settings and rules pages
//   Orvik.War.TableController  receives the table's notifications (KTCasinowar):
//                              seats, chips, the bet, the deal, the results
//   Session (plain C++)        the game-server side: connection list, identity,
//                              SmartfoxConnector login and rooms, requests,
//                              replies parsed into the records below, reconnects
//
// The controllers are bound by ScripteInstance objects of the scenes and get the
// views' notifications through the scenes' ScripteControllers. Log lines start
// with "[War] " (tests and the demo read some of them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codehost/sdk/game_module.h"
#include "platform/engine/math.h"
#include "platform/engine/owner_life.h"
#include "platform/engine/routine.h"
#include "platform/sfs2x/data_object.h"

namespace Frameworks::Casino {
class STCard;
class STChipStack;
class STDeck;
}  // namespace Frameworks::Casino
namespace Frameworks::MVC {
class MVCVelaScroll;
}
namespace kt {
class Text;
class InputField;
class SoundManager;
struct AudioClip;
}  // namespace kt

namespace Orvik::War {

inline constexpr const char* kLobbyScene = "scene_war_lobby";
inline constexpr const char* kTableScene = "scene_war_table";

void Say(const std::string& text);

// ---- texts, money, sound (texts.cpp) --------------------------------------------

// The current language's text of `key` ("lobby.title"), with "{0}", "{1}" ...
// replaced by the arguments.
std::string T(const std::string& key, const std::vector<std::string>& args = {});
// Whole amounts in the player's culture ("1,000" in English, "1.000" in Indonesian).
std::string Money(std::int64_t amount);
// Chip faces: "50", "1K".
std::string ChipText(std::int64_t amount);
// "English" or "Indo" (the settings' names); switches texts and culture.
void ApplyLanguage(const std::string& language);
// Whether sound is on in the settings.
bool SoundOn();
// Plays the named clip of the "sounds" bundle as an effect when sound is on.
void PlayEffect(const std::string& name);
// Plays the named clip as the scene's music when sound is on; stops it when off.
void PlayMusic(const std::string& name);
// "K♠" for a server card (0..51).
std::string CardName(int card);

// ---- game-server records ----------------------------------------------------------

struct TableInfo {
  std::string name;
  int seats = 0;
  int seated = 0;
  std::int64_t minBet = 0;
};

struct SeatInfo {
  int seat = 0;
  std::string user;
  std::int64_t bet = 0;
};

struct TableState {
  std::string table;
  int round = 0;
  std::string phase;
  std::int64_t balance = 0;
  int seat = 0;
  std::int64_t minBet = 0;
  std::vector<SeatInfo> seats;
};

struct DealSeat {
  int seat = 0;
  std::string user;
  int card = 0;
  std::int64_t bet = 0;
  std::string result;
  std::int64_t payout = 0;
  std::int64_t balance = 0;
};

struct Deal {
  std::string table;
  int round = 0;
  int dealer = 0;
  std::vector<DealSeat> seats;
};

// Whoever shows the game: the lobby or the table controller.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual void OnTables(const std::vector<TableInfo>&) {}
  // A table list came that could not be read.
  virtual void OnTablesUnavailable() {}
  virtual void OnJoined(const std::string& /*table*/, bool /*spectator*/) {}
  virtual void OnState(const TableState&) {}
  virtual void OnDeal(const Deal&) {}
  virtual void OnError(int /*code*/, const std::string& /*message*/) {}
  // "status.connecting", "status.reconnecting", "status.online", "status.offline"
  virtual void OnStatus(const std::string& /*key*/) {}
};

class Session {
 public:
  static Session& Get();

  void SetScreen(Screen* screen) { screen_ = screen; }
  Screen* screen() const { return screen_; }

  // Connection list, identity, login; then the table list. Once per process.
  void Start();
  void RequestTables();
  void JoinTable(const std::string& table, bool spectator);
  void LeaveTable();
  void RequestState();
  void Sit(int seat);
  void Bet(std::int64_t amount);

  const std::string& user() const { return user_; }
  const std::string& table() const { return table_; }
  bool spectator() const { return spectator_; }
  bool online() const;
  const std::string& status() const { return status_; }

 private:
  kt::Routine Connect();
  kt::Routine Reconnect();
  kt::Routine Login(int attempts);
  void Hook();
  void SetStatus(const std::string& key);
  void Send(const std::string& command, const std::function<void(kt::sfs2x::DataObject&)>& fill);
  void OnExtension(const std::string& command, const kt::sfs2x::DataObjectPtr& data);

  Screen* screen_ = nullptr;
  bool started_ = false;
  bool hooked_ = false;
  bool reconnecting_ = false;
  bool rejoining_ = false;
  std::string host_, zone_, user_, token_, table_, status_;
  int port_ = 0;
  bool spectator_ = false;
};

// ---- the bridged classes ----------------------------------------------------------------

class GameEntry {
 public:
  ~GameEntry();
  void InitTrans(kt::Transform* node);
  void Awake();
  void Start();

 private:
  kt::OwnerLife life_;
  bool started_ = false;
};

class LobbyController : public Screen {
 public:
  ~LobbyController() override;
  void InitTrans(kt::Transform* node);
  void Start();
  void OnDestroy();
  void OnNotification(const std::string& event, kt::Value target, const kt::ValueArray& data);

  void OnTables(const std::vector<TableInfo>& tables) override;
  void OnTablesUnavailable() override;
  void OnJoined(const std::string& table, bool spectator) override;
  void OnError(int code, const std::string& message) override;
  void OnStatus(const std::string& key) override;

 private:
  void FillCell(kt::Value holder, int index);
  void FillCellAt(kt::Transform* cell, int index);
  void RefillCells();
  void AskForTables();
  kt::Routine KeepAsking(kt::OwnerLife::Token alive);
  void ShowPage(const std::string& page);
  void RefreshTexts();
  void SetText(const std::string& path, const std::string& text);
  kt::Transform* Node(const std::string& path) const;

  kt::Ref<kt::Transform> root_;
  kt::OwnerLife life_;
  std::vector<TableInfo> tables_;
  bool have_tables_ = false;   // a list came since this lobby was shown
  bool unavailable_ = false;   // the last list could not be read
  double asked_at_ = -1;       // when the list was last asked for (real seconds)
  bool rules_hooked_ = false;
};

class TableController : public Screen {
 public:
  ~TableController() override;
  void InitTrans(kt::Transform* node);
  void Start();
  void OnDestroy();
  void OnNotification(const std::string& event, kt::Value target, const kt::ValueArray& data);

  void OnState(const TableState& state) override;
  void OnDeal(const Deal& deal) override;
  void OnError(int code, const std::string& message) override;
  void OnStatus(const std::string& key) override;

 private:
  kt::Routine PlayDeal(Deal deal, kt::OwnerLife::Token alive);
  void ApplyState(const TableState& state);
  void SetText(const std::string& path, const std::string& text);
  void SetActive(const std::string& path, bool active);
  void SetBetInput(std::int64_t amount);
  void SetResult(int seat, const std::string& text, kt::Color colour);
  void ShowMessage(const std::string& text, bool error);
  void Prompt();
  void ShowBalance(std::int64_t balance);
  void ResetCards();
  kt::Transform* Node(const std::string& path) const;
  template <typename T>
  T* Find(const std::string& path) const;

  kt::Ref<kt::Transform> root_;
  kt::OwnerLife life_;
  std::int64_t pending_ = 0;  // chips picked for the next bet
  std::int64_t balance_ = 0;
  bool balance_shown_ = false;
  int seat_ = 0;
  bool dealing_ = false;
  std::unique_ptr<TableState> waiting_;  // a state that came during the deal animation
  TableState last_;
};

}  // namespace Orvik::War
