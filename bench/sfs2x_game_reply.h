// The typical game reply both 2X codec benchmarks use: a table state of about
// 40 fields with nested arrays of player objects (1,771 bytes on the wire).
#pragma once

#include <string>

#include "platform/sfs2x/data_object.h"

namespace kt::sfs2x {

// Builds everything from constants and loop counters, so each call gives the same content and
// separate benchmarks stay comparable. Changing a type, a string's length or a loop bound changes
// the encoded size that the comments quote. There are 39 top-level fields, 20 of them from the
// stat loop.
inline DataObjectPtr GameReply() {
  auto o = DataObject::Create();
  o->PutInt("tableId", 1042).PutShort("round", 3).PutLong("pot", 1250000).PutLong("minBet", 500);
  o->PutLong("maxBet", 200000).PutUtfString("state", "betting").PutByte("dealerSeat", 2).PutByte("turnSeat", 4);
  o->PutInt("timeLeft", 14).PutBool("allIn", false).PutIntArray("community", {12, 25, 38});
  o->PutUtfString("game", "poker").PutDouble("rake", 0.05).PutShort("handNo", 877);
  auto players = DataArray::Create();
  for (int seat = 0; seat < 6; ++seat) {
    auto p = DataObject::Create();
    p->PutInt("id", 5000 + seat).PutUtfString("name", "player_" + std::to_string(seat)).PutLong("chips", 98000 + seat);
    p->PutByte("seat", static_cast<std::uint8_t>(seat)).PutIntArray("cards", {seat * 2, seat * 2 + 1});
    // Odd seats have called and even ones wait; seat 5 is the one folded, with a bet of 5000.
    p->PutUtfString("status", seat % 2 ? "called" : "waiting").PutLong("bet", 1000 * seat).PutBool("folded", seat == 5);
    p->PutUtfString("avatar", "https://cdn.example/avatars/" + std::to_string(5000 + seat) + ".png");
    players->AddDataObject(p);
  }
  o->PutDataArray("players", players);
  auto history = DataArray::Create();
  for (int i = 0; i < 10; ++i) {
    auto h = DataArray::Create();
    // Entries are arrays read by position: player id, action, amount. The remainder keeps ids
    // within the six players, so entry 7 is player 5001, a raise of 3500.
    h->AddInt(5000 + i % 6).AddUtfString(i % 3 ? "raise" : "call").AddLong(500 * i);
    history->AddDataArray(h);
  }
  o->PutDataArray("history", history);
  for (int i = 0; i < 20; ++i) o->PutInt("stat" + std::to_string(i), i * 37);
  o->PutUtfString("tableName", "High Rollers Table 7, Jakarta").PutLongArray("blinds", {500, 1000});
  o->PutUtfString("currency", "IDR");
  return o;
}

}  // namespace kt::sfs2x
