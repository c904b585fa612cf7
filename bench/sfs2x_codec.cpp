// 2X data object encode and decode throughput for a typical game reply: a table
// state of about 40 fields with nested arrays of player objects. Reports bytes
// per second (the serialized size) and objects per second.
#include <benchmark/benchmark.h>

#include "platform/sfs2x/data_object.h"
#include "platform/sfs2x/packet.h"

using namespace kt::sfs2x;

namespace {

DataObjectPtr GameReply() {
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
    p->PutUtfString("status", seat % 2 ? "called" : "waiting").PutLong("bet", 1000 * seat).PutBool("folded", seat == 5);
    players->AddDataObject(p);
  }
  o->PutDataArray("players", players);
  auto history = DataArray::Create();
  for (int i = 0; i < 10; ++i) {
    auto h = DataArray::Create();
    h->AddInt(5000 + i % 6).AddUtfString(i % 3 ? "raise" : "call").AddLong(500 * i);
    history->AddDataArray(h);
  }
  o->PutDataArray("history", history);
  for (int i = 0; i < 20; ++i) o->PutInt("stat" + std::to_string(i), i * 37);
  return o;
}

void BM_EncodeGameReply(benchmark::State& state) {
  auto reply = GameReply();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    Encode(*reply, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_object"] = static_cast<double>(out.size());
  state.counters["fields"] = static_cast<double>(reply->Size());
}
BENCHMARK(BM_EncodeGameReply);

void BM_DecodeGameReply(benchmark::State& state) {
  auto bytes = Encode(*GameReply());
  for (auto _ : state) {
    auto obj = DecodeObject(bytes);
    benchmark::DoNotOptimize(obj.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeGameReply);

// The whole receive path of one packet: framing, envelope and object.
void BM_ReadPacket(benchmark::State& state) {
  Envelope e;
  e.controller = 1;
  e.action = 13;
  e.params = GameReply();
  auto packet = EncodePacket(e, static_cast<int>(state.range(0)), 1 << 20);
  PacketReader reader(1 << 20);
  std::vector<Envelope> out;
  for (auto _ : state) {
    out.clear();
    reader.Feed(packet, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPacket)->Arg(1 << 20)->Arg(64);  // plain, and compressed (threshold 64)

}  // namespace

BENCHMARK_MAIN();
