// The table: seats (MVCSeatButtonView), chips (MVCChipButtonView) adding up in
// the bet field, MVCConfirmBetButtonView sending the bet, and the deal the
// server sends played out: STCard faces set face-down, turned by their
// CWSTCardFlip, chips flying between the seats' and the dealer's STChipStacks
// (STChipStackExtension), amounts counting on STChipStackLabels. The shown
// balance is always the last one the server sent.
#include "boot/core/singleton.h"
#include "boot/kt_scene_manager.h"
#include "casino/st_card.h"
#include "casino/st_chip.h"
#include "casino/st_chip_stack.h"
#include "casino/st_chip_stack_extension.h"
#include "platform/culture/format.h"
#include "platform/engine/ui.h"
#include "war.h"

namespace Orvik::War {

using Frameworks::Casino::STCard;
using Frameworks::Casino::STCardData;
using Frameworks::Casino::STChipPackage;
using Frameworks::Casino::STChipStack;
using Frameworks::Casino::STChipStackExtension;
using Frameworks::Casino::STDeck;

namespace {

// Seats run from 1 to kSeats. The number must match CheckedSeat in session.cpp and the nodes Seat1
// to Seat5 of the scene.
constexpr int kSeats = 5;

// Flat pictures drawn in code so the example needs no art: a card face, a card
// back, and round chips.
std::shared_ptr<kt::Sprite> Picture(const std::string& name, int w, int h, const std::function<kt::Color(int, int)>& at) {
  // Asks the given function for the colour of each pixel. The buffer holds four bytes per pixel,
  // 40 * 56 * 4 = 8960 for a card, and is sized before SetPixel writes to it.
  auto tex = std::make_shared<kt::Texture2D>();
  tex->name = name;
  tex->width = w;
  tex->height = h;
  tex->rgba.assign(static_cast<size_t>(w * h * 4), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) tex->SetPixel(x, y, at(x, y));
  auto sprite = kt::Sprite::FromTexture(tex);
  sprite->name = name;
  return sprite;
}

std::shared_ptr<kt::Sprite> CardFace() {
  // Painted on the first call and then shared by the 52 cards of the deck.
  static auto s = Picture("card_face", 40, 56, [](int x, int y) {
    bool edge = x < 2 || y < 2 || x >= 38 || y >= 54;
    return edge ? kt::Color(0.6f, 0.6f, 0.6f, 1) : kt::Color(0.98f, 0.98f, 0.95f, 1);
  });
  return s;
}

std::shared_ptr<kt::Sprite> CardBack() {
  static auto s = Picture("card_back", 40, 56, [](int x, int y) {
    bool edge = x < 3 || y < 3 || x >= 37 || y >= 53;
    // Squares of 4 by 4 pixels: pixel (5, 9) lies in square (1, 2), whose sum 3 is odd, so it gets
    // the darker red.
    bool check = ((x / 4) + (y / 4)) % 2 == 0;
    return edge ? kt::Color(0.95f, 0.95f, 0.95f, 1) : check ? kt::Color(0.6f, 0.1f, 0.12f, 1) : kt::Color(0.45f, 0.05f, 0.08f, 1);
  });
  return s;
}

// Colours go by distance from the centre at 15.5, the middle of pixels 0..31: plain colour up to
// 11, a darker ring up to 12.5, a light rim up to 15.5, and transparent corners beyond, which make
// the square picture round.
std::shared_ptr<kt::Sprite> Chip(const std::string& name, kt::Color c) {
  return Picture(name, 32, 32, [c](int x, int y) {
    float dx = static_cast<float>(x) - 15.5f, dy = static_cast<float>(y) - 15.5f;
    float r = std::sqrt(dx * dx + dy * dy);
    if (r > 15.5f) return kt::Color(0, 0, 0, 0);
    if (r > 12.5f) return kt::Color(0.95f, 0.95f, 0.95f, 1);
    if (r > 11.0f) return c * kt::Color(0.7f, 0.7f, 0.7f, 1);
    return c;
  });
}

// Card 27 gives 27 / 13 + 1 = 3, the third suit; suits count from 1 here.
STCard::STCardSuit SuitOf(int card) { return static_cast<STCard::STCardSuit>(card / 13 + 1); }
// The server's order puts the ace last and STCard numbers it 1. Card 27 has remainder 1 and
// becomes rank 3; card 12 has remainder 12, which makes 14 and so turns into 1.
STCard::STCardRank RankOf(int card) {
  int r = card % 13 + 2;  // 2..14
  return static_cast<STCard::STCardRank>(r == 14 ? 1 : r);
}

std::string SeatPath(int seat) { return "Seats/Seat" + std::to_string(seat); }

const kt::Color kWinColour(0.35f, 0.95f, 0.4f, 1);
const kt::Color kLoseColour(1, 0.42f, 0.35f, 1);
const kt::Color kTieColour(0.95f, 0.9f, 0.75f, 1);
const kt::Color kErrorColour(1, 0.4f, 0.35f, 1);
const kt::Color kPromptColour(1, 0.88f, 0.45f, 1);

}  // namespace

TableController::~TableController() {
  life_.Renew();
  if (Session::Get().screen() == this) Session::Get().SetScreen(nullptr);
}

void TableController::InitTrans(kt::Transform* node) { root_ = node; }

kt::Transform* TableController::Node(const std::string& path) const { return root_ ? root_->Find(path) : nullptr; }

// Null when the root, the node or the component is missing; the callers test it and skip that part
// of the scene.
template <typename T>
T* TableController::Find(const std::string& path) const {
  kt::Transform* n = Node(path);
  return n ? n->GetComponent<T>() : nullptr;
}

void TableController::SetText(const std::string& path, const std::string& text) {
  if (auto* label = Find<kt::Text>(path)) label->text = text;
}

void TableController::SetResult(int seat, const std::string& text, kt::Color colour) {
  SetText(SeatPath(seat) + "/Result", text);
  if (auto* label = Find<kt::Text>(SeatPath(seat) + "/Result")) label->color = colour;
}

// One line for what the player should know now: an error, else what to do next.
void TableController::ShowMessage(const std::string& text, bool error) {
  SetText("Error", text);
  if (auto* label = Find<kt::Text>("Error")) label->color = error ? kErrorColour : kPromptColour;
}

void TableController::Prompt() {
  const bool seated = seat_ > 0 || last_.seat > 0;
  ShowMessage(Session::Get().spectator() || seated ? "" : T("table.sit_prompt"), false);
}

void TableController::SetActive(const std::string& path, bool active) {
  if (kt::Transform* n = Node(path)) n->gameObject()->SetActive(active);
}

void TableController::Start() {
  // The deck's table: every face on one picture, the rank written over it.
  if (auto* deck = root_ ? root_->GetComponent<STDeck>() : nullptr) {
    deck->Cards.clear();
    for (int suit = 1; suit <= 4; ++suit)
      for (int rank = 1; rank <= 13; ++rank)
        deck->Cards.push_back(std::make_shared<STCardData>(static_cast<STCard::STCardSuit>(suit),
                                                           static_cast<STCard::STCardRank>(rank), CardFace()));
    deck->DummyCard = std::make_shared<STCardData>(STCard::STCardSuit::Club, STCard::STCardRank::Ace, CardBack());
  }
  // One picture per denomination, in the stacks' unit order (500, 100, 50); the
  // chip buttons wear the same ones, their values in short money form.
  const std::vector<std::shared_ptr<kt::Sprite>> pictures = {Chip("chip_500", kt::Color(0.15f, 0.15f, 0.15f, 1)),
                                                             Chip("chip_100", kt::Color(0.1f, 0.3f, 0.85f, 1)),
                                                             Chip("chip_50", kt::Color(0.85f, 0.15f, 0.15f, 1))};
  if (auto* chips = root_ ? root_->GetComponent<STChipPackage>() : nullptr) chips->m_chips = pictures;
  // Chips taken from the pool for a flight are copies of the template: it wears a
  // chip too, or a lost bet would fly to the dealer as blank squares.
  if (auto* image = Find<kt::Image>("ChipTemplate")) {
    image->sprite = pictures[1];
    image->color = kt::Color(1, 1, 1, 1);
  }
  const std::int64_t values[] = {500, 100, 50};
  for (size_t i = 0; i < 3; ++i) {
    const std::string path = "Controls/Chip" + std::to_string(values[i]);
    if (auto* image = Find<kt::Image>(path)) {
      image->sprite = pictures[i];
      image->color = kt::Color(1, 1, 1, 1);
    }
    SetText(path + "/Label", ChipText(values[i]));
  }
  const Session& s = Session::Get();
  SetText("Safe/Title", s.table());
  SetText("Safe/Player", T(s.spectator() ? "table.watching" : "table.player", {s.user()}));
  SetText("Safe/BalanceCaption", T("table.balance"));
  SetText("Dealer/Caption", T("table.dealer"));
  SetText("Controls/Confirm/Label", T("table.bet"));
  SetText("Controls/Clear/Label", T("table.clear"));
  SetText("Safe/LobbyButton/Label", T("table.lobby"));
  ShowMessage("", false);
  SetActive("Controls", !s.spectator());
  ResetCards();
  SetBetInput(0);
  SetText("Safe/Balance", "");
  Session::Get().SetScreen(this);
  OnStatus(Session::Get().status());
  Say("table " + s.table() + " shown");
  Session::Get().RequestState();
}

void TableController::OnDestroy() {
  life_.Renew();
  if (Session::Get().screen() == this) Session::Get().SetScreen(nullptr);
}

// Called by Start and at the start of each deal. Nothing hides the cards when a round is settled,
// so they and their results stay in view until the next deal.
void TableController::ResetCards() {
  SetActive("Dealer/Card", false);
  for (int seat = 1; seat <= kSeats; ++seat) {
    SetActive(SeatPath(seat) + "/Card", false);
    SetText(SeatPath(seat) + "/Result", "");
  }
}

// pending_ holds the running sum of the chips. The field gets the plain digits, and its Text child
// is then given the Money form for display.
void TableController::SetBetInput(std::int64_t amount) {
  pending_ = amount;
  if (auto* field = Find<kt::InputField>("Controls/Amount")) field->SetText(std::to_string(amount));
  SetText("Controls/Amount/Text", Money(amount));
}

void TableController::ShowBalance(std::int64_t balance) {
  balance_ = balance;
  // The first balance of a visit is shown as it is; only changes count.
  if (!balance_shown_) {
    balance_shown_ = true;
    if (auto* label = Find<kt::Text>("Safe/Balance")) {
      label->text = kt::FormatNumber(static_cast<double>(balance), "#,##0");
      label->gameObject()->SetActive(true);
    }
  }
  // The counting label follows this stack (it shows no chips).
  if (auto* stack = Find<STChipStack>("BalanceStack")) stack->ChangeAmount(static_cast<double>(balance));
}

void TableController::OnNotification(const std::string& event, kt::Value, const kt::ValueArray& data) {
  Session& s = Session::Get();
  if (event == "seat@click" && !data.empty()) {
    if (s.spectator()) return OnError(0, T("error.spectator"));
    PlayEffect("click");
    return s.Sit(data[0].AsInt32());
  }
  if (event == "chip@click" && !data.empty()) {
    if (s.spectator()) return;
    PlayEffect("chip");
    return SetBetInput(pending_ + data[0].AsInt32());
  }
  if (event == "bet@click" && !data.empty()) {
    PlayEffect("click");
    Prompt();
    Say("betting " + std::to_string(data[0].AsInt32()));
    s.Bet(data[0].AsInt32());
    return SetBetInput(0);
  }
  if (event == "clear@click") return SetBetInput(0);
  if (event == "lobby@click") {
    s.LeaveTable();
    Kelto::Manager::KTSceneManager::LoadLevel(kLobbyScene);
  }
}

// A state that arrives during a deal would change balance and chips before the cards are turned,
// so it waits for the end of PlayDeal. Only the newest is kept, as each one replaces the one
// before.
void TableController::OnState(const TableState& state) {
  if (dealing_) {
    waiting_ = std::make_unique<TableState>(state);
    return;
  }
  ApplyState(state);
}

void TableController::ApplyState(const TableState& state) {
  // Back after a lost connection the seat may have gone with it: take it again.
  if (seat_ > 0 && state.seat == 0 && !Session::Get().spectator()) {
    Say("taking seat " + std::to_string(seat_) + " again");
    Session::Get().Sit(seat_);
    seat_ = 0;  // once: a seat someone else took meanwhile stays theirs
  }
  last_ = state;
  if (state.seat > 0 || Session::Get().spectator()) seat_ = state.seat;
  ShowBalance(state.balance);
  for (int seat = 1; seat <= kSeats; ++seat) {
    const SeatInfo* info = nullptr;
    for (const auto& si : state.seats)
      if (si.seat == seat) info = &si;
    SetText(SeatPath(seat) + "/Button/Label", info ? info->user : T("table.sit"));
    if (auto* stack = Find<STChipStack>(SeatPath(seat) + "/Stack")) {
      const double bet = info ? static_cast<double>(info->bet) : 0.0;
      if (stack->Chips() != bet) stack->ChangeAmount(bet);
    }
  }
  SetText("Phase", T(state.phase == "dealing" ? "phase.dealing" : "phase.betting", {std::to_string(state.round)}));
  SetText("MinBet", T("table.min_bet", {Money(state.minBet)}));
  // Asked to sit until seated; an error on screen stays until the next action.
  if (auto* label = Find<kt::Text>("Error"); label && (label->text.empty() || label->color == kPromptColour)) Prompt();
  Say("state: round " + std::to_string(state.round) + ", " + state.phase + ", seat " + std::to_string(state.seat) +
      ", balance " + std::to_string(state.balance));
}

void TableController::OnDeal(const Deal& deal) {
  dealing_ = true;
  Kelto::StaticRoutineRunner::StartRoutine(PlayDeal(deal, life_.Watch()));
}

kt::Routine TableController::PlayDeal(Deal deal, kt::OwnerLife::Token alive) {
  auto card_at = [this](const std::string& path) { return Find<STCard>(path); };
  ResetCards();
  // Dealt face down: the faces are set silently while the backs show.
  std::vector<std::pair<STCard*, int>> cards;
  SetActive("Dealer/Card", true);
  if (auto* c = card_at("Dealer/Card")) cards.emplace_back(c, deal.dealer);
  SetText("Dealer/Card/Rank", "");
  for (const auto& s : deal.seats) {
    SetActive(SeatPath(s.seat) + "/Card", true);
    SetText(SeatPath(s.seat) + "/Card/Rank", "");
    if (auto* c = card_at(SeatPath(s.seat) + "/Card")) cards.emplace_back(c, s.card);
  }
  for (auto& [card, value] : cards) {
    card->SetIsDummy(true);
    card->ShowDummy();
    card->ChangeCard(SuitOf(value), RankOf(value));
  }
  PlayEffect("deal");
  co_await kt::WaitSeconds{0.5f};
  if (!alive) co_return;
  // Turned up: each card's flip listener animates and puts the face in place.
  for (auto& [card, value] : cards) card->SetIsDummy(false);
  PlayEffect("flip");
  co_await kt::WaitSeconds{0.25f};
  if (!alive) co_return;
  auto rank_text = [this](const std::string& path, int card) {
    SetText(path, CardName(card));
    if (auto* t = Find<kt::Text>(path))
      t->color = (card / 13 == 1 || card / 13 == 3) ? kt::Color(0.8f, 0.05f, 0.1f, 1) : kt::Color(0.05f, 0.05f, 0.05f, 1);
  };
  rank_text("Dealer/Card/Rank", deal.dealer);
  for (const auto& s : deal.seats) rank_text(SeatPath(s.seat) + "/Card/Rank", s.card);
  co_await kt::WaitSeconds{0.5f};
  if (!alive) co_return;

  // Chips fly from the losers to the dealer and from the dealer to the winners.
  auto* dealer = Find<STChipStack>("Dealer/Stack");
  for (const auto& s : deal.seats) {
    auto* stack = Find<STChipStack>(SeatPath(s.seat) + "/Stack");
    if (!stack || !dealer) continue;
    const int chips = std::max(1, std::min(stack->_chipLimit, stack->getChipsCount() > 0 ? stack->getChipsCount() : 3));
    if (s.result == "lose") {
      STChipStackExtension::MoveChipsAndDespawn(dealer, stack->transform(), dealer->_content.get(), static_cast<double>(s.bet), chips);
      stack->ChangeAmount(0);
      SetResult(s.seat, T("result.lose", {Money(s.bet)}), kLoseColour);
    } else if (s.result == "win") {
      STChipStackExtension::MoveChipsAndDespawn(stack, dealer->transform(), stack->_content.get(), static_cast<double>(s.bet), chips);
      stack->ChangeAmount(static_cast<double>(s.payout));
      SetResult(s.seat, T("result.win", {Money(s.payout - s.bet)}), kWinColour);
    } else {
      SetResult(s.seat, T("result.tie"), kTieColour);
    }
  }
  PlayEffect("chips");
  co_await kt::WaitSeconds{0.8f};
  if (!alive) co_return;

  bool mine = false;
  for (const auto& s : deal.seats) {
    if (s.user == Session::Get().user()) {
      mine = true;
      ShowBalance(s.balance);
      if (s.result != "tie") PlayEffect(s.result == "win" ? "win" : "lose");
      Say("round " + std::to_string(deal.round) + ": bet " + std::to_string(s.bet) + ", card " + CardName(s.card) +
          " vs dealer " + CardName(deal.dealer) + ", result " + s.result + ", balance " + std::to_string(s.balance) +
          " (shown " + Money(s.balance) + ")");
    } else {
      Say("round " + std::to_string(deal.round) + ": seat " + std::to_string(s.seat) + " (" + s.user + ") card " +
          CardName(s.card) + " vs dealer " + CardName(deal.dealer) + ", result " + s.result);
    }
  }
  if (!mine && deal.seats.empty()) Say("round " + std::to_string(deal.round) + ": dealer " + CardName(deal.dealer));
  co_await kt::WaitSeconds{0.7f};
  if (!alive) co_return;
  for (const auto& s : deal.seats)
    if (auto* stack = Find<STChipStack>(SeatPath(s.seat) + "/Stack")) STChipStackExtension::Despawn(stack);
  Say("round " + std::to_string(deal.round) + " settled");
  dealing_ = false;
  if (waiting_) {
    auto next = std::move(waiting_);
    ApplyState(*next);
  }
}

void TableController::OnError(int code, const std::string& message) {
  ShowMessage(message, true);
  Say("error shown (" + std::to_string(code) + "): " + message);
}

// Being online needs no text, so the label is emptied. The "Reconnecting" node is active for that
// one status and hidden by every other.
void TableController::OnStatus(const std::string& key) {
  SetText("Status", key == "status.online" ? "" : T(key));
  SetActive("Reconnecting", key == "status.reconnecting");
  if (key == "status.reconnecting") SetText("Reconnecting/Label", T("status.reconnecting"));
}

}  // namespace Orvik::War

// Only the calls made by name are listed; OnState, OnDeal, OnError and OnStatus come from the
// session through its screen pointer.
KT_CLASS(Orvik::War::TableController, "Orvik.War.TableController") {
  using C = Orvik::War::TableController;
  c.Method("InitTrans", &C::InitTrans)
      .Method("Start", &C::Start)
      .Method("OnDestroy", &C::OnDestroy)
      .Method("OnNotification", &C::OnNotification);
}
